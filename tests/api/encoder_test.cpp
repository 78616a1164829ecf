// The public encoder writes, to every kind of destination and however the
// samples are handed over, exactly the bytes tonepack writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tonepack/tonepack.h"

namespace {

using testing_support::Bytes;
using testing_support::ReadFileBytes;
using testing_support::RunResult;
using testing_support::Samples16;
using testing_support::TempDir;
using testing_support::TestData;

struct Case {
  const char* name;
  std::string input;                  // a file tonepack and the reader both take
  std::vector<std::string> arguments;  // tonepack's options
  tonepack_encoder_options options;
};

tonepack_encoder_options Options(void (*change)(tonepack_encoder_options&)) {
  tonepack_encoder_options o;
  tonepack_encoder_options_init(&o);
  change(o);
  return o;
}

std::vector<int16_t> ReadAll(const std::string& path, tonepack_type type, tonepack_info* info) {
  tonepack_reader* r = nullptr;
  EXPECT_EQ(tonepack_reader_open_path(&r, path.c_str(), type, nullptr, nullptr), TONEPACK_OK);
  if (r == nullptr) return {};
  tonepack_reader_info(r, info);
  std::vector<int16_t> all(static_cast<size_t>(info->sample_count));
  EXPECT_EQ(tonepack_reader_read(r, all.data(), all.size()), info->sample_count);
  tonepack_reader_close(r);
  return all;
}

// A sink that collects what it is given.
size_t Collect(void* user, const void* data, size_t size) {
  auto* bytes = static_cast<Bytes*>(user);
  bytes->insert(bytes->end(), static_cast<const unsigned char*>(data),
                static_cast<const unsigned char*>(data) + size);
  return size;
}
const tonepack_sink kCollect = {Collect};

enum class Destination { kPath, kSink, kMemory };

Bytes Encode(Destination destination, const std::string& path, const std::vector<int16_t>& samples,
             const tonepack_encoder_options& options, size_t piece, tonepack_encoder_result* result) {
  tonepack_encoder* e = nullptr;
  Bytes collected;
  const int64_t count = static_cast<int64_t>(samples.size());
  tonepack_status status = TONEPACK_OK;
  switch (destination) {
    case Destination::kPath:
      status = tonepack_encoder_open_path(&e, path.c_str(), count, &options, nullptr, nullptr);
      break;
    case Destination::kSink:
      status = tonepack_encoder_open_sink(&e, &kCollect, &collected, count, &options, nullptr, nullptr);
      break;
    case Destination::kMemory:
      status = tonepack_encoder_open_memory(&e, count, &options, nullptr, nullptr);
      break;
  }
  EXPECT_EQ(status, TONEPACK_OK);
  if (e == nullptr) return {};
  for (size_t at = 0; at < samples.size(); at += piece) {
    const size_t n = std::min(piece, samples.size() - at);
    EXPECT_EQ(tonepack_encoder_write(e, samples.data() + at, n), TONEPACK_OK);
  }
  EXPECT_EQ(tonepack_encoder_finish(e, result), TONEPACK_OK);
  Bytes out;
  if (destination == Destination::kPath) {
    out = ReadFileBytes(path);
  } else if (destination == Destination::kSink) {
    out = collected;
  } else {
    const void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(tonepack_encoder_memory(e, &data, &size), TONEPACK_OK);
    out.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
  }
  tonepack_encoder_close(e);
  return out;
}

TEST(EncoderTest, WritesTonepacksBytes) {
  TempDir dir;
  const std::string vectors = TestData("vectors/");
  std::vector<int16_t> loud(30000);
  for (size_t i = 0; i < loud.size(); ++i) {
    loud[i] = static_cast<int16_t>(std::clamp(60000 * std::sin(i * 0.031), -32768.0, 32767.0));
  }
  const std::string loudPath = dir.Write("loud.raw", Samples16(loud));
  const std::string taps = dir.Write("taps", {'3', ' ', '1', ' ', '2', '.', '5', ' ', '0', '.', '5', '\n'});
  static const double kTaps[] = {1, 2.5, 0.5};
  const std::vector<Case> cases = {
      {"defaults", TestData("../../data/sample.wav"), {}, Options([](auto&) {})},
      {"-q0", vectors + "q0-wav/input.wav", {"-q0"}, Options([](auto& o) { o.percents = -1; })},
      {"-q 25 -l 5 -s 10", vectors + "q25-l5-s10-wav/input.wav", {"-q", "25", "-l", "5", "-s", "10"},
       Options([](auto& o) { o.percents = 25; o.levels = 5; o.subblocks = 10; })},
      {"-fo 5 -l 3, 8-bit", vectors + "fo5-l3-wav8/input.wav", {"-fo", "5", "-l", "3"},
       Options([](auto& o) { o.design = 'O'; o.filter_length = 5; o.levels = 3; o.sample_bits = 8; })},
      {"-fd 12 -l 2 -s 1 -c 1 -r 8000", vectors + "fd12-l2-s1-stereo/input.wav",
       {"-fd", "12", "-l", "2", "-s", "1", "-c", "1", "-r", "8000"},
       Options([](auto& o) { o.filter_length = 12; o.levels = 2; o.subblocks = 1; o.channels = 1; o.rate = 8000; })},
      {"-l 0 -s 7", vectors + "default-raw16/input.raw", {"-l", "0", "-s", "7"},
       Options([](auto& o) { o.levels = 0; o.subblocks = 7; })},
      {"clipping", loudPath, {"-q0", "-l", "4"}, Options([](auto& o) { o.percents = -1; o.levels = 4; })},
      {"design C", loudPath, {"-fc", taps, "-l", "3"},
       Options([](auto& o) { o.design = 'C'; o.taps = kTaps; o.tap_count = 3; o.levels = 3; })},
      {"-hq -l 7 -q0", TestData("../../data/sample.wav"), {"-hq", "-l", "7", "-q0"},
       Options([](auto& o) { o.high_quality = 1; o.percents = -1; })},
      {"-hq -l 4 -q0", loudPath, {"-hq", "-l", "4", "-q0"},
       Options([](auto& o) { o.high_quality = 1; o.levels = 4; o.percents = -1; })},
      {"-hq -l 5 -fd 11 -q0", vectors + "q0-wav/input.wav", {"-hq", "-l", "5", "-fd", "11", "-q0"},
       Options([](auto& o) { o.high_quality = 1; o.levels = 5; o.filter_length = 11; o.percents = -1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool raw = c.input.ends_with(".raw");
    std::vector<std::string> args = {raw ? "-16" : "-wav", c.input, dir.File("expected.acm")};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    const RunResult packed = testing_support::Run(TONEPACK_PROGRAM, args);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const Bytes expected = ReadFileBytes(dir.File("expected.acm"));
    tonepack_info info{};
    const std::vector<int16_t> samples =
        ReadAll(c.input, raw ? TONEPACK_TYPE_RAW16 : TONEPACK_TYPE_WAV, &info);
    for (Destination d : {Destination::kPath, Destination::kSink, Destination::kMemory}) {
      for (size_t piece : {size_t{1} << 30, size_t{1000}, size_t{65537}}) {
        SCOPED_TRACE(testing::Message() << "destination " << static_cast<int>(d) << " piece " << piece);
        tonepack_encoder_result result{};
        const Bytes got = Encode(d, dir.File("got.acm"), samples, c.options, piece, &result);
        EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
        EXPECT_EQ(result.bytes, static_cast<int64_t>(expected.size()));
        EXPECT_NE(packed.out.find("Output file size: " + std::to_string(result.bytes) + "\n"),
                  std::string::npos);
        if (result.clipped > 0) {
          EXPECT_NE(packed.out.find("Warning: " + std::to_string(result.clipped) +
                                    " coefficients were truncated. Max. truncated value: " +
                                    std::to_string(result.largest_clipped) + "\n"),
                    std::string::npos);
        } else {
          EXPECT_EQ(packed.out.find("Warning:"), std::string::npos);
        }
      }
    }
  }
}

// With levels -1 the quality encoder searches its levels as tonepack -hq
// does without -l, reading the input from a reader once a try; the file and
// the levels chosen are tonepack's. A fixed-levels encoder takes a reader
// too.
TEST(EncoderTest, SearchesLevelsFromAReader) {
  TempDir dir;
  std::vector<int16_t> loud(20000);
  for (size_t i = 0; i < loud.size(); ++i) {
    loud[i] = static_cast<int16_t>(std::clamp(50000 * std::sin(i * 0.013) + 3000 * std::sin(i * 0.7),
                                              -32768.0, 32767.0));
  }
  const std::string loudPath = dir.Write("loud.raw", Samples16(loud));
  const struct {
    const char* name;
    std::string input;
    tonepack_type type;
    std::vector<std::string> arguments;
    double percents;
  } cases[] = {
      {"the sample", TestData("../../data/sample.wav"), TONEPACK_TYPE_WAV, {"-hq"}, 50},
      {"loud, -q0", loudPath, TONEPACK_TYPE_RAW16, {"-hq", "-q0"}, -1},
      {"wav vector, -q 25", TestData("vectors/q0-wav/input.wav"), TONEPACK_TYPE_WAV,
       {"-hq", "-q", "25"}, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tonepack_reader* reader = nullptr;
    ASSERT_EQ(tonepack_reader_open_path(&reader, c.input.c_str(), c.type, nullptr, nullptr),
              TONEPACK_OK);
    tonepack_info info{};
    tonepack_reader_info(reader, &info);
    // The header's channels and rate are the reader's.
    std::vector<std::string> args = {c.type == TONEPACK_TYPE_RAW16 ? "-16" : "-wav", c.input,
                                     dir.File("expected.acm"), "-c", std::to_string(info.channels),
                                     "-r", std::to_string(info.rate)};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    const RunResult packed = testing_support::Run(TONEPACK_PROGRAM, args);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const Bytes expected = ReadFileBytes(dir.File("expected.acm"));
    int levels = -1;
    std::sscanf(packed.out.c_str() + packed.out.find("High quality: levels "),
                "High quality: levels %d", &levels);
    tonepack_encoder_options options;
    tonepack_encoder_options_init(&options);
    options.high_quality = 1;
    options.levels = -1;
    options.percents = c.percents;
    Bytes collected;
    tonepack_encoder* e = nullptr;
    for (int destination = 0; destination < 3; ++destination) {
      SCOPED_TRACE(destination);
      collected.clear();
      const std::string path = dir.File("got.acm");
      const tonepack_status opened =
          destination == 0 ? tonepack_encoder_open_path(&e, path.c_str(), info.sample_count, &options, nullptr, nullptr)
          : destination == 1 ? tonepack_encoder_open_sink(&e, &kCollect, &collected, info.sample_count, &options, nullptr, nullptr)
                             : tonepack_encoder_open_memory(&e, info.sample_count, &options, nullptr, nullptr);
      ASSERT_EQ(opened, TONEPACK_OK);
      const int16_t one = 0;
      EXPECT_EQ(tonepack_encoder_write(e, &one, 1), TONEPACK_ERROR_STATE);
      EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_OK);
      EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_ERROR_STATE);
      tonepack_encoder_result result{};
      ASSERT_EQ(tonepack_encoder_finish(e, &result), TONEPACK_OK);
      EXPECT_EQ(result.levels, levels);
      EXPECT_EQ(result.filter_length, 17);
      EXPECT_EQ(result.bytes, static_cast<int64_t>(expected.size()));
      Bytes got = destination == 0 ? ReadFileBytes(path) : collected;
      if (destination == 2) {
        const void* data = nullptr;
        size_t size = 0;
        ASSERT_EQ(tonepack_encoder_memory(e, &data, &size), TONEPACK_OK);
        got.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
      }
      EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
      tonepack_encoder_close(e);
    }

    // At the levels chosen, a reader feeds tonepack's encoding too.
    options.levels = levels;
    ASSERT_EQ(tonepack_encoder_open_memory(&e, info.sample_count, &options, nullptr, nullptr), TONEPACK_OK);
    EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_OK);
    ASSERT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_OK);
    const void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(tonepack_encoder_memory(e, &data, &size), TONEPACK_OK);
    EXPECT_TRUE(Bytes(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size) ==
                expected);
    tonepack_encoder_close(e);

    // The reader must hold the count announced; a search needs a reader.
    ASSERT_EQ(tonepack_encoder_open_memory(&e, info.sample_count + 1, &options, nullptr, nullptr), TONEPACK_OK);
    EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_ERROR_ARGUMENT);
    tonepack_encoder_close(e);
    options.levels = -1;
    ASSERT_EQ(tonepack_encoder_open_memory(&e, info.sample_count, &options, nullptr, nullptr), TONEPACK_OK);
    EXPECT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_ERROR_STATE);
    tonepack_encoder_close(e);
    tonepack_reader_close(reader);
  }
  tonepack_encoder_options plain;
  tonepack_encoder_options_init(&plain);
  plain.levels = -1;  // a search is the quality encoder's alone
  tonepack_encoder* e = nullptr;
  EXPECT_EQ(tonepack_encoder_open_memory(&e, 10, &plain, nullptr, nullptr), TONEPACK_ERROR_ARGUMENT);
}

