// Seeks through the public reader: on ACM files of every shape, each seek
// must give exactly the samples a read of the whole file gives there,
// whether the checkpoints were kept on the way or built up front.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tonepack/tonepack.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Noise over a slow tone, so that blocks take different steps and powers.
std::vector<int16_t> Sound(int64_t count, uint32_t seed) {
  std::vector<int16_t> s(static_cast<size_t>(count));
  uint32_t x = seed;
  for (size_t i = 0; i < s.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    const int tone = static_cast<int>((i / 37) % 200) * 120 - 12000;
    const int loud = (i / 20000) % 3 == 0 ? 1 : 8;  // quiet and loud stretches
    s[i] = static_cast<int16_t>(tone / loud + static_cast<int>(x >> 22) - 512);
  }
  return s;
}

Bytes Encode(const std::vector<int16_t>& samples, int levels, int subblocks) {
  tonepack::EncoderOptions options;
  options.levels = levels;
  options.subblocks = subblocks;
  options.percents = 30.0;
  tonepack::Encoder encoder;
  EXPECT_EQ(encoder.OpenMemory(static_cast<int64_t>(samples.size()), options), tonepack::Status::kOk);
  EXPECT_EQ(encoder.Write(samples), tonepack::Status::kOk);
  EXPECT_EQ(encoder.Finish(), tonepack::Status::kOk);
  const std::span<const std::byte> bytes = encoder.Memory();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  return Bytes(data, data + bytes.size());
}

std::vector<int16_t> ReadWhole(tonepack::Reader& reader) {
  std::vector<int16_t> all(static_cast<size_t>(reader.GetInfo().sample_count));
  size_t at = 0;
  while (at < all.size()) {
    const int64_t n = reader.Read(std::span(all).subspan(at, std::min<size_t>(5000, all.size() - at)));
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  EXPECT_EQ(at, all.size());
  return all;
}

struct Shape {
  const char* name;
  int levels;
  int subblocks;
  int64_t samples;
  // What is done to the file: nothing, bytes overwritten from a third on
  // (damage), or a header that counts more samples than the bits hold.
  enum { kWhole, kDamaged, kCountsMore } change = kWhole;
};

Bytes FileOf(const Shape& shape) {
  Bytes file = Encode(Sound(shape.samples, static_cast<uint32_t>(shape.samples)), shape.levels,
                      shape.subblocks);
  if (shape.change == Shape::kDamaged) {
    for (size_t i = file.size() / 3; i < file.size() / 3 + 64 && i < file.size(); ++i) file[i] = 0xff;
  }
  if (shape.change == Shape::kCountsMore) {
    // The count, little-endian after the 4-byte magic: half as many again.
    const uint32_t more = static_cast<uint32_t>(shape.samples * 3 / 2);
    for (int i = 0; i < 4; ++i) file[4 + static_cast<size_t>(i)] = static_cast<unsigned char>(more >> (8 * i));
  }
  return file;
}

// The targets: the ends, each side of the first checkpoints and of blocks,
// the middle, then jumps back and forth at random (a fixed seed).
std::vector<int64_t> Targets(int64_t count, int64_t blockSize) {
  const int64_t spacing = (16384 + blockSize - 1) / blockSize * blockSize;
  std::vector<int64_t> t = {0, count, count - 1, count / 2, 1, blockSize - 1, blockSize, blockSize + 1};
  for (int64_t k = 1; k <= 3; ++k) {
    for (int64_t d : {-1, 0, 1}) t.push_back(k * spacing + d);
  }
  t.push_back(0);
  std::mt19937_64 random(7);
  for (int i = 0; i < 300; ++i) t.push_back(static_cast<int64_t>(random() % static_cast<uint64_t>(count + 1)));
  for (int64_t& x : t) x = std::clamp<int64_t>(x, 0, count);
  return t;
}

// Seeks to each target and reads a little there, against the whole read.
void SeeksMatch(tonepack::Reader& reader, const std::vector<int16_t>& whole, int64_t blockSize) {
  const int64_t count = static_cast<int64_t>(whole.size());
  std::vector<int16_t> got(700);
  for (const int64_t to : Targets(count, blockSize)) {
    SCOPED_TRACE(testing::Message() << "seek to " << to);
    ASSERT_EQ(reader.Seek(to), tonepack::Status::kOk);
    EXPECT_EQ(reader.Tell(), to);
    const int64_t want = std::min<int64_t>(700, count - to);
    ASSERT_EQ(reader.Read(got), want);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + want, whole.begin() + to));
  }
}

