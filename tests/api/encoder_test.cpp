// The public encoder writes, to every kind of destination and however the
// samples are handed over, exactly the bytes tonepack writes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pipe_source.h"
#include "tests/support/test_support.h"
#include "tonepack/tonepack.h"

namespace {

using testing_support::Bytes;
using testing_support::ReadFileBytes;
using testing_support::RunResult;
using testing_support::Samples16;
using testing_support::TempDir;
using testing_support::TestData;

// A row pairs the command line's options with the same settings as a struct, and the tests compare
// the bytes of the two. Both halves must be changed together: {"-q", "25", "-s", "10"} has to stay
// beside percents = 25 and subblocks = 10, or the comparison fails for no fault of the encoder.
struct Case {
  const char* name;
  // MakesTonepacksBytesOnAnyThreads leaves this empty, because there the path comes from a
  // separate table of inputs that is crossed with the cases.
  std::string input;                  // a file tonepack and the reader both take
  std::vector<std::string> arguments;  // tonepack's options
  tonepack_encoder_options options;
};

// Starts from the library's own defaults, so that a table row names only what differs from them.
// The parameter is a plain function pointer, which a lambda converts to only if it captures
// nothing; any array a row points to must therefore be static.
tonepack_encoder_options Options(void (*change)(tonepack_encoder_options&)) {
  tonepack_encoder_options o;
  tonepack_encoder_options_init(&o);
  change(o);
  return o;
}

// Reads the whole input with one call, into a vector sized from the count the reader reports, so
// it suits only inputs whose count is known on opening. When the open fails, the failure is
// recorded, the result is empty and info keeps what the caller put in it.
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
  // Bytes are appended, never replaced, so a destination used for several encodings has to be
  // cleared between them, as SearchesLevelsFromAReader does.
  auto* bytes = static_cast<Bytes*>(user);
  bytes->insert(bytes->end(), static_cast<const unsigned char*>(data),
                static_cast<const unsigned char*>(data) + size);
  // Returning the full size tells the encoder that all of it was taken. RefusalsAndOrder shows the
  // other answer: a sink returning 0 makes the finish fail with TONEPACK_ERROR_WRITE.
  return size;
}
// The sink holds only the function. The Bytes to fill is passed separately, as the user pointer at
// opening, so this one constant serves all the encoders here.
const tonepack_sink kCollect = {Collect};

enum class Destination { kPath, kSink, kMemory };

// Takes one encoder through its whole life, open, write, finish, close, and brings the three
// destinations down to one vector that can be compared. The path matters only for kPath. piece
// must be above zero, since the write loop advances by it.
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
  // With 30000 samples, a piece of 1000 makes thirty writes, while a piece of 65537 makes a single
  // write of 30000. With no samples no write is made, and the encoder goes straight to its finish.
  for (size_t at = 0; at < samples.size(); at += piece) {
    // The last piece is usually short; without the minimum the write would run past the end of the
    // vector and past the count announced at opening.
    const size_t n = std::min(piece, samples.size() - at);
    EXPECT_EQ(tonepack_encoder_write(e, samples.data() + at, n), TONEPACK_OK);
  }
  EXPECT_EQ(tonepack_encoder_finish(e, result), TONEPACK_OK);
  Bytes out;
  // The file is read only after the finish, for an unfinished encoder leaves nothing new at its
  // path.
  if (destination == Destination::kPath) {
    out = ReadFileBytes(path);
  } else if (destination == Destination::kSink) {
    out = collected;
  } else {
    const void* data = nullptr;
    size_t size = 0;
    // The encoder hands out a pointer to its result, so the bytes are copied before the close
    // below. If the call fails, data and size are still null and 0 and the copy is empty.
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
    // The sine swings to 60000, well beyond 16 bits, so long runs sit flat at the limits: at i =
    // 20 it gives about 34862, stored as 32767. The clamp has to come before the cast, because
    // converting a double that int16_t cannot hold is undefined.
    loud[i] = static_cast<int16_t>(std::clamp(60000 * std::sin(i * 0.031), -32768.0, 32767.0));
  }
  const std::string loudPath = dir.Write("loud.raw", Samples16(loud));
  // The file reads "3 1 2.5 0.5": the number of taps, then their magnitudes. It has to agree with
  // kTaps and with the tap_count of 3 in the "design C" row, which describe the same filter to the
  // library.
  const std::string taps = dir.Write("taps", {'3', ' ', '1', ' ', '2', '.', '5', ' ', '0', '.', '5', '\n'});
  // Static, so that the lambda in the table can name it without a capture; a capturing lambda
  // would not convert to the pointer Options takes.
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
    // The suffix settles both how tonepack is told to read the input and which type ReadAll opens
    // it as. If the two disagreed, a WAV header could be encoded as sound on one side only.
    const bool raw = c.input.ends_with(".raw");
    // Input and output come first and the case's options after them. The same expected.acm is
    // written again for each case, so its bytes are read back before the next run.
    std::vector<std::string> args = {raw ? "-16" : "-wav", c.input, dir.File("expected.acm")};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    const RunResult packed = testing_support::Run(TONEPACK_PROGRAM, args);
    ASSERT_EQ(packed.status, 0) << packed.err;
    // One run of the program serves nine encodings, three destinations by three piece sizes, since
    // neither may show in the bytes.
    const Bytes expected = ReadFileBytes(dir.File("expected.acm"));
    tonepack_info info{};
    const std::vector<int16_t> samples =
        ReadAll(c.input, raw ? TONEPACK_TYPE_RAW16 : TONEPACK_TYPE_WAV, &info);
    for (Destination d : {Destination::kPath, Destination::kSink, Destination::kMemory}) {
      // The first size is large enough to hand the input over in one write, the second cuts it
      // into many, and the third is one more than 65536, so its cuts fall on no round boundary.
      for (size_t piece : {size_t{1} << 30, size_t{1000}, size_t{65537}}) {
        SCOPED_TRACE(testing::Message() << "destination " << static_cast<int>(d) << " piece " << piece);
        tonepack_encoder_result result{};
        const Bytes got = Encode(d, dir.File("got.acm"), samples, c.options, piece, &result);
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes rather than two whole
        // files.
        EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
        EXPECT_EQ(result.bytes, static_cast<int64_t>(expected.size()));
        // The newline is part of what is looked for; without it a size of 123 would also be found
        // in a line that says 1234.
        EXPECT_NE(packed.out.find("Output file size: " + std::to_string(result.bytes) + "\n"),
                  std::string::npos);
        // The result's clipping figures are checked against the warning tonepack prints, and a
        // result without clipping must go with a run that printed no warning. The "clipping" row's
        // loud sine is there to reach the first branch.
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
    // The two sines together can reach 53000, so the clamp both drives the samples into the limits
    // and keeps the cast defined.
    loud[i] = static_cast<int16_t>(std::clamp(50000 * std::sin(i * 0.013) + 3000 * std::sin(i * 0.7),
                                              -32768.0, 32767.0));
  }
  const std::string loudPath = dir.Write("loud.raw", Samples16(loud));
  // percents repeats what the arguments say: -1 for -q0, 25 for -q 25, and 50 where no -q is
  // given. None of the rows has -l, which is what makes tonepack search.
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
    // The test has no figure of its own for the right levels. It takes the number from tonepack's
    // "High quality: levels" line, and later asks the library both to report it and to encode at
    // it.
    int levels = -1;
    std::sscanf(packed.out.c_str() + packed.out.find("High quality: levels "),
                "High quality: levels %d", &levels);
    tonepack_encoder_options options;
    tonepack_encoder_options_init(&options);
    options.high_quality = 1;
    // Channels and rate stay as the init call left them, so the encoder takes them from the
    // reader. That is why the command line above is given -c and -r with the reader's figures.
    options.levels = -1;
    options.percents = c.percents;
    Bytes collected;
    tonepack_encoder* e = nullptr;
    // Here 0 is a path, 1 a sink and 2 memory. The one reader serves all three with no seek in
    // between, so each encoding has to go back to the first sample by itself.
    for (int destination = 0; destination < 3; ++destination) {
      SCOPED_TRACE(destination);
      // The sink appends, so bytes left from an earlier round would come before the new file and
      // spoil the comparison.
      collected.clear();
      const std::string path = dir.File("got.acm");
      const tonepack_status opened =
          destination == 0 ? tonepack_encoder_open_path(&e, path.c_str(), info.sample_count, &options, nullptr, nullptr)
          : destination == 1 ? tonepack_encoder_open_sink(&e, &kCollect, &collected, info.sample_count, &options, nullptr, nullptr)
                             : tonepack_encoder_open_memory(&e, info.sample_count, &options, nullptr, nullptr);
      ASSERT_EQ(opened, TONEPACK_OK);
      const int16_t one = 0;
      // A single sample, of value zero, is enough to be refused while levels are searched. The
      // refusal must not spoil the encoder: the same one takes the reader on the next line.
      EXPECT_EQ(tonepack_encoder_write(e, &one, 1), TONEPACK_ERROR_STATE);
      EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_OK);
      // The first reader has already supplied all the samples announced. A second is turned away,
      // and the finish below must still succeed with the first one's data.
      EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_ERROR_STATE);
      tonepack_encoder_result result{};
      ASSERT_EQ(tonepack_encoder_finish(e, &result), TONEPACK_OK);
      // The result carries the levels the search settled on, not the -1 that was asked for, so a
      // caller can repeat the encoding without searching, as is done below.
      EXPECT_EQ(result.levels, levels);
      EXPECT_EQ(result.filter_length, 17);
      EXPECT_EQ(result.bytes, static_cast<int64_t>(expected.size()));
      // For the memory destination this is only an empty placeholder, as nothing went to the sink;
      // the block below replaces it with the encoder's own bytes.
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
    // Levels are now fixed at the number found, so no search runs, yet the file must be the one
    // the search ended with.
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
    // A count one too high is a wrong argument rather than a call out of order, and it shows only
    // here, since the opening knows nothing of the reader. The encoder is then closed unfinished.
    EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_ERROR_ARGUMENT);
    tonepack_encoder_close(e);
    options.levels = -1;
    ASSERT_EQ(tonepack_encoder_open_memory(&e, info.sample_count, &options, nullptr, nullptr), TONEPACK_OK);
    // With nothing fed to it, a searching encoder has no levels and so nothing to finish. A
    // fixed-levels encoder differs: RefusalsAndOrder finishes one with fewer samples than
    // announced.
    EXPECT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_ERROR_STATE);
    tonepack_encoder_close(e);
    tonepack_reader_close(reader);
  }
  tonepack_encoder_options plain;
  tonepack_encoder_options_init(&plain);
  plain.levels = -1;  // a search is the quality encoder's alone
  tonepack_encoder* e = nullptr;
  // Refused at the opening, before any input is seen, because high_quality is left off while
  // levels is -1.
  EXPECT_EQ(tonepack_encoder_open_memory(&e, 10, &plain, nullptr, nullptr), TONEPACK_ERROR_ARGUMENT);
}

