// An encoder opened without its sample count writes the bytes of one told
// the count, for every destination and option set, whether the samples
// come in pieces, spill from memory into a file, or come from a reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/pipe_source.h"
#include "tests/support/test_support.h"
#include "tonepack/tonepack.hpp"

namespace {

using tonepack::Status;
using Bytes = std::vector<unsigned char>;

std::vector<int16_t> Sound(size_t count) {
  std::vector<int16_t> s(count);
  uint32_t x = 5;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<int16_t>(7000 * std::sin(static_cast<double>(i) * 0.013) + (x >> 23));
  }
  return s;
}

Bytes FileBytes(const std::string& path) { return testing_support::ReadFileBytes(path); }

size_t Append(void* user, const void* data, size_t size) {
  auto* out = static_cast<Bytes*>(user);
  out->insert(out->end(), static_cast<const unsigned char*>(data),
              static_cast<const unsigned char*>(data) + size);
  return size;
}

enum class Destination { kPath, kMemory, kSink };

// The bytes written for samples in pieces of piece, the count told or not.
Bytes Encode(Destination to, const tonepack::EncoderOptions& options,
             const std::vector<int16_t>& samples, bool told, size_t piece,
             const std::string& path) {
  const int64_t count = told ? static_cast<int64_t>(samples.size()) : TONEPACK_UNKNOWN_SAMPLE_COUNT;
  tonepack::Encoder encoder;
  Bytes sunk;
  const tonepack::Sink sink = {Append};
  switch (to) {
    case Destination::kPath:
      EXPECT_EQ(encoder.OpenPath(path.c_str(), count, options), Status::kOk);
      break;
    case Destination::kMemory:
      EXPECT_EQ(encoder.OpenMemory(count, options), Status::kOk);
      break;
    case Destination::kSink:
      EXPECT_EQ(encoder.OpenSink(sink, &sunk, count, options), Status::kOk);
      break;
  }
  if (told && (options.high_quality != 0 && (options.levels == -1 || options.percents != -1.0))) {
    // Told the count, such an encoder takes a reader only.
    const Bytes raw = testing_support::Samples16(samples);
    tonepack::Reader reader;
    EXPECT_EQ(reader.OpenMemory(raw.data(), raw.size(), "raw", tonepack::Type::kRaw16), Status::kOk);
    EXPECT_EQ(encoder.WriteReader(reader), Status::kOk);
  } else {
    for (size_t at = 0; at < samples.size(); at += piece) {
      EXPECT_EQ(encoder.Write(samples.data() + at, std::min(piece, samples.size() - at)), Status::kOk);
    }
  }
  tonepack::EncoderResult result{};
  EXPECT_EQ(encoder.Finish(&result), Status::kOk);
  switch (to) {
    case Destination::kPath:
      return FileBytes(path);
    case Destination::kMemory: {
      const std::span<const std::byte> bytes = encoder.Memory();
      const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
      return Bytes(data, data + bytes.size());
    }
    case Destination::kSink:
      break;
  }
  return sunk;
}