// A reader whose file is gone by the time the encoder reads it again, or
// whose reads fail: the encoder, plain or the quality one under a budget
// with its levels or searching them, says so, and then refuses what follows
// instead of making a file of it.
TEST(EncoderTest, AReaderThatCannotBeReadAgainIsRefused) {
  TempDir dir;
  std::vector<int16_t> samples(40000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) * 0.05));
  }
  const std::string path = dir.Write("gone.wav", testing_support::MakeWav({}, Samples16(samples)));
  tonepack_reader* reader = nullptr;
  ASSERT_EQ(tonepack_reader_open_path(&reader, path.c_str(), TONEPACK_TYPE_WAV, nullptr, nullptr),
            TONEPACK_OK);
  std::filesystem::remove(path);
  for (const int levels : {5, -1}) {
    SCOPED_TRACE(levels);
    tonepack_encoder_options options;
    tonepack_encoder_options_init(&options);
    options.high_quality = 1;
    options.levels = levels;
    options.percents = 25;
    tonepack_encoder* e = nullptr;
    ASSERT_EQ(tonepack_encoder_open_memory(&e, static_cast<int64_t>(samples.size()), &options,
                                           nullptr, nullptr),
              TONEPACK_OK);
    EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_ERROR_SEEK);
    const int16_t one = 0;
    EXPECT_EQ(tonepack_encoder_write(e, &one, 1), TONEPACK_ERROR_STATE);
    EXPECT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_ERROR_STATE);
    tonepack_encoder_close(e);
  }
  tonepack_reader_close(reader);

  // The same file behind the caller's functions, whose reads fail halfway.
  struct Failing {
    Bytes bytes;
    size_t at = 0;
  } failing{testing_support::MakeWav({}, Samples16(samples))};
  const tonepack_io io = {
      [](void* user, void* buffer, size_t size) -> size_t {
        auto* s = static_cast<Failing*>(user);
        const size_t half = s->bytes.size() / 2;
        if (s->at >= half) return static_cast<size_t>(-1);
        const size_t n = std::min(size, half - s->at);
        std::memcpy(buffer, s->bytes.data() + s->at, n);
        s->at += n;
        return n;
      },
      [](void* user, int64_t offset) -> int {
        static_cast<Failing*>(user)->at = static_cast<size_t>(offset);
        return 0;
      },
      [](void* user) -> int64_t { return static_cast<int64_t>(static_cast<Failing*>(user)->bytes.size()); },
  };
  ASSERT_EQ(tonepack_reader_open_io(&reader, &io, &failing, "failing", TONEPACK_TYPE_WAV, nullptr,
                                    nullptr),
            TONEPACK_OK);
  for (const int levels : {7, 5, -1}) {
    SCOPED_TRACE(testing::Message() << "failing reads, levels " << levels);
    tonepack_encoder_options options;
    tonepack_encoder_options_init(&options);
    options.high_quality = levels == 7 ? 0 : 1;
    options.levels = levels;
    options.percents = 25;
    tonepack_encoder* e = nullptr;
    ASSERT_EQ(tonepack_encoder_open_memory(&e, static_cast<int64_t>(samples.size()), &options,
                                           nullptr, nullptr),
              TONEPACK_OK);
    EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_ERROR_OPEN);
    EXPECT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_ERROR_STATE);
    tonepack_encoder_close(e);
  }
  tonepack_reader_close(reader);
}

