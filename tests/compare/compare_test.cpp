/*
 * Runs the built comparator as a child process on small sound files and checks its exit status,
 * standard output and, in most tests, standard error. A test writes its inputs into a temporary
 * directory, which is also the child's working directory, so the names given on the command line
 * are the ones the output repeats. Status 0 stands for a finished comparison, 1 for an input that
 * cannot be opened, and 2 for a refused command line. The expected text is compared byte for byte
 * in most places, so a change in the program's wording or number format has to be made here too.
 */
#include "compare/comparator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/acm_support.h"
#ifndef _WIN32
#include "tests/support/process.h"
#endif
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using testing_support::Bytes;
using testing_support::MakeWav;
using testing_support::Samples16;
using testing_support::TempDir;

// Failing runs are expected to print this on standard output as well, with their error text going
// to standard error.
const char kBanner[] = "Sound signal comparator v1.0 beta\n";
// Expected on standard output right after the banner, with standard error empty and status 2. The
// spelling is part of the exact comparison.
const char kUsage[] =
    "Usage: COMPARE [-file_type1] file_name1 [-file_type2] file_name2\n"
    "   Compare trys to open a file as WAV, then as ACM, and finally as RAW16.\n"
    "   Use file_type parameter(s) to specify file(s) format explicitly:\n"
    "     -8     8-bit raw PCM sound\n"
    "     -16   16-bit raw PCM file\n"
    "     -ACM  ACM file\n"
    "     -WAV  WAV file.\n";

// Running inside dir lets tests pass bare names such as "a.raw", so the expected output does not
// depend on where the temporary directory lies.
testing_support::RunResult Compare(const std::vector<std::string>& args, const std::string& dir) {
  return testing_support::Run(COMPARE_PROGRAM, args, dir);
}

std::vector<int16_t> Repeat(int16_t value, int n) { return std::vector<int16_t>(n, value); }

// The two file lines are left out of expected because the test builds them from the sizes of first
// and second.
struct ResultCase {
  const char* name;
  std::vector<int16_t> first;
  std::vector<int16_t> second;
  std::string expected;  // everything after the two file lines
};

class CompareResultTest : public testing::TestWithParam<ResultCase> {};

