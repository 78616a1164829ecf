/*
 * Checks what ParseCommandLine makes of a command line: its result, the settings it fills and what
 * it prints. The tests tell three outcomes apart: 1 for a usable line, 0 without output for a
 * malformed one, and -1 with one message for a value out of range. Most cases sit in tables and go
 * through Parse, which builds argv and captures standard output. The last test compares the
 * printed usage with the expected text.
 */
#include "tonepack/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tonepack/usage_text.h"

using namespace tonepack::internal;

namespace {

struct Parsed {
  int result;
  ConverterSettings settings;
  std::string out;
};

// Takes the words after the program name, by value so that they can be changed and pointed into.
// The paths are cleared before the return, so a test that checks them must build its own argv.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tonepack");
  // Filled only after the insertion above, which may move the strings.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  testing::internal::CaptureStdout();
  p.result = ParseCommandLine(static_cast<int>(args.size()), argv.data(), &p.settings);
  p.out = testing::internal::GetCapturedStdout();
  // The texts point into argv, which goes away here.
  p.settings.inputPath = p.settings.outputPath = p.settings.filterFile = nullptr;
  return p;
}

// The range tests compare the whole output with one of these, newline included.
const char kLevels[] = "'levels' parameter (-l) should be between 0 and 15.\n";
const char kLength[] = "'filter_length' parameter should be greater than 2.\n";
const char kSubblocks[] = "'subblocks' parameter (-s) should be between 1 and 4095.\n";
const char kPercents[] = "'percents' parameter (-q) should be between 1 and 100.\n";
const char kChannels[] = "'channels' parameter (-c) should be between 1 and 65535.\n";
const char kRate[] = "'rate' parameter (-r) should be between 1 and 65535.\n";
const char kThreads[] = "'threads' parameter (-j) should be between 1 and 256.\n";

// Builds argv itself, so that the strings still live when the paths are compared.
TEST(ParseCommandLineTest, TwoPathsTakeTheDefaults) {
  std::vector<std::string> args = {"tonepack", "in.wav", "out.acm"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  ConverterSettings s;
  ASSERT_EQ(ParseCommandLine(3, argv.data(), &s), 1);
  EXPECT_EQ(s.inputType, TONEPACK_TYPE_AUTO);
  EXPECT_STREQ(s.inputPath, "in.wav");
  EXPECT_STREQ(s.outputPath, "out.acm");
  EXPECT_EQ(s.levels, 7);
  EXPECT_EQ(s.filter_length, 11);
  EXPECT_EQ(s.subblocks, 16);
  EXPECT_EQ(s.filterDesign, 'D');
  EXPECT_EQ(s.percents, 50.0);
  EXPECT_EQ(s.channels, 2);
  EXPECT_EQ(s.rate, 22050);
  // The processors online, within 1 to 16.
  EXPECT_GE(s.threads, 1);
  // The default depends on the machine, so only its range can be tested. A count given with -j may
  // go beyond it, up to 256.
  EXPECT_LE(s.threads, kDefaultThreads);
  EXPECT_EQ(Parse({"in", "out", "-j", "5"}).settings.threads, 5);
  EXPECT_EQ(Parse({"in", "out", "-j", "256"}).settings.threads, 256);
}

TEST(ParseCommandLineTest, ChannelsAndRateForTheHeader) {
  const Parsed p = Parse({"in", "out", "-c", "1", "-R", "44100", "-q0"});
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.settings.channels, 1);
  EXPECT_EQ(p.settings.rate, 44100);
  const Parsed limits = Parse({"in", "out", "-C", "65535", "-r", "65535"});
  ASSERT_EQ(limits.result, 1);
  EXPECT_EQ(limits.settings.channels, 65535);
  EXPECT_EQ(limits.settings.rate, 65535);
}

// Covers too few or too many paths, unknown options, and options whose value is missing at the end
// of the line. -fc needs its file name, while -fd may stand without a length, as the next test
// shows.
TEST(ParseCommandLineTest, MalformedLinesGiveZeroSilently) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"in.wav"},
      {"-wav", "in.wav"},
      {"-x", "in.wav", "out.acm"},
      {"in.wav", "out.acm", "third"},
      {"in.wav", "out.acm", "-q"},
      {"in.wav", "out.acm", "-l"},
      {"in.wav", "out.acm", "-s"},
      {"in.wav", "out.acm", "-fc"},
      {"in.wav", "out.acm", "-c"},
      {"in.wav", "out.acm", "-r"},
      {"in.wav", "out.acm", "-z"},
  };
  for (const auto& args : cases) {
    const Parsed p = Parse(args);
    EXPECT_EQ(p.result, 0) << testing::PrintToString(args);
    EXPECT_EQ(p.out, "") << testing::PrintToString(args);
  }
}

