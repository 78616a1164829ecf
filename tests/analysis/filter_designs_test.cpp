/*
 * Checks the filter taps that Init sets up, exactly and not within a tolerance, against tabulated
 * magnitudes and normalisers, and checks the inputs that Init must refuse. The designs with
 * computed taps are built with 0 levels, which tests the taps apart from the tree of nodes. The
 * design that reads a file gets one from a temporary directory, and the error text around Init is
 * compared whole.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/analysis/coder_access.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using testing_support::TempDir;

// Divides each value once. The results are compared with EXPECT_EQ, so multiplying by a reciprocal
// instead could differ in the last bit.
std::vector<double> Divided(const std::vector<double>& values, double by) {
  std::vector<double> out;
  for (double v : values) out.push_back(v / by);
  return out;
}

TEST(FilterDesigns, GiveTheTapsOfTheWorkedExamples) {
  struct Case {
    const char* design;
    int32_t length;
    std::vector<double> low;  // times scale
    std::vector<double> high;
    double scale;
  };
  // Each high-pass row is the low-pass row with the sign turned at odd distances from the middle:
  // for length 4 the 5 beside the 12 becomes -5, while the -2 next to it stays.
  const Case cases[] = {
      {"D", 3, {-1, 2, 5, 2, -1}, {-1, -2, 5, -2, -1}, 7},
      {"D", 4, {-1, -2, 5, 12, 5, -2, -1}, {1, -2, -5, 12, -5, -2, 1}, 17},
      {"D",
       11,
       {-1, 2, 5, -12, -29, 70, 169, -408, -985, 2378, 5741, 2378, -985, -408, 169, 70, -29, -12,
        5, 2, -1},
       {-1, -2, 5, 12, -29, -70, 169, 408, -985, -2378, 5741, -2378, -985, 408, 169, -70, -29,
        12, 5, -2, -1},
       8119},
      {"O", 3, {-7, 17, 42, 17, -7}, {-7, -17, 42, -17, -7}, 59.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.design) + " " + std::to_string(c.length));
    // Generic, so that it takes a temporary of either coder type. A failed ASSERT_TRUE returns
    // from the lambda alone, and the loop goes on to the next case.
    auto check = [&](auto&& coder) {
      ASSERT_TRUE(coder.Init());
      EXPECT_EQ(coder.tapCount, 2 * c.length - 1);
      EXPECT_EQ(coder.normaliser, c.scale);
      EXPECT_EQ(coder.LowPass(), Divided(c.low, c.scale));
      EXPECT_EQ(coder.HighPass(), Divided(c.high, c.scale));
    };
    if (c.design[0] == 'D') {
      check(Exposed<CoderD>(0, c.length));
    } else {
      check(Exposed<CoderO>(0, c.length));
    }
  }
}

TEST(FilterDesigns, DesignOFollowsItsTableOfMagnitudes) {
  struct Case {
    int32_t length;
    std::vector<double> magnitudes;  // outermost first
    double normaliser;
  };
  const Case cases[] = {
      {3, {7, 17, 42}, 59.5},
      {4, {17, 41, 102, 246}, 348.5},
      {5, {41, 99, 246, 594, 1435}, 2029.5},
      {6, {99, 239, 594, 1434, 3465, 8365}, 11830.5},
      {11,
       {8119, 19601, 48714, 117606, 284165, 686035, 1656276, 3998604, 9653491, 23305589,
        56264670},
       79570259.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Exposed<CoderO> coder(0, c.length);
    ASSERT_TRUE(coder.Init());
    EXPECT_EQ(coder.normaliser, c.normaliser);
    const int32_t L = c.length;
    std::vector<double> low(2 * L - 1);
    // Signs go in pairs by distance from the middle: plus at 0 and 1, minus at 2 and 3, and so on.
    // For length 3, k = 0 has distance 2 and puts -7/59.5 at indices 0 and 4; k = 2 writes the
    // middle tap, index 2, twice.
    for (int32_t k = 0; k < L; ++k) {
      const int32_t distance = L - 1 - k;
      const double tap = (distance / 2 % 2 == 0 ? 1 : -1) * c.magnitudes[k] / c.normaliser;
      low[k] = tap;
      low[2 * L - 2 - k] = tap;
    }
    EXPECT_EQ(coder.LowPass(), low);
  }
}

// Design D's magnitudes leave the double range from length 807 on, design O's
// normaliser from 403 on; such taps would filter nothing meaningful.
TEST(FilterDesigns, RefuseLengthsWhoseTapsAreNotFinite) {
  // With 0 levels the delay is 0 at any length, so these refusals come from the taps and not from
  // a delay that is too large.
  EXPECT_TRUE(CoderD(0, 806).Init());
  EXPECT_FALSE(CoderD(0, 807).Init());
  EXPECT_FALSE(CoderD(0, 5000).Init());
  EXPECT_TRUE(CoderO(0, 402).Init());
  EXPECT_FALSE(CoderO(0, 403).Init());
  EXPECT_FALSE(CoderO(0, 100000).Init());
}

TEST(FilterDesigns, DesignCReadsMagnitudesFromItsFile) {
  struct Case {
    const char* text;
    std::vector<double> low;
    std::vector<double> high;
  };
  // The signs in the file don't count: -1 -2 -5 gives the same taps as 1 2 5. Reading stops after
  // the announced number of magnitudes, and a single one makes both filters the same one tap.
  const Case cases[] = {
      {"3 1 2 5", {-1, 2, 5, 2, -1}, {-1, -2, 5, -2, -1}},
      {"  3\n-1\n-2\n-5\n", {-1, 2, 5, 2, -1}, {-1, -2, 5, -2, -1}},
      {"3 1.0 2e0 +5 and whatever follows", {-1, 2, 5, 2, -1}, {-1, -2, 5, -2, -1}},
      {"1 -4", {4}, {4}},
      {"2 1 3", {1, 3, 1}, {-1, 3, -1}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.Write("taps", testing_support::Bytes(c.text, c.text + std::strlen(c.text)));
    // The length on the command line does not count; the file's does.
    Exposed<CoderC> coder(2, 11, path.c_str());
    const testing_support::ErrorLines lines;
    ASSERT_TRUE(coder.Init());
    EXPECT_EQ(lines.Text(), "");
    EXPECT_EQ(coder.normaliser, 1.0);
    EXPECT_EQ(coder.LowPass(), c.low);
    EXPECT_EQ(coder.HighPass(), c.high);
    // Two levels make 1 + 2 = 3 nodes, each dropping filter_length outputs.
    EXPECT_EQ(coder.Delay(), coder.filter_length * 3);
    EXPECT_EQ(coder.filter_length, static_cast<int32_t>(c.low.size() + 1) / 2);
  }
}

TEST(FilterDesigns, DesignCFailsOnABadFileWithItsLine) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: no line at all
  };
  // A count that is zero, negative or absent fails without a line, while text that isn't a number
  // gets one. 1073741825 would need 2 x 1073741825 - 1 = 2147483649 taps, above 2^31 - 1.
  const Case cases[] = {
      {"3 1 2", "Bad numeric format in file"},
      {"3 1 x 5", "Bad numeric format in file"},
      {"taps: 3 1 2 5", "Bad tap count in file"},
      {"-", "Bad tap count in file"},
      {"0 1", nullptr},
      {"-2 1 2", nullptr},
      {"", nullptr},
      {" \n\t", nullptr},
      // Values the filter cannot use.
      {"3 1 inf 5", nullptr},
      {"3 nan 2 5", nullptr},
      {"3 1 2 1e999", nullptr},
      // Counts whose tap count would not fit in 32 bits.
      {"1073741825 1", nullptr},
      {"99999999999999999999 1", nullptr},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.Write("taps", testing_support::Bytes(c.text, c.text + std::strlen(c.text)));
    CoderC coder(1, 0, path.c_str());
    const testing_support::ErrorLines lines;
    EXPECT_FALSE(coder.Init());
    const std::string expected =
        c.message != nullptr ? std::string("Error: ") + c.message + ": '" + path + "'\n" : "";
    EXPECT_EQ(lines.Text(), expected);
  }
}

TEST(FilterDesigns, DesignCReportsAFileThatCannotBeRead) {
  TempDir dir;
  struct Case {
    std::string path;
    const char* reason;
  };
  // A directory opens for reading, so only its type tells it apart.
  const Case cases[] = {
      {dir.File("missing"), "No such file or directory"},
      {dir.path(), "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CoderC coder(1, 0, c.path.c_str());
    const testing_support::ErrorLines lines;
    EXPECT_FALSE(coder.Init());
    // The reason is the system's own error text, followed by the path in quotes.
    EXPECT_EQ(lines.Text(),
              std::string("Error: ") + c.reason + ": '" + c.path + "'\n");
  }
}

}  // namespace