TEST(UnknownCountTest, WritesTheBytesOfAnEncoderToldTheCount) {
  testing_support::TempDir dir;
  const std::string told = dir.File("told.acm");
  const std::string unknown = dir.File("unknown.acm");
  const std::vector<int16_t> shortSound = Sound(150001);
  // Past the 4 Mi samples held in memory: the rest go to a file.
  const std::vector<int16_t> longSound = Sound((size_t{4} << 20) + 70001);
  struct Case {
    const char* name;
    int levels;
    double percents;
    int highQuality;
    const std::vector<int16_t>* samples;
  } cases[] = {
      {"plain", 7, 50, 0, &shortSound},
      {"no loss", 5, -1, 0, &shortSound},
      {"-hq searched", -1, 50, 1, &shortSound},
      {"-hq at 6 levels under a budget", 6, 25, 1, &shortSound},
      {"plain, spilled", 7, 50, 0, &longSound},
      {"-hq at 6 levels, spilled", 6, 25, 1, &longSound},
  };
  for (const Case& c : cases) {
    tonepack::EncoderOptions options;
    // The header's fields given, as a reader would give others.
    options.channels = 2;
    options.rate = 22050;
    options.levels = c.levels;
    options.percents = c.percents;
    options.high_quality = c.highQuality;
    for (const Destination to : {Destination::kPath, Destination::kMemory, Destination::kSink}) {
      SCOPED_TRACE(testing::Message() << c.name << ", destination " << static_cast<int>(to));
      const Bytes want = Encode(to, options, *c.samples, true, 65536, told);
      ASSERT_GT(want.size(), 14u);
      EXPECT_EQ(Encode(to, options, *c.samples, false, 30011, unknown), want);
      if (c.samples == &longSound) continue;
      // From a reader, whose count it takes.
      tonepack::Encoder encoder;
      ASSERT_EQ(encoder.OpenMemory(TONEPACK_UNKNOWN_SAMPLE_COUNT, options), Status::kOk);
      const Bytes raw = testing_support::Samples16(*c.samples);
      tonepack::Reader reader;
      ASSERT_EQ(reader.OpenMemory(raw.data(), raw.size(), "raw", tonepack::Type::kRaw16), Status::kOk);
      // The reader's own width and fields, as written samples give the
      // program's: compare against the told encoder's reader-fed bytes.
      ASSERT_EQ(encoder.WriteReader(reader), Status::kOk);
      ASSERT_EQ(encoder.Finish(), Status::kOk);
      tonepack::Encoder toldFromReader;
      ASSERT_EQ(toldFromReader.OpenMemory(static_cast<int64_t>(c.samples->size()), options), Status::kOk);
      tonepack::Reader again;
      ASSERT_EQ(again.OpenMemory(raw.data(), raw.size(), "raw", tonepack::Type::kRaw16), Status::kOk);
      ASSERT_EQ(toldFromReader.WriteReader(again), Status::kOk);
      ASSERT_EQ(toldFromReader.Finish(), Status::kOk);
      const std::span<const std::byte> a = encoder.Memory();
      const std::span<const std::byte> b = toldFromReader.Memory();
      EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
      break;  // one destination is enough for the reader
    }
  }
  // The held samples' file is gone with the encoder.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_TRUE(entry.path().filename() == "told.acm" || entry.path().filename() == "unknown.acm")
        << entry.path();
  }
}

TEST(UnknownCountTest, NoSamplesAndMixedInputs) {
  tonepack::Encoder empty;
  ASSERT_EQ(empty.OpenMemory(TONEPACK_UNKNOWN_SAMPLE_COUNT), Status::kOk);
  tonepack::EncoderResult result{};
  ASSERT_EQ(empty.Finish(&result), Status::kOk);
  EXPECT_EQ(result.bytes, 14);
  tonepack::Reader reader;
  ASSERT_EQ(reader.OpenMemory(empty.Memory()), Status::kOk);
  EXPECT_EQ(reader.GetInfo().sample_count, 0);

  // Samples written, then a reader: refused, the samples kept.
  tonepack::Encoder mixed;
  ASSERT_EQ(mixed.OpenMemory(TONEPACK_UNKNOWN_SAMPLE_COUNT), Status::kOk);
  const std::vector<int16_t> some(1000, 100);
  ASSERT_EQ(mixed.Write(some), Status::kOk);
  EXPECT_EQ(mixed.WriteReader(reader), Status::kState);
  EXPECT_EQ(mixed.Finish(), Status::kOk);
  EXPECT_EQ(mixed.Write(some), Status::kState);

  // A reader refused before the encoding began leaves the count unknown:
  // samples are still taken.
  testing_support::PipeSource pipe{testing_support::Samples16(std::vector<int16_t>(3000, 7))};
  tonepack::Reader once;
  ASSERT_EQ(once.OpenIo(testing_support::kPipeIo, &pipe, "pipe", tonepack::Type::kRaw16),
            Status::kOpen);
  tonepack::Reader wav;
  const Bytes file = testing_support::MakeWav({}, testing_support::Samples16(some));
  testing_support::PipeSource wavPipe{file};
  ASSERT_EQ(wav.OpenIo(testing_support::kPipeIo, &wavPipe, "pipe"), Status::kOk);
  tonepack::EncoderOptions hq;
  hq.high_quality = 1;
  tonepack::Encoder twice;
  ASSERT_EQ(twice.OpenMemory(TONEPACK_UNKNOWN_SAMPLE_COUNT, hq), Status::kOk);
  EXPECT_EQ(twice.WriteReader(wav), Status::kSeek);
  EXPECT_EQ(twice.Write(some), Status::kOk);
  EXPECT_EQ(twice.Finish(), Status::kOk);

  tonepack::Encoder negative;
  EXPECT_EQ(negative.OpenMemory(-2), Status::kArgument);
}

}  // namespace