// A reader whose file is gone by the time the encoder reads it again, or
// whose reads fail: the encoder, plain or the quality one under a budget
// with its levels or searching them, says so, and then refuses what follows
// instead of making a file of it.
// A reader over a source with neither seek nor size, fresh from its open,
// feeds an encoder that reads its input once: the bytes kept as it opened,
// then the source read on. One that reads it twice is refused.
TEST(EncoderTest, AForwardOnlySourceFeedsAnEncoderThatReadsOnce) {
  std::vector<int16_t> samples(300000);
  for (size_t i = 0; i < samples.size(); ++i) {
    // A sine with a repeatable sawtooth of 0 to 511 on top, so the samples are not smooth. The sum
    // stays between -8000 and 8511, which needs no clamp.
    samples[i] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) * 0.01) + (i * 7919) % 512);
  }
  const Bytes wav = testing_support::MakeWav({}, Samples16(samples));
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "high quality under a budget" : "plain");
    tonepack_encoder_options options;
    tonepack_encoder_options_init(&options);
    // High quality with the default budget needs a second pass over the input, and the plain
    // encoder does not. This flag alone decides whether a pipe can feed the encoder.
    options.high_quality = twice ? 1 : 0;
    // Encodes the same WAV either from memory or through a pipe. Only the answer of write_reader
    // goes out through status; if that or the finish fails, the bytes come back empty.
    const auto encode = [&](bool pipe, tonepack_status* status) {
      // A new source for each call, since what has been read from a pipe cannot be read again. It
      // is declared before the reader and so outlives it.
      testing_support::PipeSource source{wav};
      tonepack_reader* reader = nullptr;
      // The type is left to be detected, so the opening has to look at the first bytes. A pipe
      // cannot give those twice, and the reader must pass them on to the encoder from what it
      // kept.
      EXPECT_EQ(pipe ? tonepack_reader_open_io(&reader, &testing_support::kPipeIo, &source, "pipe",
                                               TONEPACK_TYPE_AUTO, nullptr, nullptr)
                     : tonepack_reader_open_memory(&reader, wav.data(), wav.size(), "memory",
                                                   TONEPACK_TYPE_AUTO, nullptr, nullptr),
                TONEPACK_OK);
      tonepack_encoder* e = nullptr;
      EXPECT_EQ(tonepack_encoder_open_memory(&e, static_cast<int64_t>(samples.size()), &options,
                                             nullptr, nullptr),
                TONEPACK_OK);
      *status = tonepack_encoder_write_reader(e, reader);
      Bytes bytes;
      if (*status == TONEPACK_OK && tonepack_encoder_finish(e, nullptr) == TONEPACK_OK) {
        const void* data = nullptr;
        size_t size = 0;
        tonepack_encoder_memory(e, &data, &size);
        bytes.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
      }
      tonepack_encoder_close(e);
      tonepack_reader_close(reader);
      return bytes;
    };
    tonepack_status fromMemory, fromPipe;
    // The memory encoding is the yardstick and has to succeed in both modes. That shows that a
    // refusal of the pipe comes from the source and not from the options.
    const Bytes want = encode(false, &fromMemory);
    const Bytes got = encode(true, &fromPipe);
    ASSERT_EQ(fromMemory, TONEPACK_OK);
    if (twice) {
      // The second pass would need a seek the pipe does not have. The bytes are not compared here,
      // since a refused encoding returns none.
      EXPECT_EQ(fromPipe, TONEPACK_ERROR_SEEK);
    } else {
      EXPECT_EQ(fromPipe, TONEPACK_OK);
      EXPECT_EQ(got, want);
    }
  }
}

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
  // Removed while the reader is open. The opening has already succeeded, so the loss can show only
  // when the encoder goes back to the input.
  std::filesystem::remove(path);
  // Windows keeps a removed file that is still open until its last handle
  // closes, so there it can be read again.
  for (const int levels : testing_support::kRemovedFilesStayOpenable ? std::vector<int>{}
                                                                     : std::vector<int>{5, -1}) {
    // The list holds 5, a fixed number of levels that is read twice because of the budget, and -1,
    // a search. Where removed files stay openable the list is empty and the loop does nothing.
    SCOPED_TRACE(levels);
    tonepack_encoder_options options;
    tonepack_encoder_options_init(&options);
    options.high_quality = 1;
    options.levels = levels;
    // The budget matters for levels 5: at percents -1 the quality encoder would read its input
    // just once.
    options.percents = 25;
    tonepack_encoder* e = nullptr;
    ASSERT_EQ(tonepack_encoder_open_memory(&e, static_cast<int64_t>(samples.size()), &options,
                                           nullptr, nullptr),
              TONEPACK_OK);
    EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_ERROR_SEEK);
    const int16_t one = 0;
    // Once a reader has failed, the encoder takes neither samples nor a finish. Otherwise part of
    // a sound could end up as a file that looks complete.
    EXPECT_EQ(tonepack_encoder_write(e, &one, 1), TONEPACK_ERROR_STATE);
    EXPECT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_ERROR_STATE);
    tonepack_encoder_close(e);
  }
  tonepack_reader_close(reader);

  // The same file behind the caller's functions, whose reads fail halfway.
  struct Failing {
    Bytes bytes;
    // The position is shared by the read and seek functions below, and the reader knows the source
    // only through them.
    size_t at = 0;
  } failing{testing_support::MakeWav({}, Samples16(samples))};
  const tonepack_io io = {
      [](void* user, void* buffer, size_t size) -> size_t {
        auto* s = static_cast<Failing*>(user);
        const size_t half = s->bytes.size() / 2;
        // The largest size_t stands for an error, as distinct from 0, which would read as the end
        // of the data. The header lies in the first half, so the opening works and the trouble
        // comes only among the samples.
        if (s->at >= half) return static_cast<size_t>(-1);
        // A read that reaches the middle is cut short there, and the next one fails. The samples
        // alone take 80000 bytes, so the failure comes a little after byte 40000.
        const size_t n = std::min(size, half - s->at);
        std::memcpy(buffer, s->bytes.data() + s->at, n);
        s->at += n;
        return n;
      },
      [](void* user, int64_t offset) -> int {
        // Seeking succeeds, so the encoder can always go back to the start; the reads then fail
        // again at the same place. That sets this case apart from the removed file.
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
    // Levels 7 doubles as the mark for the plain encoder; 5 and -1 go to the quality one. Changing
    // the 7 in the list means changing it here too, or the plain encoder is no longer covered.
    options.high_quality = levels == 7 ? 0 : 1;
    options.levels = levels;
    options.percents = 25;
    tonepack_encoder* e = nullptr;
    ASSERT_EQ(tonepack_encoder_open_memory(&e, static_cast<int64_t>(samples.size()), &options,
                                           nullptr, nullptr),
              TONEPACK_OK);
    // Failing reads are reported with a different status from the removed file above, which gives
    // TONEPACK_ERROR_SEEK. Callers can tell the two apart.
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
  // A pointer that is plainly not null, so the check below proves that a refused opening sets it
  // to null rather than leaving it alone. It is never dereferenced.
  tonepack_encoder* e = reinterpret_cast<tonepack_encoder*>(1);
  EXPECT_EQ(tonepack_encoder_open_memory(&e, 10, &bad, nullptr, nullptr), TONEPACK_ERROR_ARGUMENT);
  EXPECT_EQ(e, nullptr);
  // Null options are accepted as the defaults, as the openings further down confirm, so it is the
  // count of -2 alone that is refused here.
  EXPECT_EQ(tonepack_encoder_open_memory(&e, -2, nullptr, nullptr, nullptr), TONEPACK_ERROR_ARGUMENT);
  std::string messages;
  const auto collect = [](void* user, const char* line) {
    *static_cast<std::string*>(user) += std::string(line) + "\n";
  };
  EXPECT_EQ(tonepack_encoder_open_path(&e, dir.File("no/such/dir/out.acm").c_str(), 10, nullptr,
                                       collect, &messages),
            TONEPACK_ERROR_OPEN);
  // The callback gets its lines without newlines, one call for each, and collect adds them. The
  // test thus fixes the number and order of the messages as well as their words.
  EXPECT_EQ(messages, "Error: No such file or directory: '" + dir.File("no/such/dir/out.acm") +
                          "'\nCannot open output file.\n");

  // More samples than announced, and samples after the end.
  ASSERT_EQ(tonepack_encoder_open_memory(&e, 3, nullptr, nullptr, nullptr), TONEPACK_OK);
  const int16_t four[4] = {1, 2, 3, 4};
  // A write that does not fit is refused as a whole: four samples against three announced take
  // none in, which is why the two that follow are accepted.
  EXPECT_EQ(tonepack_encoder_write(e, four, 4), TONEPACK_ERROR_STATE);
  EXPECT_EQ(tonepack_encoder_write(e, four, 2), TONEPACK_OK);
  tonepack_encoder_result result{};
  // Two of the three announced samples are enough to finish; the announced count is an upper limit
  // here, not a debt.
  EXPECT_EQ(tonepack_encoder_finish(e, &result), TONEPACK_OK);
  EXPECT_EQ(tonepack_encoder_write(e, four, 1), TONEPACK_ERROR_STATE);
  // Finishing ends the encoder's work, and a second finish is a call out of order even though the
  // first succeeded. Only the memory call and the close are still in place after it.
  EXPECT_EQ(tonepack_encoder_finish(e, &result), TONEPACK_ERROR_STATE);
  tonepack_encoder_close(e);

  // An encoder closed before it finished leaves nothing at its path.
  ASSERT_EQ(tonepack_encoder_open_path(&e, dir.File("out.acm").c_str(), 3, nullptr, nullptr, nullptr),
            TONEPACK_OK);
  EXPECT_EQ(tonepack_encoder_write(e, four, 3), TONEPACK_OK);
  tonepack_encoder_close(e);
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.acm")));
  // Stronger than the check before it: whatever name the encoder was writing under must be gone as
  // well, not just the final one.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A sink that stops taking bytes.
  const tonepack_sink refusing = {[](void*, const void*, size_t) -> size_t { return 0; }};
  // The opening succeeds even with a sink that takes nothing. The refusal comes out as a write
  // error from the finish, here with no samples written at all.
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
  // Copied before the encoder is closed, to stand as the bytes each finished path encoder must
  // produce.
  const Bytes expected(static_cast<const unsigned char*>(data),
                       static_cast<const unsigned char*>(data) + size);
  tonepack_encoder_close(m);

  std::vector<tonepack_encoder*> encoders(kEncoders, nullptr);
  for (int i = 0; i < kEncoders; ++i) {
    // Each path already holds a hundred bytes of 'o', so an encoder that touched its target before
    // finishing would be caught by the comparison at the end.
    const std::string path = dir.Write("out" + std::to_string(i) + ".acm", Bytes(100, 'o'));
    ASSERT_EQ(tonepack_encoder_open_path(&encoders[i], path.c_str(), count, nullptr, nullptr,
                                         nullptr),
              TONEPACK_OK)
        << i;
  }
  for (int i = 0; i < kEncoders; ++i) {
    // The writing is a loop of its own, so that all forty encoders are open and partly through
    // their work at the same time. Opening and closing them in turn would never let their working
    // names meet.
    ASSERT_EQ(tonepack_encoder_write(encoders[i], samples.data(), samples.size()), TONEPACK_OK);
  }
  // Every third is finished, the others closed without.
  for (int i = 0; i < kEncoders; ++i) {
    // Finishes 0, 3 and so on up to 39, fourteen encoders in all; the other twenty-six have taken
    // all their samples and are closed without a finish.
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
  // Forty files existed before the encoders and forty must remain. A larger number would mean that
  // a working file was left behind, by either kind of close.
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
  // Finishes the encoder and copies its bytes out, but leaves closing it to the caller.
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

  // Two moments are tried: 2000 of the 5000 samples in, and all of them in. The second matters
  // because a full encoder might answer from its state before it looks at the count.
  for (const size_t before : {size_t{2000}, samples.size()}) {
    // The counts include values that go wrong in arithmetic: 1 << 63 samples of two bytes wraps to
    // 0 bytes in a 64-bit size_t. The last, 2147483648, is just one more than the largest sample
    // count accepted.
    for (const size_t count : {static_cast<size_t>(-1000), size_t{1} << 63, SIZE_MAX,
                               size_t{INT32_MAX} + 1}) {
      SCOPED_TRACE(testing::Message() << "after " << before << ", count " << count);
      ASSERT_EQ(tonepack_encoder_open_memory(&e, announced, nullptr, nullptr, nullptr), TONEPACK_OK);
      ASSERT_EQ(tonepack_encoder_write(e, samples.data(), before), TONEPACK_OK);
      // The pointer leads to only 5000 samples, so the count must be turned down before a single
      // one is read.
      EXPECT_EQ(tonepack_encoder_write(e, samples.data(), count), TONEPACK_ERROR_ARGUMENT);
      // One more than is left stays a call out of order.
      EXPECT_EQ(tonepack_encoder_write(e, samples.data(), samples.size() - before + 1),
                TONEPACK_ERROR_STATE);
      // Supplies exactly what is missing. When all 5000 are in already, this is a write of zero
      // samples, which has to succeed even on a full encoder.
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
      // The header is read back on its own account, as the place where a refused count would show
      // if it had been added to the total.
      EXPECT_EQ(info.sample_count, announced);
      tonepack_reader_close(r);
    }
  }
}

// What an encoder opened on memory makes of a reader's input.
Bytes EncodeReader(tonepack_reader* reader, const tonepack_encoder_options& options,
                   std::string* messages = nullptr) {
  // The announced count is the reader's own, so the two agree and the reader is accepted on that
  // score.
  tonepack_info info{};
  tonepack_reader_info(reader, &info);
  const auto collect = [](void* user, const char* line) {
    // The callback is installed even when the caller wants no messages; user is null then, and the
    // lines are dropped.
    if (user != nullptr) *static_cast<std::string*>(user) += std::string(line) + "\n";
  };
  tonepack_encoder* e = nullptr;
  EXPECT_EQ(tonepack_encoder_open_memory(&e, info.sample_count, &options, collect, messages),
            TONEPACK_OK);
  if (e == nullptr) return {};
  Bytes out;
  const void* data = nullptr;
  size_t size = 0;
  // The chain stops at the first step that fails, leaving out empty. Empty bytes are thus the sign
  // of a refusal, which TheReaderGivesChannelsRateAndWidth relies on for the rate of 96000.
  if (tonepack_encoder_write_reader(e, reader) == TONEPACK_OK &&
      tonepack_encoder_finish(e, nullptr) == TONEPACK_OK &&
      tonepack_encoder_memory(e, &data, &size) == TONEPACK_OK) {
    out.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
  }
  tonepack_encoder_close(e);
  return out;
}

// Records a failure and returns null when the file cannot be opened, so callers check for null
// before going on. The caller closes the reader.
tonepack_reader* OpenReader(const std::string& path, tonepack_type type) {
  tonepack_reader* r = nullptr;
  EXPECT_EQ(tonepack_reader_open_path(&r, path.c_str(), type, nullptr, nullptr), TONEPACK_OK);
  return r;
}

// A long sound of several stretches, for the threads to share.
std::vector<int16_t> LongSound() {
  std::vector<int16_t> samples(700000);
  // A fixed seed and plain integer arithmetic make the noise the same at each run; the
  // multiplication is meant to wrap at 32 bits.
  uint32_t seed = 99;
  for (size_t i = 0; i < samples.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i);
    // The top ten bits of the seed, less 512, give noise from -512 to 511. With the sines at 9000
    // and 2500 the sum stays below about 12012 either way, so the cast needs no clamp.
    samples[i] = static_cast<int16_t>(9000 * std::sin(t * 0.021) * std::sin(t * 0.00013) +
                                      2500 * std::sin(t * 0.37) + static_cast<int>(seed >> 22) - 512);
  }
  return samples;
}

// Fed from a reader on any number of threads, and by writes where the
// encoding reads its input once, the encoder makes tonepack's bytes; the
// header's channels and rate and the budget's width are the reader's.
TEST(EncoderTest, MakesTonepacksBytesOnAnyThreads) {
  TempDir dir;
  const struct {
    const char* name;
    std::string path;
    tonepack_type type;
  } inputs[] = {
      {"16-bit WAV", TestData("../../data/sample.wav"), TONEPACK_TYPE_WAV},
      {"8-bit WAV", TestData("../../data/sample8.wav"), TONEPACK_TYPE_WAV},
      {"long raw", dir.Write("long.raw", Samples16(LongSound())), TONEPACK_TYPE_RAW16},
  };
  const std::vector<Case> cases = {
      {"plain", "", {}, Options([](auto&) {})},
      {"-q0 -l 5", "", {"-q0", "-l", "5"}, Options([](auto& o) { o.percents = -1; o.levels = 5; })},
      {"-q 25 -s 10", "", {"-q", "25", "-s", "10"}, Options([](auto& o) { o.percents = 25; o.subblocks = 10; })},
      {"-hq -l 6", "", {"-hq", "-l", "6"}, Options([](auto& o) { o.high_quality = 1; o.levels = 6; })},
      {"-hq -l 4 -q 15", "", {"-hq", "-l", "4", "-q", "15"},
       Options([](auto& o) { o.high_quality = 1; o.levels = 4; o.percents = 15; })},
      {"-hq -q0 -l 7", "", {"-hq", "-q0", "-l", "7"}, Options([](auto& o) { o.high_quality = 1; o.percents = -1; })},
      {"-hq, levels searched", "", {"-hq"}, Options([](auto& o) { o.high_quality = 1; o.levels = -1; })},
      {"-hq -q0, levels searched", "", {"-hq", "-q0"},
       Options([](auto& o) { o.high_quality = 1; o.levels = -1; o.percents = -1; })},
  };
  for (const auto& input : inputs) {
    tonepack_reader* reader = OpenReader(input.path, input.type);
    ASSERT_NE(reader, nullptr);
    tonepack_info info{};
    tonepack_reader_info(reader, &info);
    // Read once for the encodings fed by writes. The reader is left at its end by this, and the
    // encoder still has to start from the first sample when it is handed the reader.
    std::vector<int16_t> samples(static_cast<size_t>(info.sample_count));
    ASSERT_EQ(tonepack_reader_read(reader, samples.data(), samples.size()), info.sample_count);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << input.name << ", " << c.name);
      // Passing the reader's channels and rate makes the command line's header agree with one the
      // library fills in from the reader, also for the raw input, which has no header to state
      // them.
      std::vector<std::string> args = {input.type == TONEPACK_TYPE_RAW16 ? "-16" : "-wav", input.path,
                                       dir.File("expected.acm"), "-c", std::to_string(info.channels),
                                       "-r", std::to_string(info.rate)};
      args.insert(args.end(), c.arguments.begin(), c.arguments.end());
      const RunResult packed = testing_support::Run(TONEPACK_PROGRAM, args);
      ASSERT_EQ(packed.status, 0) << packed.err;
      const Bytes expected = ReadFileBytes(dir.File("expected.acm"));
      // Marks the encodings that refuse written samples: a search, or quality under a budget. "-hq
      // -l 6" keeps the default budget and counts as twice, while "-hq -q0 -l 7" has percents -1
      // and is tried by writes too.
      const bool twice = c.options.levels == -1 || (c.options.high_quality && c.options.percents != -1);
      for (const int threads : {1, 2, 4, 7}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        tonepack_encoder_options options = c.options;
        options.threads = threads;
        // One reader is used for all thread counts and cases. The number of threads may change how
        // the work is shared out, but never a byte of the result.
        const Bytes got = EncodeReader(reader, options);
        EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
        if (twice) continue;
        // Written samples carry no format, so what a reader would have supplied has to be given
        // here. Left at 0, the 8-bit input would be budgeted as 16-bit and the bytes would differ.
        options.channels = static_cast<uint16_t>(info.channels);
        options.rate = info.rate;
        options.sample_bits = info.sample_bits;
        tonepack_encoder_result result{};
        const Bytes written = Encode(Destination::kMemory, "", samples, options, 100000, &result);
        EXPECT_TRUE(written == expected) << written.size() << " bytes against " << expected.size();
      }
    }
    tonepack_reader_close(reader);
  }
}