// One accepted line and the settings it must give; what the line leaves out is expected at its
// default.
struct OptionCase {
  std::vector<std::string> args;
  tonepack_type type;
  int32_t levels;
  int64_t filterLength;
  int32_t subblocks;
  char design;
  double percents;
};

TEST(ParseCommandLineTest, OptionsInOrderAndAnyCase) {
  // The word after a type option is a path even when it starts with a dash, as -in does. -fd and
  // -fo take the next word only if it is a length, so in "-fd -q 30" the -q is still an option.
  // The last design given wins, but a length stays: "-fd 9 -fo" gives design O with length 9. Both
  // -q0 and "-q -1" give -1, and "  12abc" reads as 12.
  const std::vector<OptionCase> cases = {
      {{"-ACM", "-in", "out"}, TONEPACK_TYPE_ACM, 7, 11, 16, 'D', 50.0},
      {{"-Wav", "in", "out"}, TONEPACK_TYPE_WAV, 7, 11, 16, 'D', 50.0},
      {{"-8", "in", "out"}, TONEPACK_TYPE_RAW8, 7, 11, 16, 'D', 50.0},
      {{"-16", "in", "out"}, TONEPACK_TYPE_RAW16, 7, 11, 16, 'D', 50.0},
      {{"in", "out", "-L", "3", "-S", "100", "-Q", "25.5"}, TONEPACK_TYPE_AUTO, 3, 11, 100, 'D', 25.5},
      {{"in", "out", "-fd"}, TONEPACK_TYPE_AUTO, 7, 11, 16, 'D', 50.0},
      {{"in", "out", "-fd", "-q", "30"}, TONEPACK_TYPE_AUTO, 7, 11, 16, 'D', 30.0},
      {{"in", "out", "-fd", "9", "-fo"}, TONEPACK_TYPE_AUTO, 7, 9, 16, 'O', 50.0},
      {{"in", "out", "-FO", "5"}, TONEPACK_TYPE_AUTO, 7, 5, 16, 'O', 50.0},
      {{"in", "out", "-fc", "taps", "-fd"}, TONEPACK_TYPE_AUTO, 7, 11, 16, 'D', 50.0},
      {{"in", "out", "-fc", "taps"}, TONEPACK_TYPE_AUTO, 7, 11, 16, 'C', 50.0},
      {{"in", "out", "-q0"}, TONEPACK_TYPE_AUTO, 7, 11, 16, 'D', -1.0},
      {{"in", "out", "-q", "-1"}, TONEPACK_TYPE_AUTO, 7, 11, 16, 'D', -1.0},
      {{"in", "out", "-q", "100"}, TONEPACK_TYPE_AUTO, 7, 11, 16, 'D', 100.0},
      {{"in", "out", "-q", "1.5"}, TONEPACK_TYPE_AUTO, 7, 11, 16, 'D', 1.5},
      {{"in", "out", "-l", "  12abc"}, TONEPACK_TYPE_AUTO, 12, 11, 16, 'D', 50.0},
      {{"in", "out", "-l", "0", "-s", "4095"}, TONEPACK_TYPE_AUTO, 0, 11, 4095, 'D', 50.0},
      // Passes the range test; the coder then refuses a length this long.
      {{"in", "out", "-fd", "4294967299"}, TONEPACK_TYPE_AUTO, 7, 4294967299, 16, 'D', 50.0},
  };
  for (const OptionCase& c : cases) {
    const Parsed p = Parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Ends the test at the first line refused, showing the message it printed; the settings would
    // mean little then.
    ASSERT_EQ(p.result, 1) << p.out;
    EXPECT_EQ(p.settings.inputType, c.type);
    EXPECT_EQ(p.settings.levels, c.levels);
    EXPECT_EQ(p.settings.filter_length, c.filterLength);
    EXPECT_EQ(p.settings.subblocks, c.subblocks);
    EXPECT_EQ(p.settings.filterDesign, c.design);
    EXPECT_EQ(p.settings.percents, c.percents);
  }
}