TEST(EncoderTest, RefusalsAndOrder) {
  TempDir dir;
  tonepack_encoder_options bad;
  tonepack_encoder_options_init(&bad);
  bad.levels = 16;
  tonepack_encoder* e = reinterpret_cast<tonepack_encoder*>(1);
  EXPECT_EQ(tonepack_encoder_open_memory(&e, 10, &bad, nullptr, nullptr), TONEPACK_ERROR_ARGUMENT);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(tonepack_encoder_open_memory(&e, -1, nullptr, nullptr, nullptr), TONEPACK_ERROR_ARGUMENT);
  std::string messages;
  const auto collect = [](void* user, const char* line) {
    *static_cast<std::string*>(user) += std::string(line) + "\n";
  };
  EXPECT_EQ(tonepack_encoder_open_path(&e, dir.File("no/such/dir/out.acm").c_str(), 10, nullptr,
                                       collect, &messages),
            TONEPACK_ERROR_OPEN);
  EXPECT_EQ(messages, "Error: No such file or directory: '" + dir.File("no/such/dir/out.acm") +
                          "'\nCannot open output file.\n");

  // More samples than announced, and samples after the end.
  ASSERT_EQ(tonepack_encoder_open_memory(&e, 3, nullptr, nullptr, nullptr), TONEPACK_OK);
  const int16_t four[4] = {1, 2, 3, 4};
  EXPECT_EQ(tonepack_encoder_write(e, four, 4), TONEPACK_ERROR_STATE);
  EXPECT_EQ(tonepack_encoder_write(e, four, 2), TONEPACK_OK);
  tonepack_encoder_result result{};
  EXPECT_EQ(tonepack_encoder_finish(e, &result), TONEPACK_OK);
  EXPECT_EQ(tonepack_encoder_write(e, four, 1), TONEPACK_ERROR_STATE);
  EXPECT_EQ(tonepack_encoder_finish(e, &result), TONEPACK_ERROR_STATE);
  tonepack_encoder_close(e);

  // An encoder closed before it finished leaves nothing at its path.
  ASSERT_EQ(tonepack_encoder_open_path(&e, dir.File("out.acm").c_str(), 3, nullptr, nullptr, nullptr),
            TONEPACK_OK);
  EXPECT_EQ(tonepack_encoder_write(e, four, 3), TONEPACK_OK);
  tonepack_encoder_close(e);
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.acm")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A sink that stops taking bytes.
  const tonepack_sink refusing = {[](void*, const void*, size_t) -> size_t { return 0; }};
  ASSERT_EQ(tonepack_encoder_open_sink(&e, &refusing, nullptr, 3, nullptr, nullptr, nullptr), TONEPACK_OK);
  EXPECT_EQ(tonepack_encoder_finish(e, &result), TONEPACK_ERROR_WRITE);
  tonepack_encoder_close(e);
}