// Left 0, the header's channels and rate and the samples' width are the
// reader's, or for samples written 2, 22050 and 16; given, they are the
// options'. A rate the header cannot hold is refused, and says so.
TEST(EncoderTest, TheReaderGivesChannelsRateAndWidth) {
  TempDir dir;
  std::vector<int16_t> sound(30000);
  for (size_t i = 0; i < sound.size(); ++i) {
    sound[i] = static_cast<int16_t>(12000 * std::sin(static_cast<double>(i) * 0.02));
  }
  Bytes eightBit(sound.size());
  // An 8-bit WAV is unsigned with silence at 128. Dividing by 256 turns a peak near 12000 into 46
  // and so into 174, and the trough into 82.
  for (size_t i = 0; i < sound.size(); ++i) eightBit[i] = static_cast<unsigned char>(128 + sound[i] / 256);
  testing_support::WavFormat format;
  // Three channels at 44100 differ from the 2 and 22050 used for written samples, so a header
  // showing them can only have got them from the reader.
  format.channels = 3;
  format.rate = 44100;
  format.bits = 8;
  const std::string narrow = dir.Write("narrow.wav", testing_support::MakeWav(format, eightBit));
  format.rate = 96000;
  format.bits = 16;
  const std::string fast = dir.Write("fast.wav", testing_support::MakeWav(format, Samples16(sound)));

  // Reads the encoder's output back through the library, so the checks are on what the header says
  // and not on what the encoder was told.
  const auto header = [](const Bytes& acm) {
    tonepack_info info{};
    tonepack_reader* r = nullptr;
    EXPECT_EQ(tonepack_reader_open_memory(&r, acm.data(), acm.size(), nullptr, TONEPACK_TYPE_ACM,
                                          nullptr, nullptr),
              TONEPACK_OK);
    tonepack_reader_info(r, &info);
    tonepack_reader_close(r);
    return info;
  };
  tonepack_reader* reader = OpenReader(narrow, TONEPACK_TYPE_WAV);
  ASSERT_NE(reader, nullptr);
  tonepack_info info{};
  tonepack_reader_info(reader, &info);
  EXPECT_EQ(info.sample_bits, 8);
  EXPECT_EQ(info.can_seek, 1);
  tonepack_encoder_options options;
  tonepack_encoder_options_init(&options);
  EXPECT_EQ(options.channels, 0);
  EXPECT_EQ(options.rate, 0u);
  EXPECT_EQ(options.sample_bits, 0);
  EXPECT_EQ(options.threads, 0);
  const Bytes fromReader = EncodeReader(reader, options);
  EXPECT_EQ(header(fromReader).channels, 3u);
  EXPECT_EQ(header(fromReader).rate, 44100u);
  // The budget is taken from 8 bits a sample, as tonepack takes it.
  options.sample_bits = 8;
  // Naming the width the reader already has changes nothing, which shows that 0 did stand for 8
  // here.
  EXPECT_TRUE(EncodeReader(reader, options) == fromReader);
  options.sample_bits = 16;
  // Twice the width means twice the budget for the same samples. The check asks for half as much
  // again, which leaves room for a file that does not fill its budget exactly.
  EXPECT_GT(EncodeReader(reader, options).size(), fromReader.size() + fromReader.size() / 2);
  options.sample_bits = 0;
  options.channels = 5;
  options.rate = 65535;
  const Bytes given = EncodeReader(reader, options);
  EXPECT_EQ(header(given).channels, 5u);
  EXPECT_EQ(header(given).rate, 65535u);
  tonepack_encoder_options_init(&options);
  std::vector<int16_t> samples(static_cast<size_t>(info.sample_count));
  // The encodings above have moved the reader, and an ordinary read goes on from where it stands,
  // so it is taken back to the start first.
  tonepack_reader_seek(reader, 0);
  ASSERT_EQ(tonepack_reader_read(reader, samples.data(), samples.size()), info.sample_count);
  tonepack_encoder_result result{};
  const Bytes written = Encode(Destination::kMemory, "", samples, options, 5000, &result);
  EXPECT_EQ(header(written).channels, 2u);
  EXPECT_EQ(header(written).rate, 22050u);
  options.sample_bits = 16;
  // Without a reader, a width of 0 and a width of 16 must be the same encoding, even though these
  // samples came from an 8-bit file.
  EXPECT_TRUE(Encode(Destination::kMemory, "", samples, options, 5000, &result) == written);
  tonepack_reader_close(reader);

  // 96000 a second: more than the header holds, unless the options give a rate.
  reader = OpenReader(fast, TONEPACK_TYPE_WAV);
  ASSERT_NE(reader, nullptr);
  tonepack_encoder_options_init(&options);
  std::string messages;
  // EncodeReader expects its opening to succeed, so the refusal has to come later, once the
  // encoder has met the reader and its rate.
  EXPECT_TRUE(EncodeReader(reader, options, &messages).empty());
  EXPECT_EQ(messages, "The reader's rate, 96000, should be between 1 and 65535\n");
  options.rate = 48000;
  EXPECT_EQ(header(EncodeReader(reader, options)).rate, 48000u);
  tonepack_reader_close(reader);
}

