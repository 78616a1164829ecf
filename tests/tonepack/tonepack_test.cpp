// End-to-end runs of the built tonepack (and compare on what it wrote).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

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
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    s[i] = static_cast<int16_t>(envelope * (6000 * std::sin(2 * M_PI * 220 * t) +
                                            2500 * std::sin(2 * M_PI * 1375 * t + 1)));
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

const char kUsage[] =
    "Usage: tonepack [-snd_type] snd_file_name acm_file_name [-q0 | -q percents]\n"
    "   snd_type can be used to specify the sound file format:\n"
    "     -8     8-bit raw PCM sound\n"
    "     -16   16-bit raw PCM file\n"
    "     -ACM  ACM file\n"
    "     -WAV  WAV file\n"
    "Options:\n"
    "   -q percents    limits the output file length by this percent of input\n"
    "                  length, sould be between 1 and 100 (default is 50%).\n"
    "   -q0            unconstrained output file length.\n";

// Runs in a folder holding in.raw (8 samples), an empty file, taps files and
// a bad taps file; out.acm does not exist beforehand.
TEST(TonepackTest, FailuresAndTheirStatuses) {
  const std::vector<CliCase> cases = {
      {"usage", {"in.raw"}, {2, std::string(kBanner) + kUsage, ""}},
      {"range", {"in.raw", "out.acm", "-l", "16"},
       {2, std::string(kBanner) + "'levels' parameter (-l) should be between 0 and 15.\n", ""}},
      {"missing input", {"missing.raw", "out.acm"}, {1, kBanner, "Cannot open input file.\n"}},
      {"typed missing input", {"-16", "missing.raw", "out.acm"},
       {1, kBanner, "Error: No such file or directory: 'missing.raw'\nCannot open input file.\n"}},
      {"output in a missing folder", {"in.raw", "nowhere/out.acm"},
       {1, kBanner,
        "Error: No such file or directory: 'nowhere/out.acm'\nCannot open output file.\n"}},
      {"output is the input", {"in.raw", "in.raw"},
       {1, kBanner,
        "Error: Input and output are the same file: 'in.raw'\nCannot open output file.\n"}},
      {"output is the input through a link", {"in.raw", "link.raw"},
       {1, kBanner,
        "Error: Input and output are the same file: 'link.raw'\nCannot open output file.\n"}},
      {"taps file missing", {"in.raw", "out.acm", "-fc", "missing.taps"},
       {1, kBanner,
        "Error: No such file or directory: 'missing.taps'\nError: Cannot create coder\n"}},
      {"taps file with a word", {"in.raw", "out.acm", "-fc", "bad.taps"},
       {1, kBanner, "Error: Bad tap count in file: 'bad.taps'\nError: Cannot create coder\n"}},
      {"filter too long for 32 bits", {"in.raw", "out.acm", "-fd", "4294967299"},
       {1, kBanner, "Error: Cannot create coder\n"}},
      {"unwritable output", {"in.raw", "/dev/full", "-q0"},
       {1, std::string(kBanner) + "Input type: RAW16\t8 samples\n##\n",
        "Error: No space left on device: '/dev/full'\nCannot write output file.\n"}},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes input = Samples16({1, 2, 3, 4, 5, 6, 7, 8});
    dir.Write("in.raw", input);
    dir.Write("bad.taps", {'t', 'h', 'r', 'e', 'e', '\n'});
    ASSERT_EQ(symlink("in.raw", dir.File("link.raw").c_str()), 0);
    const RunResult r = Tonepack(c.args, dir.path());
    EXPECT_EQ(r.status, c.expected.status);
    EXPECT_EQ(r.out, c.expected.out);
    EXPECT_EQ(r.err, c.expected.err);
    EXPECT_EQ(ReadFileBytes(dir.File("in.raw")), input);
    // A coder that cannot be made leaves an empty output file.
    if (c.args.size() > 2 && (c.args[2] == "-fc" || c.args[2] == "-fd")) {
      EXPECT_EQ(ReadFileBytes(dir.File("out.acm")).size(), 0u);
    }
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

}  // namespace
