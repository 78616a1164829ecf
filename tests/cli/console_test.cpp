// --help, --version, -quiet and the progress line of the three programs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using testing_support::Bytes;
using testing_support::ReadFileBytes;
using testing_support::RunResult;
using testing_support::Samples16;
using testing_support::TempDir;

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

struct InfoCase {
  const char* program;
  std::vector<std::string> args;
  const char* firstLine;
};

// Either request is honoured wherever it stands, before anything else on the
// line is looked at: a bad option or a missing file beside it changes nothing.
TEST(ConsoleTest, HelpAndVersionAnywhere) {
  const std::vector<InfoCase> cases = {
      {TONEPACK_PROGRAM, {"--help"},
       "Usage: tonepack [-snd_type] snd_file_name acm_file_name [options]"},
      {TONEPACK_PROGRAM, {"in.wav", "out.acm", "-bogus", "--help"},
       "Usage: tonepack [-snd_type] snd_file_name acm_file_name [options]"},
      {TONEPACK_PROGRAM, {"-x", "--version", "--help"}, "tonepack v1.0 beta (tonepack 1.0)"},
      {TONEUNPACK_PROGRAM, {"--help", "-c", "0"},
       "Usage: toneunpack [-snd_type] snd_file_name wav_file_name [-c channels] [-r rate]"},
      {TONEUNPACK_PROGRAM, {"missing.acm", "--version"}, "toneunpack v1.0 beta (tonepack 1.0)"},
      {COMPARE_PROGRAM, {"-wav", "--help"},
       "Usage: compare [-file_type1] file_name1 [-file_type2] file_name2"},
      {COMPARE_PROGRAM, {"a", "b", "--version"}, "compare v1.0 beta (tonepack 1.0)"},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.program << " " << testing::PrintToString(c.args));
    TempDir dir;
    const RunResult r = testing_support::Run(c.program, c.args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(FirstLine(r.out), c.firstLine);
    EXPECT_EQ(r.err, "");
  }
}

// An empty name is no file, for either side of any of the programs: the run
// fails as for a file that is not there, and makes nothing in the folder it
// runs in (where a hidden name made from the empty one would lie).
TEST(ConsoleTest, AnEmptyNameIsNoFile) {
  const char kNoOutput[] = "Error: No such file or directory: ''\nCannot open output file.\n";
  const char kNoInput[] = "Error: No such file or directory: ''\nCannot open input file.\n";
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {TONEPACK_PROGRAM, {"in.raw", ""}, kNoOutput},
      {TONEPACK_PROGRAM, {"-16", "", "out.acm"}, kNoInput},
      {TONEUNPACK_PROGRAM, {"in.raw", ""}, kNoOutput},
      {TONEUNPACK_PROGRAM, {"-16", "", "out.wav"}, kNoInput},
      {COMPARE_PROGRAM, {"in.raw", ""}, "Cannot open input file.\n"},
      {COMPARE_PROGRAM, {"-16", "in.raw", "-16", ""}, kNoInput},
      {COMPARE_PROGRAM, {"-16", "", "in.raw"}, kNoInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.program << " " << testing::PrintToString(c.args));
    TempDir dir;
    dir.Write("in.raw", Samples16({1, 2, 3, 4}));
    const RunResult r = testing_support::Run(c.program, c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Input type"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"in.raw"});
  }
}

// The help lists every option (each at the start of its line) with its
// range.
TEST(ConsoleTest, HelpListsEveryOption) {
  const struct {
    const char* program;
    std::vector<std::string> options;
    std::vector<std::string> ranges;
  } programs[] = {
      {TONEPACK_PROGRAM,
       {"-8 ", "-16 ", "-wav ", "-acm ", "-l N", "-s N", "-q P", "-q0 ", "-fd [N]", "-fo [N]",
        "-fc FILE", "-hq ", "-c N", "-r N", "-quiet ", "--help", "--version"},
       {"0 to 15 (default 7", "1 to 4095 (default 16)", "(default 50)", "3 or more",
        "1 to 65535 (default 2)", "1 to 65535 (default 22050)"}},
      {TONEUNPACK_PROGRAM, {"-c N", "-r N", "-quiet ", "--help", "--version"},
       {"1 to 32767 (default: the input's", "(default: the input's, 22050"}},
      {COMPARE_PROGRAM, {"-8 ", "-16 ", "-wav ", "-acm ", "--help", "--version"}, {}},
  };
  for (const auto& p : programs) {
    const RunResult r = testing_support::Run(p.program, {"--help"});
    for (const std::string& option : p.options) {
      EXPECT_NE(r.out.find("\n  " + option), std::string::npos) << p.program << ": " << option;
    }
    for (const std::string& range : p.ranges) {
      EXPECT_NE(r.out.find(range), std::string::npos) << p.program << ": " << range;
    }
    EXPECT_NE(r.out.find("\nExample:\n  "), std::string::npos) << p.program;
  }
}