// The first file has no switch and must be detected as RAW16, while the second is forced with
// "-16", so both ways of reaching the raw reader are covered. An empty file goes the same way and
// counts 0 samples.
TEST_P(CompareResultTest, PrintsExactResults) {
  const ResultCase& c = GetParam();
  TempDir dir;
  dir.Write("a.raw", Samples16(c.first));
  dir.Write("b.raw", Samples16(c.second));
  const auto r = Compare({"a.raw", "-16", "b.raw"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(kBanner) + "a.raw\tRAW16\t" + std::to_string(c.first.size()) +
                       " samples\nb.raw\tRAW16\t" + std::to_string(c.second.size()) +
                       " samples\n" + c.expected);
}

// Expected only where the sample counts differ: two empty files do not print it.
const char kGap[] = "The files are of different sizes. The gap is filled with zero.\n";

// In Extremes the first pair differs by 32767 + 32768 = 65535, whose square is 4294836225, too big
// for a signed 32-bit integer. Halved over the two samples it is 2147418112.5, printed as
// 2.14742e+09, with the root 46340.243. In LongerThanOneChunk the root of 4.904 is 2.214497,
// printed as 2.214. The mean is taken over the longer file's length.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CompareResultTest,
    testing::Values(
        ResultCase{"TenAgainstEmpty", Repeat(100, 10), {},
                   std::string("Comparing...\n") + kGap +
                       "Max. abs. value in the 1st file: 100\n"
                       "Max. abs. value in the 2nd file: 0\n"
                       "Max. error: 100\n"
                       "Mean square error: 10000\n"
                       "Root mean square error:    100.000\n"},
        // 4096 pairs differ by 2, then 904 samples of 3 meet the zeros:
        // (4096 * 4 + 904 * 9) / 5000 = 4.904.
        ResultCase{"LongerThanOneChunk", Repeat(3, 5000), Repeat(1, 4096),
                   std::string("Comparing...\n") + kGap +
                       "Max. abs. value in the 1st file: 3\n"
                       "Max. abs. value in the 2nd file: 1\n"
                       "Max. error: 3\n"
                       "Mean square error: 4.904\n"
                       "Root mean square error:      2.214\n"},
        ResultCase{"Extremes", {-32768, 0}, {32767, 0},
                   "Comparing...\n"
                   "Max. abs. value in the 1st file: 32768\n"
                   "Max. abs. value in the 2nd file: 32767\n"
                   "Max. error: 65535\n"
                   "Mean square error: 2.14742e+09\n"
                   "Root mean square error:  46340.243\n"},
        ResultCase{"BothEmpty", {}, {},
                   "Comparing...\n"
                   "Max. abs. value in the 1st file: 0\n"
                   "Max. abs. value in the 2nd file: 0\n"
                   "Max. error: 0\n"
                   "Mean square error: 0\n"
                   "Root mean square error:      0.000\n"}),
    [](const testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

TEST(CompareTest, FileAgainstItself) {
  TempDir dir;
  std::vector<int16_t> samples;
  // The remainder runs from 0 to 20000, so samples stay within -10000..10000. At i = 0 it is 0,
  // which gives -10000 and fixes the expected maximum of 10000. The largest product, 8999 * 7919,
  // still fits in an int.
  for (int i = 0; i < 9000; ++i) samples.push_back(static_cast<int16_t>((i * 7919) % 20001 - 10000));
  dir.Write("s.wav", MakeWav({}, Samples16(samples)));
  const auto r = Compare({"s.wav", "s.wav"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "s.wav\tWAV\t9000 samples\n"
                       "s.wav\tWAV\t9000 samples\n"
                       "Comparing...\n"
                       "Max. abs. value in the 1st file: 10000\n"
                       "Max. abs. value in the 2nd file: 10000\n"
                       "Max. error: 0\n"
                       "Mean square error: 0\n"
                       "Root mean square error:      0.000\n");
}

TEST(CompareTest, SwitchesIgnoreCaseAndSetTypes) {
  TempDir dir;
  dir.Write("s.wav", MakeWav({}, Samples16({256, -256})));
  // These match the WAV samples once widened: 0x81 is one above the middle value 0x80 and becomes
  // 1 * 256 = 256, and 0x7F is one below and becomes -256. The maximum error of 0 depends on this
  // scaling.
  dir.Write("s.raw", Bytes{0x81, 0x7F});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-WAV", "s.wav", "-8", "s.raw"}, {"-Wav", "s.wav", "-8", "s.raw"}}) {
    const auto r = Compare(args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kBanner) +
                         "s.wav\tWAV\t2 samples\n"
                         "s.raw\tRAW8\t2 samples\n"
                         "Comparing...\n"
                         "Max. abs. value in the 1st file: 256\n"
                         "Max. abs. value in the 2nd file: 256\n"
                         "Max. error: 0\n"
                         "Mean square error: 0\n"
                         "Root mean square error:      0.000\n");
  }
  // "-16" forces raw reading of a WAV file, header and all.
  const auto raw = Compare({"-16", "s.wav", "s.wav"}, dir.path());
  // The file is 48 bytes, a 44-byte header and two 16-bit samples, so raw reading finds 48 / 2 =
  // 24 samples. The second name has no switch of its own and is still detected as WAV, which shows
  // that a switch covers just the file after it.
  EXPECT_EQ(raw.status, 0);
  EXPECT_NE(raw.out.find("s.wav\tRAW16\t24 samples\ns.wav\tWAV\t2 samples\n"), std::string::npos);
}

TEST(CompareTest, MalformedCommandLinesPrintUsage) {
  TempDir dir;
  // The file exists, so the cases naming it fail for their arguments and not for a missing input,
  // which would give status 1.
  dir.Write("a", Bytes(4, 0));
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a"}, {"-wav"}, {"-wav", "a"}, {"-x", "a", "a"}, {"a", "-x", "a"}, {"a", "-16"},
      {"-acm", "-8"},
  };
  // The cases cover too few names, unknown switches before either file, and a switch with no file
  // name after it.
  for (const auto& args : cases) {
    const auto r = Compare(args, dir.path());
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.out, std::string(kBanner) + kUsage) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
}

// An ACM header whose blocks cannot be held in memory ends the open with
// the reason, typed or detected, instead of detection going on to read the
// file as raw data.
TEST(CompareTest, AnAcmFileTooLargeToDecodeIsNotReadAsRawData) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test body, so nothing below it runs.
  GTEST_SKIP() << "the limit is set through a POSIX shell's ulimit";
#elif defined(TONEPACK_TEST_EMULATED)
  GTEST_SKIP() << "an emulator needs more address space than the limit leaves";
#endif
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address space limit keeps AddressSanitizer itself from starting";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // This check sits in an #if of its own because a compiler without __has_feature could not parse
  // the call, even behind a defined() test on the same line.
  GTEST_SKIP() << "an address space limit keeps AddressSanitizer itself from starting";