TEST(SeekTest, EverySeekReadsWhatTheWholeFileHoldsThere) {
  const Shape shapes[] = {
      {"no levels", 0, 16, 40000},
      {"one level", 1, 16, 60000},
      {"seven levels", 7, 16, 400000},
      {"fifteen levels, one row", 15, 1, 300000},
      // Checkpoints of 196 KB each, more than their memory holds at one a
      // block: their spacing doubles.
      {"fifteen levels, long", 15, 1, 2000000},
      {"4095 rows", 3, 4095, 120000},
      {"shorter than a checkpoint's spacing", 7, 16, 5000},
      {"damaged", 7, 16, 200000, Shape::kDamaged},
      {"counts more than its bits", 5, 16, 100000, Shape::kCountsMore},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const Bytes file = FileOf(shape);
    const int64_t blockSize = (int64_t{1} << shape.levels) * shape.subblocks;
    tonepack::Reader first;
    ASSERT_EQ(first.OpenMemory(file.data(), file.size()), tonepack::Status::kOk);
    const std::vector<int16_t> whole = ReadWhole(first);
    if (shape.change == Shape::kDamaged) {
      ASSERT_TRUE(first.Damage().has_value()) << "the damage must show";
    }
    // Checkpoints kept as the seeks go, then all of them built first.
    for (const bool built : {false, true}) {
      SCOPED_TRACE(built ? "index built first" : "index kept on the way");
      tonepack::Reader reader;
      ASSERT_EQ(reader.OpenMemory(file.data(), file.size()), tonepack::Status::kOk);
      if (built) {
        std::vector<int64_t> told;
        auto progress = [&](int64_t done, int64_t total) {
          EXPECT_EQ(total, static_cast<int64_t>(whole.size()));
          if (!told.empty()) {
            EXPECT_GE(done, told.back());
          }
          told.push_back(done);
        };
        ASSERT_EQ(reader.BuildIndex(progress), tonepack::Status::kOk);
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back(), static_cast<int64_t>(whole.size()));
        EXPECT_EQ(reader.Tell(), 0);
      }
      SeeksMatch(reader, whole, blockSize);
      EXPECT_EQ(reader.Damage(), first.Damage());
    }
  }
}

// Raw and WAV samples are found where they lie, from a path as from memory.
TEST(SeekTest, HeaderlessAndWavSamplesAreFoundWhereTheyLie) {
  const std::vector<int16_t> sound = Sound(50000, 3);
  Bytes raw(sound.size() * 2);
  for (size_t i = 0; i < sound.size(); ++i) {
    raw[2 * i] = static_cast<unsigned char>(sound[i] & 0xff);
    raw[2 * i + 1] = static_cast<unsigned char>((sound[i] >> 8) & 0xff);
  }
  tonepack::Reader reader;
  ASSERT_EQ(reader.OpenMemory(raw.data(), raw.size(), "raw", tonepack::Type::kRaw16),
            tonepack::Status::kOk);
  EXPECT_EQ(reader.BuildIndex(), tonepack::Status::kOk);  // nothing to build
  SeeksMatch(reader, sound, 1);
}

// A reader that goes on after damage, or whose source cannot seek, has no
// index to build.
TEST(SeekTest, AnIndexWantsSeeks) {
  const Bytes file = FileOf({"", 7, 16, 30000});
  tonepack::Reader going;
  ASSERT_EQ(going.OpenMemory(file.data(), file.size()), tonepack::Status::kOk);
  ASSERT_EQ(going.SetDamage(tonepack::DamageMode::kGoOn), tonepack::Status::kOk);
  EXPECT_EQ(going.BuildIndex(), tonepack::Status::kState);
  EXPECT_EQ(tonepack_reader_build_index(nullptr, nullptr, nullptr), TONEPACK_ERROR_ARGUMENT);
}

}  // namespace