// -quiet, wherever it stands, leaves standard output empty and the output
// file as a plain run writes it; errors still reach standard error.
TEST(ConsoleTest, QuietPrintsNothing) {
  TempDir dir;
  std::vector<int16_t> samples(5000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(9000 * std::sin(i * 0.02));
  dir.Write("in.raw", Samples16(samples));
  ASSERT_EQ(testing_support::Run(TONEPACK_PROGRAM, {"-16", "in.raw", "plain.acm"}, dir.path()).status, 0);
  const RunResult packed =
      testing_support::Run(TONEPACK_PROGRAM, {"-QUIET", "-16", "in.raw", "quiet.acm"}, dir.path());
  EXPECT_EQ(packed.status, 0);
  EXPECT_EQ(packed.out, "");
  EXPECT_EQ(packed.err, "");
  EXPECT_EQ(ReadFileBytes(dir.File("quiet.acm")), ReadFileBytes(dir.File("plain.acm")));
  const RunResult unpacked =
      testing_support::Run(TONEUNPACK_PROGRAM, {"quiet.acm", "out.wav", "-quiet"}, dir.path());
  EXPECT_EQ(unpacked.status, 0);
  EXPECT_EQ(unpacked.out, "");
  EXPECT_EQ(ReadFileBytes(dir.File("out.wav")).size(), 44u + 2 * samples.size());
  // Standard output closed: nothing is written there, so nothing fails.
  for (const auto& [program, args, made] :
       {std::tuple{TONEPACK_PROGRAM, " -quiet -16 in.raw closed.acm", "closed.acm"},
        std::tuple{TONEUNPACK_PROGRAM, " -quiet quiet.acm closed.wav", "closed.wav"}}) {
    const RunResult closed = testing_support::Run(
        "/bin/sh", {"-c", std::string("'") + program + "'" + args + " >&-"}, dir.path());
    EXPECT_EQ(closed.status, 0) << program;
    EXPECT_EQ(closed.err, "");
    EXPECT_TRUE(std::filesystem::exists(dir.File(made)));
  }
  EXPECT_EQ(ReadFileBytes(dir.File("closed.acm")), ReadFileBytes(dir.File("plain.acm")));
  EXPECT_EQ(ReadFileBytes(dir.File("closed.wav")), ReadFileBytes(dir.File("out.wav")));
  const RunResult failed =
      testing_support::Run(TONEUNPACK_PROGRAM, {"-quiet", "-wav", "missing", "x.wav"}, dir.path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Error: No such file or directory: 'missing'\nCannot open input file.\n");
}

// A run of over a second shows a percentage on a terminal's standard error
// and erases it before the report; without a terminal nothing is added. The
// runs write to standard output, into a pipe that is read only after a
// pause, which holds them up for that long whatever the machine's speed.
TEST(ConsoleTest, ProgressOnlyOnATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "script (Debian package bsdutils) is not installed";
  }
  TempDir dir;
  std::vector<int16_t> samples(22050 * 30);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(9000 * std::sin(i * 0.02));
  dir.Write("in.raw", Samples16(samples));
  ASSERT_EQ(testing_support::Run(TONEPACK_PROGRAM, {"-16", "in.raw", "in.acm"}, dir.path()).status, 0);
  const std::string held = " | (sleep 1.5; cat >/dev/null)";
  const std::vector<std::string> commands = {
      std::string("'") + TONEPACK_PROGRAM + "' -16 in.raw -" + held,
      std::string("'") + TONEUNPACK_PROGRAM + "' in.acm -" + held};
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const RunResult plain = testing_support::Run("/bin/sh", {"-c", command}, dir.path());
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err.find("% 0:0"), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    const RunResult onTerminal =
        testing_support::Run("/usr/bin/env", {"script", "-qec", command, "/dev/null"}, dir.path());
    EXPECT_EQ(onTerminal.status, 0);
    const size_t shown = onTerminal.out.find("% 0:0");
    ASSERT_NE(shown, std::string::npos) << onTerminal.out;
    const size_t erased = onTerminal.out.find("\r                \r", shown);
    EXPECT_NE(erased, std::string::npos);
    EXPECT_LT(erased, onTerminal.out.find("Output file size:"));
  }
}

}  // namespace