// An encoding that reads its input twice refuses samples written, writes
// nothing for them and leaves no file; it still takes a reader, and makes
// the same bytes as without the refused write.
TEST(EncoderTest, AWriteIsRefusedWhereTheInputIsReadTwice) {
  TempDir dir;
  const std::string input = TestData("vectors/q0-wav/input.wav");
  // The first two rows share a message although the second has a budget as well: the search is the
  // reason given first. The third has fixed levels, so there the budget is the reason.
  const struct {
    const char* name;
    tonepack_encoder_options options;
    const char* message;
  } cases[] = {
      {"levels searched", Options([](auto& o) { o.high_quality = 1; o.levels = -1; o.percents = -1; }),
       "A levels search reads its input once a try: give it a reader\n"},
      {"levels searched, a budget", Options([](auto& o) { o.high_quality = 1; o.levels = -1; }),
       "A levels search reads its input once a try: give it a reader\n"},
      {"quality, a budget", Options([](auto& o) { o.high_quality = 1; o.levels = 5; o.percents = 30; }),
       "The quality encoder under a budget reads its input twice: give it a reader\n"},
  };
  tonepack_reader* reader = OpenReader(input, TONEPACK_TYPE_WAV);
  ASSERT_NE(reader, nullptr);
  tonepack_info info{};
  tonepack_reader_info(reader, &info);
  std::vector<int16_t> samples(static_cast<size_t>(info.sample_count));
  ASSERT_EQ(tonepack_reader_read(reader, samples.data(), samples.size()), info.sample_count);
  const auto collect = [](void* user, const char* line) {
    *static_cast<std::string*>(user) += std::string(line) + "\n";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("out.acm");
    tonepack_encoder* e = nullptr;
    std::string messages;
    ASSERT_EQ(tonepack_encoder_open_path(&e, path.c_str(), info.sample_count, &c.options, collect,
                                         &messages),
              TONEPACK_OK);
    // The whole input is offered at once with the right count, so nothing but the need for a
    // second reading can be the cause of the refusal.
    EXPECT_EQ(tonepack_encoder_write(e, samples.data(), samples.size()), TONEPACK_ERROR_STATE);
    EXPECT_EQ(messages, c.message);
    EXPECT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_ERROR_STATE);
    tonepack_encoder_close(e);
    // The input lives outside this directory and the test writes nothing into it, so empty means
    // that neither the output nor any working file remains.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    const Bytes fresh = EncodeReader(reader, c.options);
    ASSERT_FALSE(fresh.empty());
    Bytes collected;
    ASSERT_EQ(tonepack_encoder_open_sink(&e, &kCollect, &collected, info.sample_count, &c.options,
                                         nullptr, nullptr),
              TONEPACK_OK);
    EXPECT_EQ(tonepack_encoder_write(e, samples.data(), 1000), TONEPACK_ERROR_STATE);
    // Not even a header may have reached the sink. A sink cannot take bytes back, so anything sent
    // before the refusal would stand at the front of the later file.
    EXPECT_TRUE(collected.empty());
    EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_OK);
    EXPECT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_OK);
    tonepack_encoder_close(e);
    // The reader given after the refused write yields the same bytes as an encoder that never saw
    // such a write.
    EXPECT_TRUE(collected == fresh);
  }
  tonepack_reader_close(reader);
}