// Encoders on paths open at once, however many, each write under a name of
// their own: those closed unfinished leave their old files as they were,
// those finished hold what the same encoding gives in memory.
TEST(EncoderTest, ManyPathEncodersOpenAtOnce) {
  constexpr int kEncoders = 40;
  TempDir dir;
  std::vector<int16_t> samples(5000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(9000 * std::sin(static_cast<double>(i) * 0.05));
  }
  const auto count = static_cast<int64_t>(samples.size());
  tonepack_encoder* m = nullptr;
  ASSERT_EQ(tonepack_encoder_open_memory(&m, count, nullptr, nullptr, nullptr), TONEPACK_OK);
  ASSERT_EQ(tonepack_encoder_write(m, samples.data(), samples.size()), TONEPACK_OK);
  ASSERT_EQ(tonepack_encoder_finish(m, nullptr), TONEPACK_OK);
  const void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(tonepack_encoder_memory(m, &data, &size), TONEPACK_OK);
  const Bytes expected(static_cast<const unsigned char*>(data),
                       static_cast<const unsigned char*>(data) + size);
  tonepack_encoder_close(m);

  std::vector<tonepack_encoder*> encoders(kEncoders, nullptr);
  for (int i = 0; i < kEncoders; ++i) {
    const std::string path = dir.Write("out" + std::to_string(i) + ".acm", Bytes(100, 'o'));
    ASSERT_EQ(tonepack_encoder_open_path(&encoders[i], path.c_str(), count, nullptr, nullptr,
                                         nullptr),
              TONEPACK_OK)
        << i;
  }
  for (int i = 0; i < kEncoders; ++i) {
    ASSERT_EQ(tonepack_encoder_write(encoders[i], samples.data(), samples.size()), TONEPACK_OK);
  }
  // Every third is finished, the others closed without.
  for (int i = 0; i < kEncoders; ++i) {
    if (i % 3 == 0) {
      EXPECT_EQ(tonepack_encoder_finish(encoders[i], nullptr), TONEPACK_OK) << i;
    }
    tonepack_encoder_close(encoders[i]);
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, size_t{kEncoders});
  for (int i = 0; i < kEncoders; ++i) {
    SCOPED_TRACE(i);
    const Bytes kept = ReadFileBytes(dir.File("out" + std::to_string(i) + ".acm"));
    if (i % 3 == 0) {
      EXPECT_EQ(kept, expected);
    } else {
      EXPECT_EQ(kept, Bytes(100, 'o'));
    }
  }
}

}  // namespace