#endif
#endif
  // 2^15 columns times 4095 rows is 134184960 values, or 536739840 bytes at four bytes each. The
  // limit of 100000 kilobytes set below is far under that, while the file itself stays tiny.
  TempDir dir;
  // 15 levels of 4095 rows: a block of half a gigabyte.
  dir.Write("big.acm", testing_support::AcmFileBytes(1000, 15, 4095, Bytes(64, 0)));
  dir.Write("a", Bytes(4, 0));
  // The empty string leaves the type to detection. It is pasted into the shell command without
  // quotes, so it vanishes instead of becoming an empty argument.
  for (const char* type : {"", "-acm"}) {
    SCOPED_TRACE(type);
    // exec replaces the shell with the comparator, so the limit applies to it and the status
    // checked is its own. The quotes keep a program path with spaces in one piece.
    const std::string command = std::string("ulimit -v 100000; exec '") + COMPARE_PROGRAM + "' " +
                                type + " big.acm a";
    const auto r = testing_support::Run("/bin/sh", {"-c", command}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "Error: Cannot allocate memory\nCannot open input file.\n");
  }
}

// The same unknown switch placed before the second file would be a usage error; once two files are
// named, it no longer matters.
TEST(CompareTest, ArgumentsAfterTheSecondFileAreIgnored) {
  TempDir dir;
  dir.Write("a", Bytes(4, 0));
  const auto r = Compare({"a", "a", "-bogus", "more"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Max. error: 0\n"), std::string::npos);
}

TEST(CompareTest, UnopenableFilesFailWithStatusOne) {
  TempDir dir;
  dir.Write("a", Bytes(4, 0));
  // With no type given, a missing file yields just the general message. With an explicit type, as
  // in the second run, the system's reason and the file name come first.
  const auto first = Compare({"missing", "a"}, dir.path());
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, kBanner);
  EXPECT_EQ(first.err, "Cannot open input file.\n");
  const auto second = Compare({"a", "-16", "missing"}, dir.path());
  EXPECT_EQ(second.status, 1);
  // The first file could be opened here, yet its line is not printed: the file lines appear only
  // when both inputs are open.
  EXPECT_EQ(second.out, kBanner);
  EXPECT_EQ(second.err, "Error: No such file or directory: 'missing'\nCannot open input file.\n");
}

// A stream that gives its data once cannot be both files: the second would
// read the drained stream and the figures would mean nothing.
TEST(CompareTest, OneStreamAsBothFilesIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "the children's pipes are POSIX ones";
#else
  TempDir dir;
  dir.Write("a.raw", Samples16({1, 2, 3}));
  const std::string refused = "Error: Both files are one stream, which can be read only once: ";
  // named is the quoted name that ends the message, which is that of the second file.
  struct Case {
    std::vector<std::string> args;
    testing_support::InputKind input;
    std::string named;
  };
  // A regular file on standard input is refused just like a pipe. The last case spells the stream
  // in two ways, so comparing the names as text would not be enough to catch it.
  const Case cases[] = {
      {{"-", "-"}, testing_support::InputKind::kFile, "'-'"},
      {{"-", "-"}, testing_support::InputKind::kPipe, "'-'"},
      {{"-16", "-", "/dev/stdin"}, testing_support::InputKind::kPipe, "'/dev/stdin'"},
  };
  for (const Case& c : cases) {
    testing_support::Launch launch;
    launch.program = COMPARE_PROGRAM;
    launch.args = c.args;
    launch.workDir = dir.path();
    launch.input = c.input;
    launch.inputPath = dir.File("a.raw");
    launch.inputBytes = Samples16({1, 2, 3});
    const testing_support::Ending end = testing_support::RunChild(launch);
    EXPECT_TRUE(end.exited);
    // The status is the one for usage errors, but the reason goes to standard error and the usage
    // text is not printed.
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(end.out, kBanner);
    EXPECT_EQ(end.err, refused + c.named + "\n");
  }
  // Standard input beside a file is still read.
  testing_support::Launch beside;
  beside.program = COMPARE_PROGRAM;
  beside.args = {"-16", "-", "-16", "a.raw"};
  beside.workDir = dir.path();
  beside.input = testing_support::InputKind::kPipe;
  // The pipe carries the same samples as a.raw. If its data were lost, the samples 1, 2, 3 would
  // meet zeros and the maximum error would be 3 instead of 0.
  beside.inputBytes = Samples16({1, 2, 3});
  const testing_support::Ending end = testing_support::RunChild(beside);
  EXPECT_EQ(end.status, 0);
  EXPECT_NE(end.out.find("Max. error: 0\n"), std::string::npos);
#endif
}

}  // namespace