// Progress rises on the caller's thread to a last call at the total, once
// a chunk as tonepack prints its marks, and changes no byte.
TEST(EncoderTest, ProgressRisesToTheTotalOnTheCallersThread) {
  TempDir dir;
  const std::vector<int16_t> sound = LongSound();
  const std::string path = dir.Write("long.raw", Samples16(sound));
  const int64_t count = static_cast<int64_t>(sound.size());
  // One entry for each progress call, kept in order and examined after the encoding is over. The
  // thread's identity is noted at the call because it cannot be found out afterwards.
  struct Call {
    int64_t done;
    int64_t total;
    std::thread::id thread;
  };
  const struct {
    const char* name;
    tonepack_encoder_options options;
    std::vector<std::string> arguments;  // tonepack's, whose marks are counted
  } cases[] = {
      {"plain", Options([](auto& o) { o.threads = 1; }), {"-j", "1"}},
      {"plain, 4 threads", Options([](auto& o) { o.threads = 4; }), {"-j", "4"}},
      {"quality, 4 threads", Options([](auto& o) { o.high_quality = 1; o.levels = 6; o.threads = 4; }), {}},
      {"levels searched, 3 threads", Options([](auto& o) { o.high_quality = 1; o.levels = -1; o.threads = 3; }), {}},
  };
  tonepack_reader* reader = OpenReader(path, TONEPACK_TYPE_RAW16);
  ASSERT_NE(reader, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Call> calls;
    tonepack_encoder_options options = c.options;
    // Captures nothing, as the option is a plain function pointer; the vector comes in through
    // progress_user. The push has no lock, since the calls are to arrive on one thread, which the
    // loop below checks.
    options.progress = [](void* user, int64_t done, int64_t total) {
      static_cast<std::vector<Call>*>(user)->push_back({done, total, std::this_thread::get_id()});
    };
    options.progress_user = &calls;
    const Bytes with = EncodeReader(reader, options);
    // The second encoding uses the row's untouched options, which have no progress function, to
    // show that watching does not alter the output.
    EXPECT_TRUE(with == EncodeReader(reader, c.options));
    ASSERT_GE(calls.size(), 3u);
    const int64_t total = calls.back().total;
    if (c.options.levels == -1) {
      // With 700000 samples a search must announce 2800000 from its first call on, since the loop
      // below holds each call's total to the last one's.
      EXPECT_EQ(total, 4 * count);
    } else {
      EXPECT_GE(total, count);  // the zeros that bring out the last values too
    }
    EXPECT_EQ(calls.back().done, total);
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(calls[i].total, total);
      EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
      if (i > 0) {
        // Equal values in a row are allowed, only a fall is not.
        EXPECT_GE(calls[i].done, calls[i - 1].done);
      }
    }
    // The middle call must lie strictly between the ends. A report that stayed at 0 until the end,
    // or jumped to the total at once, would rise correctly and still be useless.
    EXPECT_GT(calls[calls.size() / 2].done, 0);
    EXPECT_LT(calls[calls.size() / 2].done, total);
    if (!c.arguments.empty()) {
      // tonepack's marks: one a chunk, and one more as the file ends.
      std::vector<std::string> args = {"-16", path, dir.File("marks.acm")};
      args.insert(args.end(), c.arguments.begin(), c.arguments.end());
      const RunResult packed = testing_support::Run(TONEPACK_PROGRAM, args);
      ASSERT_EQ(packed.status, 0) << packed.err;
      // Rows with no arguments skip this. For the others the same number of threads is given to
      // the program through -j, so the two are compared under like conditions.
      EXPECT_EQ(static_cast<size_t>(std::count(packed.out.begin(), packed.out.end(), '#')),
                calls.size() + 1);
    }
  }
  tonepack_reader_close(reader);
}