namespace {

// A count no file can hold (a negative one cast, say) is refused and
// changes nothing, before the announced samples are all in and after: the
// file is byte for byte the one the announced samples alone make, and its
// header counts them.
TEST(EncoderTest, CountsNoFileHoldsAreRefused) {
  std::vector<int16_t> samples(5000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(9000 * std::sin(static_cast<double>(i) * 0.03));
  }
  const int64_t announced = static_cast<int64_t>(samples.size());
  const auto finished = [](tonepack_encoder* e) {
    const void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_OK);
    EXPECT_EQ(tonepack_encoder_memory(e, &data, &size), TONEPACK_OK);
    const auto* bytes = static_cast<const unsigned char*>(data);
    return Bytes(bytes, bytes + size);
  };
  tonepack_encoder* e = nullptr;
  ASSERT_EQ(tonepack_encoder_open_memory(&e, announced, nullptr, nullptr, nullptr), TONEPACK_OK);
  ASSERT_EQ(tonepack_encoder_write(e, samples.data(), samples.size()), TONEPACK_OK);
  const Bytes plain = finished(e);
  tonepack_encoder_close(e);
  ASSERT_GT(plain.size(), 14u);

  for (const size_t before : {size_t{2000}, samples.size()}) {
    for (const size_t count : {static_cast<size_t>(-1000), size_t{1} << 63, SIZE_MAX,
                               size_t{INT32_MAX} + 1}) {
      SCOPED_TRACE(testing::Message() << "after " << before << ", count " << count);
      ASSERT_EQ(tonepack_encoder_open_memory(&e, announced, nullptr, nullptr, nullptr), TONEPACK_OK);
      ASSERT_EQ(tonepack_encoder_write(e, samples.data(), before), TONEPACK_OK);
      EXPECT_EQ(tonepack_encoder_write(e, samples.data(), count), TONEPACK_ERROR_ARGUMENT);
      // One more than is left stays a call out of order.
      EXPECT_EQ(tonepack_encoder_write(e, samples.data(), samples.size() - before + 1),
                TONEPACK_ERROR_STATE);
      EXPECT_EQ(tonepack_encoder_write(e, samples.data() + before, samples.size() - before),
                TONEPACK_OK);
      const Bytes bytes = finished(e);
      tonepack_encoder_close(e);
      EXPECT_TRUE(bytes == plain);
      tonepack_reader* r = nullptr;
      ASSERT_EQ(tonepack_reader_open_memory(&r, bytes.data(), bytes.size(), nullptr,
                                            TONEPACK_TYPE_ACM, nullptr, nullptr),
                TONEPACK_OK);
      tonepack_info info{};
      tonepack_reader_info(r, &info);
      EXPECT_EQ(info.sample_count, announced);
      tonepack_reader_close(r);
    }
  }
}

}  // namespace