// levelsGiven tells that -l was on the line, whatever its value: "-l 7" sets it although 7 is also
// the default.
struct HighQualityCase {
  std::vector<std::string> args;
  bool highQuality;
  bool levelsGiven;
  int64_t filterLength;
};

// -hq lengthens the default filter to 17; a length given with -fd or -fo
// stays, wherever -hq stands.
TEST(ParseCommandLineTest, HighQualityAndItsDefaults) {
  // The pair with -fd shows that giving a length counts, not its value: "-fd -hq" gives 17, while
  // "-fd 11 -hq" keeps 11, though 11 is the usual default.
  const std::vector<HighQualityCase> cases = {
      {{"in", "out"}, false, false, 11},
      {{"in", "out", "-hq"}, true, false, 17},
      {{"in", "out", "-q0", "-HQ", "-l", "5"}, true, true, 17},
      {{"in", "out", "-fd", "-hq"}, true, false, 17},
      {{"in", "out", "-fd", "11", "-hq"}, true, false, 11},
      {{"in", "out", "-Hq", "-fo", "9"}, true, false, 9},
      {{"in", "out", "-l", "7"}, false, true, 11},
  };
  for (const HighQualityCase& c : cases) {
    const Parsed p = Parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(p.result, 1) << p.out;
    EXPECT_EQ(p.settings.highQuality, c.highQuality);
    EXPECT_EQ(p.settings.levelsGiven, c.levelsGiven);
    EXPECT_EQ(p.settings.filter_length, c.filterLength);
  }
  // A given length that is too short is still refused; -hq does not replace it.
  EXPECT_EQ(Parse({"in", "out", "-hq", "-fd", "2"}).out, kLength);
}

// The ranges are tested in a fixed order, not in that of the line: "-c 0 -q 1" reports percents
// although -c comes first. The cases with two bad values pin down levels, then length, subblocks,
// percents, channels and rate.
TEST(ParseCommandLineTest, FirstFailingRangeIsReported) {
  // The values just above 4294967296 would fall in range if cut to 32 bits: 4294967297 would
  // become 1 subblock or channel, and 4294967298 would become 2 threads. For percents, 1 itself is
  // refused, while 1.5 and 100 pass in the options test. "nan" compares false with both limits, so
  // a test for being outside them would let it through.
  const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
      {{"in", "out", "-l", "16", "-s", "0"}, kLevels},
      {{"in", "out", "-l", "-1"}, kLevels},
      // Tested as read: not narrowed to 7 first.
      {{"in", "out", "-l", "4294967303"}, kLevels},
      {{"in", "out", "-fd", "2"}, kLength},
      {{"in", "out", "-fo", "0", "-s", "0"}, kLength},
      {{"in", "out", "-s", "0"}, kSubblocks},
      {{"in", "out", "-s", "4096"}, kSubblocks},
      {{"in", "out", "-s", "4294967297"}, kSubblocks},
      {{"in", "out", "-q", "1"}, kPercents},
      {{"in", "out", "-q", "100.01"}, kPercents},
      {{"in", "out", "-q", "abc"}, kPercents},
      {{"in", "out", "-q", "-0.5"}, kPercents},
      {{"in", "out", "-q", "nan"}, kPercents},
      {{"in", "out", "-c", "0", "-q", "1"}, kPercents},
      {{"in", "out", "-c", "0", "-r", "0"}, kChannels},
      {{"in", "out", "-c", "65536"}, kChannels},
      {{"in", "out", "-C", "4294967297"}, kChannels},
      {{"in", "out", "-r", "0"}, kRate},
      {{"in", "out", "-r", "65536"}, kRate},
      {{"in", "out", "-j", "0"}, kThreads},
      {{"in", "out", "-j", "-2"}, kThreads},
      {{"in", "out", "-j", "many"}, kThreads},
      {{"in", "out", "-J", "257"}, kThreads},
      {{"in", "out", "-j", "4294967298"}, kThreads},
  };
  for (const auto& [args, message] : cases) {
    const Parsed p = Parse(args);
    EXPECT_EQ(p.result, -1) << testing::PrintToString(args);
    // Equality with the whole output also shows that no second message follows the first.
    EXPECT_EQ(p.out, message) << testing::PrintToString(args);
  }
}

TEST(PrintUsageTest, PrintsTheUsageText) {
  // Capturing must start before the call, since the text goes straight to standard output.
  testing::internal::CaptureStdout();
  PrintConverterUsage();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kTonepackUsage);
}

}  // namespace