// A path encoder's levels search keeps its tries in hidden files beside the
// output, or in the temporary directory for a device: they are there while
// the search runs (the progress sees them), on one thread and side by side,
// and gone once it is finished or closed unfinished, the output alone left.
TEST(EncoderTest, APathsSearchKeepsItsTriesInHiddenFiles) {
  TempDir dir;
  TempDir tmp;
  // Copied into a string, because the pointer getenv returns may no longer hold once the variable
  // is changed. An unset variable is kept as an empty string and unset again at the end.
  const std::string saved = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "";
  // Pointing TMPDIR at a directory of the test's own lets it count the hidden files there without
  // meeting those of other programs.
  testing_support::SetEnvironment("TMPDIR", tmp.path());
  std::vector<int16_t> sound(150000);
  for (size_t i = 0; i < sound.size(); ++i) {
    sound[i] = static_cast<int16_t>(9000 * std::sin(i * 0.02) + 2000 * std::sin(i * 0.9));
  }
  tonepack_reader* reader = OpenReader(dir.Write("in.raw", Samples16(sound)), TONEPACK_TYPE_RAW16);
  ASSERT_NE(reader, nullptr);
  // Made by an encoder in memory before the path cases run, as the reference for the finished
  // output.
  const Bytes expected = EncodeReader(reader, Options([](auto& o) { o.high_quality = 1; o.levels = -1; }));
  ASSERT_GT(expected.size(), 14u);
  const auto names = [](const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      found.push_back(entry.path().filename().string());
    }
    // A directory lists its entries in no particular order, so they are sorted to be compared with
    // a fixed list.
    std::sort(found.begin(), found.end());
    return found;
  };
  // Handed to the progress function, which cannot capture; it says where to look and for what, and
  // keeps the highest number found.
  struct Seen {
    std::string folder;
    std::string prefix;
    size_t most = 0;  // hidden files of the search at once
  };
  const struct {
    const char* name;
    std::string output;
    std::string folder;  // where the tries go
    std::string prefix;
  } cases[] = {
      {"beside the output", dir.File("out.acm"), dir.path(), ".out.acm.hq-"},
      {"a device", "/dev/null", tmp.path(), ".tonepack.hq-"},
  };
  for (const auto& c : cases) {
    for (const int threads : {1, 4}) {
      for (const bool finish : {true, false}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads, "
                                        << (finish ? "finished" : "closed"));
        // Clears the output of the round before, so that a closed encoder is judged by a directory
        // holding only in.raw. Removing a file that is not there is no error.
        std::filesystem::remove(dir.File("out.acm"));
        Seen seen{c.folder, c.prefix};
        tonepack_encoder_options options = Options([](auto& o) { o.high_quality = 1; o.levels = -1; });
        options.threads = threads;
        options.progress = [](void* user, int64_t, int64_t) {
          Seen& s = *static_cast<Seen*>(user);
          size_t n = 0;
          for (const auto& entry : std::filesystem::directory_iterator(s.folder)) {
            // Searching backwards from position 0 can match only at the very start, so this tests
            // for the prefix. The comparison counts as 1 or 0 in the sum.
            n += entry.path().filename().string().rfind(s.prefix, 0) == 0;
          }
          // The number rises and falls as tries come and go; the maximum is kept, so one moment
          // with two files is enough for the check below.
          s.most = std::max(s.most, n);
        };
        options.progress_user = &seen;
        tonepack_encoder* e = nullptr;
        ASSERT_EQ(tonepack_encoder_open_path(&e, c.output.c_str(), static_cast<int64_t>(sound.size()),
                                             &options, nullptr, nullptr),
                  TONEPACK_OK);
        // The search runs inside this call, so seen is complete when it returns, before the
        // encoder is finished or closed.
        ASSERT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_OK);
        // The best so far and at least one try.
        EXPECT_GE(seen.most, 2u);
        if (finish) {
          ASSERT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_OK);
        }
        tonepack_encoder_close(e);
        // Holds in both cases: for a device because the tries were removed, and beside an output
        // because none should have gone to the temporary directory.
        EXPECT_EQ(names(tmp.path()), std::vector<std::string>{});
        // Only a finished encoding to a real file leaves out.acm. One that was closed, or that
        // went to the device, leaves the directory with just its input.
        if (c.folder == dir.path() && finish) {
          EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"in.raw", "out.acm"}));
          EXPECT_TRUE(ReadFileBytes(dir.File("out.acm")) == expected);
        } else {
          EXPECT_EQ(names(dir.path()), std::vector<std::string>{"in.raw"});
        }
      }
    }
  }
  tonepack_reader_close(reader);
  if (saved.empty()) {
    testing_support::UnsetEnvironment("TMPDIR");
  } else {
    testing_support::SetEnvironment("TMPDIR", saved);
  }
}

