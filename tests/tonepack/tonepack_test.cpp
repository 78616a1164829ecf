// End-to-end runs of the built tonepack (and compare on what it wrote).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>  // symlink
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "io/sound_file.h"
#include "tests/support/synthesised.h"
#include "tests/support/test_support.h"
#include "tests/tonepack/usage_text.h"

using namespace tonepack::internal;

namespace {

using testing_support::Bytes;
using testing_support::MakeWav;
using testing_support::ReadFileBytes;
using testing_support::ReadFileText;
using testing_support::RunResult;
using testing_support::Samples16;
using testing_support::TempDir;
using testing_support::TestData;

const char kBanner[] = "Sound to ACM converter v1.0 beta\n";

RunResult Tonepack(const std::vector<std::string>& args, const std::string& dir) {
  return testing_support::Run(TONEPACK_PROGRAM, args, dir);
}
RunResult Compare(const std::vector<std::string>& args, const std::string& dir) {
  return testing_support::Run(COMPARE_PROGRAM, args, dir);
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

class VectorTest : public testing::TestWithParam<const char*> {};

// Each vector was worked out independently: the converter must write every
// byte and line of it, and compare must measure it exactly.
TEST_P(VectorTest, ConvertsByteForByte) {
  const std::string vector = TestData(std::string("vectors/") + GetParam());
  TempDir dir;
  for (const char* input : {"input.raw", "input.wav"}) {
    if (std::filesystem::exists(vector + "/" + input)) {
      std::filesystem::copy_file(vector + "/" + input, dir.File(input));
    }
  }
  const RunResult packed = Tonepack(Words(ReadFileText(vector + "/tonepack.args")), dir.path());
  EXPECT_EQ(packed.status, 0);
  EXPECT_EQ(packed.err, "");
  EXPECT_EQ(packed.out, ReadFileText(vector + "/tonepack.stdout"));
  EXPECT_EQ(ReadFileBytes(dir.File("expected.acm")), ReadFileBytes(vector + "/expected.acm"));
  const RunResult compared = Compare(Words(ReadFileText(vector + "/compare.args")), dir.path());
  EXPECT_EQ(compared.status, 0);
  EXPECT_EQ(compared.out, ReadFileText(vector + "/compare.stdout"));
}

INSTANTIATE_TEST_SUITE_P(Vectors, VectorTest,
                         testing::Values("default-raw16", "q0-wav", "q25-l5-s10-wav",
                                         "fo5-l3-wav8", "l0-s7-raw8", "fd12-l2-s1-stereo"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) c = std::isalnum(c) ? c : '_';
                           return name;
                         });

// A voice-like test signal: two drifting tones with a slow envelope.
std::vector<int16_t> Signal(int n) {
  std::vector<int16_t> s(n);
  for (int i = 0; i < n; ++i) {
    const double t = i / 22050.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
    s[i] = static_cast<int16_t>(envelope * (6000 * std::sin(2 * std::numbers::pi * 220 * t) +
                                            2500 * std::sin(2 * std::numbers::pi * 1375 * t + 1)));
  }
  return s;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  Outcome expected;
};

// Runs in a folder holding in.raw (8 samples), an empty file, taps files and
// a bad taps file; out.acm does not exist beforehand.
TEST(TonepackTest, FailuresAndTheirStatuses) {
  const std::vector<CliCase> cases = {
      {"usage", {"in.raw"}, {2, std::string(kBanner) + kTonepackUsage, ""}},
      {"range", {"in.raw", "out.acm", "-l", "16"},
       {2, std::string(kBanner) + "'levels' parameter (-l) should be between 0 and 15.\n", ""}},
      {"missing input", {"missing.raw", "out.acm"}, {1, kBanner, "Cannot open input file.\n"}},
      {"typed missing input", {"-16", "missing.raw", "out.acm"},
       {1, kBanner, "Error: No such file or directory: 'missing.raw'\nCannot open input file.\n"}},
      {"output in a missing folder", {"in.raw", "nowhere/out.acm"},
       {1, kBanner,
        "Error: No such file or directory: 'nowhere/out.acm'\nCannot open output file.\n"}},
      {"empty output name", {"in.raw", ""},
       {1, kBanner, "Error: No such file or directory: ''\nCannot open output file.\n"}},
      {"empty output name, -hq", {"in.raw", "", "-hq"},
       {1, kBanner, "Error: No such file or directory: ''\nCannot open output file.\n"}},
      {"output is the input", {"in.raw", "in.raw"},
       {1, kBanner,
        "Error: Input and output are the same file: 'in.raw'\nCannot open output file.\n"}},
#ifndef _WIN32  // links and /dev/full
      {"output is the input through a link", {"in.raw", "link.raw"},
       {1, kBanner,
        "Error: Input and output are the same file: 'link.raw'\nCannot open output file.\n"}},
#endif
      {"taps file missing", {"in.raw", "out.acm", "-fc", "missing.taps"},
       {1, kBanner,
        "Error: No such file or directory: 'missing.taps'\nError: Cannot create coder\n"}},
      {"taps file with a word", {"in.raw", "out.acm", "-fc", "bad.taps"},
       {1, kBanner, "Error: Bad tap count in file: 'bad.taps'\nError: Cannot create coder\n"}},
      {"taps file with a word, -hq", {"in.raw", "out.acm", "-fc", "bad.taps", "-hq"},
       {1, kBanner, "Error: Bad tap count in file: 'bad.taps'\nError: Cannot create coder\n"}},
      {"filter too long for 32 bits", {"in.raw", "out.acm", "-fd", "4294967299"},
       {1, kBanner, "Error: Cannot create coder\n"}},
#ifndef _WIN32
      {"unwritable output", {"in.raw", "/dev/full", "-q0"},
       {1, std::string(kBanner) + "Input type: RAW16\t8 samples\n##\n",
        "Error: No space left on device: '/dev/full'\nCannot write output file.\n"}},
#endif
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes input = Samples16({1, 2, 3, 4, 5, 6, 7, 8});
    dir.Write("in.raw", input);
    dir.Write("bad.taps", {'t', 'h', 'r', 'e', 'e', '\n'});
#ifndef _WIN32
    ASSERT_EQ(symlink("in.raw", dir.File("link.raw").c_str()), 0);
#endif
    const RunResult r = Tonepack(c.args, dir.path());
    EXPECT_EQ(r.status, c.expected.status);
    EXPECT_EQ(r.out, c.expected.out);
    EXPECT_EQ(r.err, c.expected.err);
    EXPECT_EQ(ReadFileBytes(dir.File("in.raw")), input);
    // A run that fails, even after the output was opened, leaves none.
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.acm")));
  }
}

TEST(TonepackTest, EmptyInputWritesTheHeaderAlone) {
  TempDir dir;
  dir.Write("empty.raw", {});
  const RunResult r = Tonepack({"-16", "empty.raw", "out.acm"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "Input type: RAW16\t0 samples\n"
                       "##\n"
                       "Output file size: 14\n"
                       "Compression rate:  0.000 bits per sample (  0.00% of original file)\n");
  EXPECT_EQ(ReadFileBytes(dir.File("out.acm")),
            (Bytes{0x97, 0x28, 0x03, 0x01, 0, 0, 0, 0, 2, 0, 0x22, 0x56, 0x07, 0x01}));
}

TEST(TonepackTest, HeaderIgnoresTheInputsChannelsAndRate) {
  TempDir dir;
  testing_support::WavFormat format;
  format.rate = 44100;
  dir.Write("mono.wav", MakeWav(format, Samples16(Signal(3000))));
  const RunResult r = Tonepack({"mono.wav", "out.acm", "-l", "5", "-s", "10"}, dir.path());
  EXPECT_EQ(r.status, 0);
  const Bytes acm = ReadFileBytes(dir.File("out.acm"));
  ASSERT_GE(acm.size(), 14u);
  EXPECT_EQ(Bytes(acm.begin(), acm.begin() + 14),
            (Bytes{0x97, 0x28, 0x03, 0x01, 0xB8, 0x0B, 0, 0, 2, 0, 0x22, 0x56, 0xA5, 0x00}));
  // Asked for, they go into the header and change nothing else.
  const RunResult set =
      Tonepack({"mono.wav", "set.acm", "-l", "5", "-s", "10", "-c", "1", "-r", "44100"}, dir.path());
  EXPECT_EQ(set.status, 0);
  Bytes withHeader = ReadFileBytes(dir.File("set.acm"));
  ASSERT_EQ(withHeader.size(), acm.size());
  EXPECT_EQ(Bytes(withHeader.begin() + 8, withHeader.begin() + 12), (Bytes{1, 0, 0x44, 0xAC}));
  EXPECT_TRUE(std::equal(acm.begin() + 14, acm.end(), withHeader.begin() + 14));
}

struct ClipCase {
  std::vector<int16_t> samples;
  const char* warning;
};

// With one tap of 10000 and one level, inputs 4 and -5 in the high band
// come out as 40000 and -50000.
TEST(TonepackTest, ClippedValuesAreCountedAndTheLargestReported) {
  const std::vector<ClipCase> cases = {
      {{0, 4, 0, -5, 0, 0, 0, 0},
       "Warning: 2 coefficients were truncated. Max. truncated value: -50000\n"},
      {{0, 4, 0, -4, 0, 0, 0, 0},
       "Warning: 2 coefficients were truncated. Max. truncated value: 40000\n"},
  };
  for (const ClipCase& c : cases) {
    TempDir dir;
    dir.Write("in.raw", Samples16(c.samples));
    dir.Write("one.taps", {'1', ' ', '1', '0', '0', '0', '0', '\n'});
    const RunResult r = Tonepack({"-16", "in.raw", "out.acm", "-fc", "one.taps", "-l", "1", "-q0"},
                                 dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string(c.warning) +
                         "Fade out your signal to fit into [-32768;+32767] interval.\n"),
              std::string::npos)
        << r.out;
  }
}

// Measures a conversion's decoded output against its source with compare.
struct RoundTrip {
  long size;
  double rms;
  long maxError;
};

RoundTrip Measure(const TempDir& dir, const std::vector<std::string>& args,
                  std::vector<std::string> source) {
  const RunResult packed = Tonepack(args, dir.path());
  EXPECT_EQ(packed.status, 0) << packed.err;
  source.insert(source.begin(), {"-acm", "out.acm"});
  const RunResult compared = Compare(source, dir.path());
  EXPECT_EQ(compared.status, 0) << compared.err;
  RoundTrip t{};
  std::sscanf(packed.out.c_str() + packed.out.find("Output file size:"), "Output file size: %ld",
              &t.size);
  std::sscanf(compared.out.c_str() + compared.out.find("Max. error:"), "Max. error: %ld",
              &t.maxError);
  std::sscanf(compared.out.c_str() + compared.out.find("Root mean square error:"),
              "Root mean square error: %lf", &t.rms);
  EXPECT_EQ(compared.out.find("different sizes"), std::string::npos);
  return t;
}

TEST(TonepackTest, RoundTripsStayCloseToTheSource) {
  TempDir dir;
  std::filesystem::copy_file(TestData("../../data/sample.wav"), dir.File("sample.wav"));
  const long raw = static_cast<long>(std::filesystem::file_size(dir.File("sample.wav"))) - 44;

  const RoundTrip lossless = Measure(dir, {"sample.wav", "out.acm", "-q0"}, {"sample.wav"});
  EXPECT_LT(lossless.rms, 40.0);
  const RoundTrip budget = Measure(dir, {"sample.wav", "out.acm"}, {"sample.wav"});
  EXPECT_GT(budget.size, raw * 45 / 100);
  EXPECT_LT(budget.size, raw * 53 / 100);
  EXPECT_LT(budget.size, lossless.size);
  EXPECT_LT(budget.rms, 60.0);
  // With no subbands the packed values are the samples themselves.
  const RoundTrip direct = Measure(dir, {"-16", "sample.wav", "out.acm", "-q0", "-l", "0"}, {"-16", "sample.wav"});
  EXPECT_EQ(direct.maxError, 0);
}

TEST(TonepackTest, ReencodesAnAcmFile) {
  TempDir dir;
  dir.Write("in.raw", Samples16(Signal(5000)));
  ASSERT_EQ(Tonepack({"-16", "in.raw", "first.acm", "-q0"}, dir.path()).status, 0);
  const RunResult r = Tonepack({"first.acm", "second.acm", "-q0"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Input type: ACM\t5000 samples\n"), std::string::npos);
  const RunResult c = Compare({"second.acm", "-16", "in.raw"}, dir.path());
  EXPECT_NE(c.out.find("second.acm\tACM\t5000 samples\n"), std::string::npos);
}

// Test signals for -hq: speech-like tones, a full-scale square wave and a
// loud tone that clips, the last two beyond what 7 levels keep in range.
std::vector<int16_t> Square(int n) {
  std::vector<int16_t> s(n);
  for (int i = 0; i < n; ++i) s[i] = (i / 50) % 2 == 0 ? 32767 : -32768;
  return s;
}

std::vector<int16_t> Clipping(int n) {
  std::vector<int16_t> s(n);
  uint32_t noise = 1;
  for (int i = 0; i < n; ++i) {
    noise = noise * 1664525 + 1013904223;
    const double v = 60000 * std::sin(2 * std::numbers::pi * 110 * i / 22050.0) +
                     8000 * std::sin(2 * std::numbers::pi * 1800 * i / 22050.0) +
                     static_cast<double>(noise >> 22) - 512;
    s[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return s;
}

struct HighQualitySignal {
  const char* name;
  std::vector<int16_t> samples;
  bool plainWraps;  // the plain path's decoded output shows the wrap
};

// Every -hq file is an ordinary ACM file that the project's reader decodes
// (compare reads it) to no larger an error than the plain path's, with no
// wrapped sample, and the report names the levels chosen.
TEST(TonepackTest, HighQualityIsNeverWorseAndNeverWraps) {
  const std::vector<HighQualitySignal> signals = {
      {"tones", Signal(6000), false},
      {"square", Square(6000), true},
      {"clipping", Clipping(6000), true}};
  for (const HighQualitySignal& signal : signals) {
    for (const std::vector<std::string>& budget :
         {std::vector<std::string>{"-q0"}, std::vector<std::string>{}}) {
      SCOPED_TRACE(testing::Message() << signal.name << (budget.empty() ? "" : " -q0"));
      TempDir dir;
      dir.Write("in.raw", Samples16(signal.samples));
      std::vector<std::string> args = {"-16", "in.raw", "out.acm"};
      args.insert(args.end(), budget.begin(), budget.end());
      const RoundTrip plain = Measure(dir, args, {"-16", "in.raw"});
      const size_t count = signal.samples.size();
      if (signal.plainWraps) {
        EXPECT_GT(testing_support::SynthesiseAcmFile(dir.File("out.acm")).WrappedSamples(count), 0);
      }
      args.push_back("-hq");
      const RoundTrip precise = Measure(dir, args, {"-16", "in.raw"});
      EXPECT_LE(precise.rms, plain.rms);
      const testing_support::Synthesised decoded =
          testing_support::SynthesiseAcmFile(dir.File("out.acm"));
      ASSERT_GE(decoded.values.size(), count);
      EXPECT_EQ(decoded.WrappedSamples(count), 0);
      // The search leaves nothing behind but the output.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                              std::filesystem::directory_iterator()),
                2);
      const RunResult r = Tonepack(args, dir.path());
      const size_t line = r.out.find("High quality: levels ");
      ASSERT_NE(line, std::string::npos) << r.out;
      int levels = -1;
      int length = -1;
      std::sscanf(r.out.c_str() + line, "High quality: levels %d, filter length %d", &levels,
                  &length);
      EXPECT_EQ(decoded.levels, levels);
      EXPECT_GE(levels, 4);
      EXPECT_LE(levels, 7);
      EXPECT_EQ(length, 17);
      EXPECT_EQ(r.out.find("Output file size:"), r.out.find('\n', line) + 1);
    }
  }
}

// What a reader decodes from an ACM file, against the source: the total
// squared error over the source's samples.
uint64_t SquaredError(const std::string& acmPath, const std::vector<int16_t>& source) {
  SoundFilePtr file(OpenSoundFile(acmPath.c_str(), SoundFileType::Acm));
  if (!file) {
    ADD_FAILURE() << "cannot read " << acmPath;
    return UINT64_MAX;
  }
  std::vector<int16_t> decoded(source.size());
  file->Read(decoded.data(), static_cast<int32_t>(decoded.size()));
  return testing_support::SquaredDifference(decoded, source);
}

// Without -l the search writes exactly the -l encoding, of 4 to 7 levels,
// that decodes closest to the input, the larger levels on a tie (silence
// ties them all), whichever tries it gives up part way.
TEST(TonepackTest, HighQualitySearchKeepsTheClosestEncoding) {
  std::vector<int16_t> lateTones(2000, 0);
  const std::vector<int16_t> sound = Signal(20000);
  lateTones.insert(lateTones.end(), sound.begin(), sound.end());
  const std::vector<HighQualitySignal> signals = {
      {"tones", lateTones, false},
      {"clipping", Clipping(30000), true},
      {"silence", std::vector<int16_t>(5000, 0), false}};
  for (const HighQualitySignal& signal : signals) {
    // With half length 520 the coder holds back more than a chunk of input
    // at 7 levels.
    for (const std::vector<std::string>& budget :
         {std::vector<std::string>{"-q0"}, std::vector<std::string>{},
          std::vector<std::string>{"-q", "25"}, std::vector<std::string>{"-fd", "520"}}) {
      SCOPED_TRACE(testing::Message() << signal.name << " " << testing::PrintToString(budget));
      TempDir dir;
      dir.Write("in.raw", Samples16(signal.samples));
      std::vector<std::string> args = {"-16", "in.raw", "out.acm", "-hq"};
      args.insert(args.end(), budget.begin(), budget.end());
      int closest = 0;
      uint64_t closestError = UINT64_MAX;
      Bytes closestBytes;
      for (int levels = 4; levels <= 7; ++levels) {
        std::vector<std::string> fixed = args;
        fixed.insert(fixed.end(), {"-l", std::to_string(levels)});
        ASSERT_EQ(Tonepack(fixed, dir.path()).status, 0);
        const uint64_t error = SquaredError(dir.File("out.acm"), signal.samples);
        if (error <= closestError) {
          closest = levels;
          closestError = error;
          closestBytes = ReadFileBytes(dir.File("out.acm"));
        }
      }
      if (signal.samples == std::vector<int16_t>(5000, 0)) {
        EXPECT_EQ(closest, 7);
      }
      const RunResult searched = Tonepack(args, dir.path());
      EXPECT_EQ(searched.status, 0) << searched.err;
      EXPECT_NE(searched.out.find("High quality: levels " + std::to_string(closest) + ","),
                std::string::npos)
          << searched.out;
      EXPECT_TRUE(ReadFileBytes(dir.File("out.acm")) == closestBytes);
    }
  }
}

struct HighQualityOptionCase {
  std::vector<std::string> args;
  const char* line;
};

TEST(TonepackTest, HighQualityTakesTheLevelsAndLengthGiven) {
  const std::vector<HighQualityOptionCase> cases = {
      {{"-hq", "-l", "3"}, "High quality: levels 3, filter length 17\n"},
      {{"-l", "0", "-HQ", "-q0"}, "High quality: levels 0, filter length 17\n"},
      {{"-hq", "-fd", "11", "-l", "7"}, "High quality: levels 7, filter length 11\n"},
      {{"-fo", "9", "-hq", "-l", "5", "-s", "1"}, "High quality: levels 5, filter length 9\n"},
  };
  for (const HighQualityOptionCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    dir.Write("in.raw", Samples16(Signal(3000)));
    std::vector<std::string> args = {"-16", "in.raw", "out.acm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Tonepack(args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::string("#\n") + c.line + "Output file size: "), std::string::npos)
        << r.out;
    const RunResult compared = Compare({"-acm", "out.acm", "-16", "in.raw"}, dir.path());
    EXPECT_NE(compared.out.find("out.acm\tACM\t3000 samples\n"), std::string::npos);
  }
}

// Lossless quantisation leaves only the bank's error: on speech-like tones
// about one step of the sample scale. (They begin in silence: a sound that
// starts at once is rebuilt badly over its first 2^(levels+1) samples
// whatever the encoder does, since the decoder starts from zeros.)
TEST(TonepackTest, HighQualityLosslessIsNearlyExact) {
  TempDir dir;
  std::vector<int16_t> tones(1000, 0);
  const std::vector<int16_t> sound = Signal(8000);
  tones.insert(tones.end(), sound.begin(), sound.end());
  dir.Write("in.raw", Samples16(tones));
  const RoundTrip plain = Measure(dir, {"-16", "in.raw", "out.acm", "-q0"}, {"-16", "in.raw"});
  // At the plain path's levels, for about its size (the bank's rounded values
  // run a little larger than the truncated ones).
  const RoundTrip precise =
      Measure(dir, {"-16", "in.raw", "out.acm", "-q0", "-hq", "-l", "7"}, {"-16", "in.raw"});
  EXPECT_LT(precise.rms, 1.3);
  EXPECT_GT(plain.rms, 3 * precise.rms);
  EXPECT_LT(precise.size, plain.size * 106 / 100);
  // The levels search takes 7 unless another decodes closer still.
  const RoundTrip chosen =
      Measure(dir, {"-16", "in.raw", "out.acm", "-q0", "-hq"}, {"-16", "in.raw"});
  EXPECT_LE(chosen.rms, precise.rms);
}

}  // namespace

namespace {

// The levels search works in files of its own beside the output: it leaves
// none behind and never writes through a name that was there before.
TEST(TonepackTest, HighQualitySearchFilesAreItsOwn) {
#ifdef _WIN32
  GTEST_SKIP() << "the names are planted as symbolic links";
#else
  TempDir dir;
  dir.Write("in.raw", Samples16(Signal(3000)));
  const Bytes victim = {'k', 'e', 'e', 'p'};
  dir.Write("victim", victim);
  for (const char* planted : {"out.acm.hq-try", "out.acm.hq-best"}) {
    ASSERT_EQ(symlink("victim", dir.File(planted).c_str()), 0);
  }
  const RunResult r = Tonepack({"-16", "in.raw", "out.acm", "-hq"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir.File("victim")), victim);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in.raw", "out.acm", "out.acm.hq-best",
                                             "out.acm.hq-try", "victim"}));
#endif
}

}  // namespace

namespace {

// Noise with a tone in it, from a fixed seed.
std::vector<int16_t> Noise(int n) {
  std::vector<int16_t> s(n);
  uint32_t state = 7;
  for (int i = 0; i < n; ++i) {
    state = state * 1664525 + 1013904223;
    const double v = 9000.0 * std::sin(i * 0.013) + static_cast<double>(state >> 18) - 8192;
    s[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return s;
}

// Every thread count gives the file and every line of one thread: the plain
// encoder in stretches, -hq with its tries side by side.
TEST(TonepackTest, ThreadsGiveTheBytesAndLinesOfOneThread) {
  // Inputs of several stretches at the shapes below, short ones that stay
  // on one thread, and exactly one block.
  struct Input {
    const char* name;
    std::vector<int16_t> samples;
  };
  std::vector<int16_t> tonesAfterSilence(150000, 0);
  const std::vector<int16_t> tones = Signal(450000);
  tonesAfterSilence.insert(tonesAfterSilence.end(), tones.begin(), tones.end());
  const std::vector<Input> inputs = {
      {"tones after silence", tonesAfterSilence},
      {"noise", Noise(700001)},
      {"clipping", Clipping(600000)},
      {"square", Square(400000)},
      {"silence", std::vector<int16_t>(300000, 0)},
      {"one block", Noise(2048)},
      {"shorter than a block", Noise(100)},
  };
  const std::vector<std::vector<std::string>> settings = {
      {},
      {"-q0"},
      {"-q", "25"},
      {"-l", "0"},
      {"-l", "1", "-s", "1"},
      {"-l", "12"},
      {"-l", "3", "-s", "4095"},
      {"-l", "10", "-fo", "70", "-q", "50"},
      {"-hq", "-q", "25"},
      {"-hq", "-l", "5"},
  };
  for (const Input& input : inputs) {
    TempDir dir;
    dir.Write("in.raw", Samples16(input.samples));
    for (const std::vector<std::string>& options : settings) {
      const bool quality = options.size() > 0 && options[0] == "-hq";
      // The -hq search is long; it runs on the inputs that matter to it.
      if (quality && input.samples.size() > 400000) continue;
      SCOPED_TRACE(testing::Message() << input.name << " " << testing::PrintToString(options));
      std::vector<std::string> args = {"-16", "in.raw", "one.acm", "-j", "1"};
      args.insert(args.end(), options.begin(), options.end());
      const RunResult one = Tonepack(args, dir.path());
      ASSERT_EQ(one.status, 0) << one.err;
      const Bytes expected = ReadFileBytes(dir.File("one.acm"));
      for (const char* threads : {"2", "3", "16"}) {
        args[2] = "many.acm";
        args[4] = threads;
        const RunResult many = Tonepack(args, dir.path());
        EXPECT_EQ(many.status, 0) << threads << ": " << many.err;
        EXPECT_EQ(many.out, one.out) << threads;
        EXPECT_EQ(many.err, one.err) << threads;
        EXPECT_TRUE(ReadFileBytes(dir.File("many.acm")) == expected) << threads;
      }
    }
  }
}

}  // namespace

namespace {

// The signals the digests were made from, in integer arithmetic alone, so
// that every machine makes the same samples.
std::vector<int16_t> LcgNoise(int n, uint32_t seed, int shift, int offset) {
  std::vector<int16_t> s(static_cast<size_t>(n));
  uint32_t state = seed;
  for (int16_t& v : s) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(state >> shift) - offset);
  }
  return s;
}

std::vector<int16_t> Triangle(int n, int period, int amplitude) {
  std::vector<int16_t> s(static_cast<size_t>(n));
  const int half = period / 2;
  const int step = 2 * amplitude / half;
  for (int i = 0; i < n; ++i) {
    const int t = i % period;
    s[static_cast<size_t>(i)] =
        static_cast<int16_t>(t < half ? -amplitude + t * step : amplitude - (t - half) * step);
  }
  return s;
}

std::vector<int16_t> DigestSignal(const std::string& name) {
  if (name == "noise") return LcgNoise(700001, 7, 17, 16384);
  if (name == "square") {
    std::vector<int16_t> s(300000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (i / 50) % 2 ? 32767 : -32768;
    return s;
  }
  if (name == "ramp") return Triangle(500000, 400, 30000);
  if (name == "silence") return std::vector<int16_t>(200000, 0);
  if (name == "short") return LcgNoise(100, 7, 17, 16384);
  if (name == "oneblock") return LcgNoise(2048, 7, 17, 16384);
  if (name == "clipping") {
    std::vector<int16_t> s = Triangle(400000, 64, 32736);
    const std::vector<int16_t> noise = LcgNoise(400000, 11, 22, 512);
    for (size_t i = 0; i < s.size(); ++i) {
      s[i] = static_cast<int16_t>(std::clamp(s[i] + noise[i], -32768, 32767));
    }
    return s;
  }
  return {};
}

uint64_t Fnv1a(const Bytes& bytes) {
  uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3u;
  return h;
}

// One thread and several write the files that tonepack wrote before it had
// threads, whose digests are kept as test data.
TEST(TonepackTest, EveryThreadCountWritesTheBytesOfBefore) {
  std::istringstream table(ReadFileText(TestData("digests/tonepack.tsv")));
  std::string line;
  std::string current;
  TempDir dir;
  int checked = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab1 = line.find('\t');
    const size_t tab2 = line.find('\t', tab1 + 1);
    ASSERT_NE(tab2, std::string::npos) << line;
    const std::string signal = line.substr(0, tab1);
    const std::string options = line.substr(tab1 + 1, tab2 - tab1 - 1);
    const uint64_t digest = std::stoull(line.substr(tab2 + 1), nullptr, 16);
    if (signal != current) {
      const std::vector<int16_t> samples = DigestSignal(signal);
      ASSERT_FALSE(samples.empty()) << signal;
      dir.Write("in.raw", Samples16(samples));
      current = signal;
    }
    for (const char* threads : {"1", "5"}) {
      SCOPED_TRACE(testing::Message() << signal << " '" << options << "' -j " << threads);
      std::vector<std::string> args = {"-16", "in.raw", "out.acm", "-j", threads};
      for (const std::string& word : Words(options)) args.push_back(word);
      const RunResult r = Tonepack(args, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Fnv1a(ReadFileBytes(dir.File("out.acm"))), digest);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace

namespace {

// Under a budget -hq plans the whole file: it lands at most at the budget
// and, at the levels given, within 1% below it where the signal could fill
// it (a loud loop loses a little more: the guard lowers values after the
// plan); every file decodes without a wrapped sample, and a silent block
// takes the largest step.
TEST(TonepackTest, HighQualityBudgetCoversTheWholeFile) {
  std::vector<int16_t> pauses;  // bursts of tones between silences, as speech
  for (int burst = 0; burst < 6; ++burst) {
    pauses.insert(pauses.end(), 3000, 0);
    const std::vector<int16_t> tones = Signal(6000);
    const std::vector<int16_t> hiss = LcgNoise(6000, 5 + burst, 20, 2048);
    for (size_t i = 0; i < tones.size(); ++i) pauses.push_back(static_cast<int16_t>(tones[i] / (burst + 1) + hiss[i]));
  }
  std::vector<int16_t> noisyTones = Signal(40000);
  const std::vector<int16_t> noise = LcgNoise(40000, 3, 22, 512);
  for (size_t i = 0; i < noisyTones.size(); ++i) {
    noisyTones[i] = static_cast<int16_t>(std::clamp(noisyTones[i] + noise[i], -32768, 32767));
  }
  std::vector<int16_t> clipping = Triangle(30000, 64, 32736);
  const struct {
    const char* name;
    std::vector<int16_t> samples;
    bool fills;  // enough blocks to land within 1% of a budget it can fill
  } signals[] = {
      {"speech with pauses", pauses, true},
      {"tones with noise", noisyTones, true},
      {"clipping loop", clipping, false},
      {"silence", std::vector<int16_t>(9000, 0), false},
      {"shorter than a block", LcgNoise(100, 7, 17, 16384), false},
  };
  TempDir dir;
  for (const auto& signal : signals) {
    dir.Write("in.raw", Samples16(signal.samples));
    const double raw = 2.0 * static_cast<double>(signal.samples.size());
    for (const char* levels : {"5", ""}) {
      std::vector<std::string> base = {"-16", "in.raw", "out.acm", "-hq"};
      if (*levels != '\0') base.insert(base.end(), {"-l", levels});
      std::vector<std::string> lossless = base;
      lossless.push_back("-q0");
      ASSERT_EQ(Tonepack(lossless, dir.path()).status, 0);
      const double losslessSize = static_cast<double>(ReadFileBytes(dir.File("out.acm")).size());
      for (const char* percents : {"10", "25", "50", "75"}) {
        SCOPED_TRACE(testing::Message() << signal.name << " -l '" << levels << "' -q " << percents);
        std::vector<std::string> args = base;
        args.insert(args.end(), {"-q", percents});
        const RunResult r = Tonepack(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes file = ReadFileBytes(dir.File("out.acm"));
        const double target = std::floor(raw * std::atof(percents) / 100.0);
        EXPECT_LE(static_cast<double>(file.size()), std::max(target, 14.0 + 3.0));
        if (signal.fills && *levels != '\0' && losslessSize > target) {
          EXPECT_GE(static_cast<double>(file.size()), 0.99 * target);
        }
        EXPECT_NE(r.out.find("Output file size: " + std::to_string(file.size()) + "\n"),
                  std::string::npos);
        EXPECT_EQ(testing_support::SynthesiseAcmFile(dir.File("out.acm"))
                      .WrappedSamples(static_cast<int64_t>(signal.samples.size())),
                  0);
        if (signal.samples == std::vector<int16_t>(9000, 0)) {
          // The first block's step: bits 4 to 19 of the stream, low bit first.
          ASSERT_GE(file.size(), 17u);
          const int step = (file[14] >> 4 | file[15] << 4 | file[16] << 12) & 0xFFFF;
          EXPECT_EQ(step, 65535);
        }
      }
    }
  }
}

}  // namespace