// Each option out of range is refused by name, and no encoder is made.
TEST(EncoderTest, RefusedOptionsNameThemselves) {
  static const double kTaps[] = {1, 2};
  // Each row breaks a single rule, and the order of checks therefore does not matter. The last row
  // is of another kind: its filter length passes the range check and is refused when the coder is
  // to be made.
  const struct {
    tonepack_encoder_options options;
    int64_t samples;
    const char* message;
  } cases[] = {
      {Options([](auto& o) { o.levels = 16; }), 10, "'levels' should be between 0 and 15, or -1 with high_quality"},
      {Options([](auto& o) { o.levels = -1; }), 10, "'levels' should be between 0 and 15, or -1 with high_quality"},
      {Options([](auto& o) { o.levels = -2; o.high_quality = 1; }), 10,
       "'levels' should be between 0 and 15, or -1 with high_quality"},
      {Options([](auto& o) { o.subblocks = 0; }), 10, "'subblocks' should be between 1 and 4095"},
      {Options([](auto& o) { o.subblocks = 4096; }), 10, "'subblocks' should be between 1 and 4095"},
      {Options([](auto& o) { o.percents = 1; }), 10, "'percents' should be between 1 and 100, or -1"},
      {Options([](auto& o) { o.percents = 100.5; }), 10, "'percents' should be between 1 and 100, or -1"},
      {Options([](auto& o) { o.design = 'd'; }), 10, "'design' should be 'D', 'O' or 'C'"},
      {Options([](auto& o) { o.design = 'C'; o.tap_count = 2; }), 10,
       "'taps' should hold 'tap_count' magnitudes, at least one, for design 'C'"},
      {Options([](auto& o) { o.design = 'C'; o.taps = kTaps; }), 10,
       "'taps' should hold 'tap_count' magnitudes, at least one, for design 'C'"},
      {Options([](auto& o) { o.filter_length = 2; }), 10, "'filter_length' should be greater than 2, or 0"},
      {Options([](auto& o) { o.high_quality = 2; }), 10, "'high_quality' should be 0 or 1"},
      {Options([](auto& o) { o.rate = 65536; }), 10, "'rate' should be between 1 and 65535, or 0"},
      {Options([](auto& o) { o.sample_bits = 12; }), 10, "'sample_bits' should be 8 or 16, or 0"},
      {Options([](auto& o) { o.threads = -1; }), 10, "'threads' should be between 1 and 256, or 0"},
      {Options([](auto& o) { o.threads = 257; }), 10, "'threads' should be between 1 and 256, or 0"},
      {Options([](auto&) {}), -2,
       "'sample_count' should be between 0 and 2147483647, or TONEPACK_UNKNOWN_SAMPLE_COUNT"},
      {Options([](auto&) {}), int64_t{INT32_MAX} + 1,
       "'sample_count' should be between 0 and 2147483647, or TONEPACK_UNKNOWN_SAMPLE_COUNT"},
      {Options([](auto& o) { o.filter_length = 100000000; }), 10, "Error: Cannot create coder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string messages;
    // Starts as a non-null value, so the check for null shows that the opening wrote to it.
    tonepack_encoder* e = reinterpret_cast<tonepack_encoder*>(1);
    EXPECT_EQ(tonepack_encoder_open_memory(&e, c.samples, &c.options,
                                           [](void* user, const char* line) {
                                             *static_cast<std::string*>(user) += std::string(line) + "\n";
                                           },
                                           &messages),
              TONEPACK_ERROR_ARGUMENT);
    EXPECT_EQ(e, nullptr);
    // Equality with a single line also shows that nothing further is reported after the first
    // complaint.
    EXPECT_EQ(messages, std::string(c.message) + "\n");
  }
  // The bounds themselves are taken.
  const tonepack_encoder_options bounds[] = {
      Options([](auto& o) { o.threads = 256; o.rate = 65535; o.channels = 65535; o.levels = 15; o.subblocks = 4095; }),
      Options([](auto& o) { o.threads = 1; o.rate = 1; o.channels = 1; o.levels = 0; o.subblocks = 1; o.percents = 100; }),
      Options([](auto& o) { o.high_quality = 1; o.levels = -1; o.sample_bits = 8; o.filter_length = 3; }),
  };
  // The rows above sit right at the limits, such as 256 threads against the refused 257, and a
  // filter length of 3 against the refused 2. They catch a check that is off by one.
  for (const tonepack_encoder_options& o : bounds) {
    tonepack_encoder* e = nullptr;
    EXPECT_EQ(tonepack_encoder_open_memory(&e, 10, &o, nullptr, nullptr), TONEPACK_OK);
    tonepack_encoder_close(e);
  }
}

}  // namespace

namespace {

// A WAV file behind the caller's functions, which notes any call made while
// another is under way: the source has one position for all its readers.
struct Watched {
  Bytes bytes;
  size_t at = 0;
  // How many calls are under way now. It is atomic because the calls may come from several
  // threads, and the count would otherwise be lost in the very case it is meant to reveal.
  std::atomic<int> inside{0};
  // Once set it stays set, so an overlap at any moment of the encoding is still visible at the
  // end.
  std::atomic<bool> overlapped{false};
  void Enter() {
    // fetch_add returns the value before the addition: the first caller gets 0, and one that comes
    // in before it leaves gets 1 and sets the flag.
    if (inside.fetch_add(1) != 0) overlapped = true;
  }
  void Leave() { inside.fetch_sub(1); }
};

const tonepack_io kWatchedIo = {
    [](void* user, void* buffer, size_t size) -> size_t {
      auto* s = static_cast<Watched*>(user);
      s->Enter();
      // The inner minimum keeps the subtraction from wrapping when the position lies beyond the
      // end: at ten bytes past it the result is 0, the end of the data, instead of a huge size.
      const size_t n = std::min(size, s->bytes.size() - std::min(s->at, s->bytes.size()));
      std::memcpy(buffer, s->bytes.data() + s->at, n);
      // The position moves only after this pause, so a second reader let in here would also copy
      // the same bytes again and spoil the output, besides raising the flag.
      std::this_thread::yield();  // room for another thread to come in
      s->at += n;
      s->Leave();
      return n;
    },
    [](void* user, int64_t offset) -> int {
      auto* s = static_cast<Watched*>(user);
      s->Enter();
      // Counted like a read, since a seek that slipped between another thread's seek and read
      // would send that read to the wrong place. The size function is not counted, as it touches
      // only bytes that do not change.
      s->at = static_cast<size_t>(offset);
      s->Leave();
      return 0;
    },
    [](void* user) -> int64_t { return static_cast<int64_t>(static_cast<Watched*>(user)->bytes.size()); },
};

}  // namespace

TEST(EncoderTest, ACallersSourceIsReadOneCallAtATime) {
  // Short inputs run a search's trials side by side, each with a reading of
  // its own; longer ones share one reading.
  const struct {
    // The sizes and row counts vary so that the search divides its work in different ways; the
    // overlap rule has to hold for all of them.
    int count;
    int subblocks;
  } cases[] = {{3000, 16}, {300000, 16}, {300000, 1000}, {600000, 4095}};
  for (const auto& c : cases) {
    const int count = c.count;
    SCOPED_TRACE(testing::Message() << count << " samples, " << c.subblocks << " rows");
    std::vector<int16_t> samples(static_cast<size_t>(count));
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(9000 * std::sin(i * 0.021) + 2000 * std::sin(i * 0.9));
    }
    // New for each case, so the flag and position start clean. Its bytes also serve the reader on
    // memory, and it outlives both readers.
    Watched watched;
    watched.bytes = testing_support::MakeWav({}, Samples16(samples));
    tonepack_encoder_options options;
    tonepack_encoder_options_init(&options);
    options.high_quality = 1;
    options.levels = -1;
    options.threads = 4;
    options.subblocks = c.subblocks;
    Bytes expected;
    // Memory goes first and supplies the expected bytes for the watched source, so the order of
    // the two rounds matters.
    for (const bool io : {false, true}) {
      tonepack_reader* reader = nullptr;
      ASSERT_EQ(io ? tonepack_reader_open_io(&reader, &kWatchedIo, &watched, "watched",
                                             TONEPACK_TYPE_WAV, nullptr, nullptr)
                   : tonepack_reader_open_memory(&reader, watched.bytes.data(), watched.bytes.size(),
                                                 "memory", TONEPACK_TYPE_WAV, nullptr, nullptr),
                TONEPACK_OK);
      tonepack_encoder* e = nullptr;
      ASSERT_EQ(tonepack_encoder_open_memory(&e, count, &options, nullptr, nullptr), TONEPACK_OK);
      EXPECT_EQ(tonepack_encoder_write_reader(e, reader), TONEPACK_OK);
      EXPECT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_OK);
      const void* data = nullptr;
      size_t size = 0;
      ASSERT_EQ(tonepack_encoder_memory(e, &data, &size), TONEPACK_OK);
      const Bytes bytes(static_cast<const unsigned char*>(data),
                        static_cast<const unsigned char*>(data) + size);
      if (io) {
        EXPECT_TRUE(bytes == expected);
      } else {
        expected = bytes;
      }
      tonepack_encoder_close(e);
      tonepack_reader_close(reader);
    }
    // Checked once the encoding is over. Equal bytes alone would not be enough, since overlapping
    // calls can happen to do no harm in a given run.
    EXPECT_FALSE(watched.overlapped);
  }
}
