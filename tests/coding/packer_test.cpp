#include "coding/packer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "tests/support/capture_stream.h"
#include "tests/support/test_packer.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using encoder_test::CaptureStream;
using encoder_test::FieldBits;
using encoder_test::Fields;
using encoder_test::StreamBits;
using encoder_test::TestPacker;

// Checks that expected.size() bits were put and that the stream holds
// exactly those bits, up to the byte of the last one bit.
void ExpectStream(const CaptureStream& stream, const BitWriter& writer,
                  const std::string& expected) {
  EXPECT_EQ(writer.totalBits, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(StreamBits(stream.bytes(), expected.size()), expected);
  const size_t lastOne = expected.find_last_of('1');
  EXPECT_EQ(stream.bytes().size(), lastOne == std::string::npos ? 0 : lastOne / 8 + 1);
}

struct ColumnCase {
  const char* name;
  std::vector<int16_t> column;  // already quantised, row 0 first
  Fields expected;              // mode, then the codes
};

// One column (levels 0) written straight from the quantised values.
TEST(PackColumnTest, ChoosesTheModeAndWritesItsCodes) {
  const ColumnCase cases[] = {
      {"zeros: mode 0 only", {0, 0, 0, 0, 0, 0, 0}, {{0, 5}}},
      {"R 1, +1: mode 19 code 14 from the guard rows", {1}, {{19, 5}, {14, 5}}},
      {"R 1, -1: mode 19 code 12", {-1}, {{19, 5}, {12, 5}}},
      {"0 0 1 0: 3D > R gives 17, last 0 pairs with the guard", {0, 0, 1, 0},
       {{17, 5}, {0, 1}, {7, 3}, {0, 1}}},
      {"1 0 1: 3Z = R gives 19, not 18", {1, 0, 1}, {{19, 5}, {1 + 9 + 13, 5}}},
      {"0 0 1: 3D = R, 3Z > R gives 18", {0, 0, 1}, {{18, 5}, {0, 1}, {0, 1}, {3, 2}}},
      {"mode 19 partial group", {1, -1, 1, -1}, {{19, 5}, {1 - 3 + 9 + 13, 5}, {12, 5}}},
      {"M 2, 3D > R gives 20", {0, 0, 0, 0, 2}, {{20, 5}, {0, 1}, {0, 1}, {15, 4}}},
      {"M 2, one pair short: 21", {0, 0, 0, 2}, {{21, 5}, {0, 1}, {0, 1}, {0, 1}, {7, 3}}},
      {"M 2, 3Z > R gives 21", {2, 0, 0, -1}, {{21, 5}, {7, 3}, {0, 1}, {0, 1}, {3, 3}}},
      {"M 2, 3Z = R gives 22", {2, 0, -2}, {{22, 5}, {4 + 10 + 0, 7}}},
      {"mode 22 partial group", {2, -2, 1, -1}, {{22, 5}, {4 + 0 + 75, 7}, {1 + 10 + 50, 7}}},
      {"M 3, 3D > R gives 23", {0, 0, -3, 0, 0}, {{23, 5}, {0, 1}, {7, 5}, {0, 1}}},
      {"3 1 0 0 1 1: 3D = R, 3Z + U > R gives 24", {3, 1, 0, 0, 1, 1},
       {{24, 5}, {15, 4}, {5, 3}, {0, 1}, {0, 1}, {5, 3}, {5, 3}}},
      {"M 3, 3Z + U = R gives linear 3", {3, 0, 1, -2}, {{3, 5}, {7, 3}, {4, 3}, {5, 3}, {2, 3}}},
      {"-4 0: the guard pair gives 26", {-4, 0}, {{26, 5}, {3, 5}, {0, 1}}},
      {"M 4, P 3, 3Z > R gives 27", {-4, 0, 3, 0, 1},
       {{27, 5}, {1, 4}, {0, 1}, {13, 4}, {0, 1}, {9, 4}}},
      {"M 4, P 3, no zeros: linear 3", {3, -4}, {{3, 5}, {7, 3}, {0, 3}}},
      {"M 4, P 4, no zeros: 29", {4, -4}, {{29, 5}, {4 - 44 + 60, 7}}},
      {"M 4, P 4, 6Z > R gives 27", {4, 0, -4, 1, 2},
       {{27, 5}, {15, 4}, {0, 1}, {1, 4}, {9, 4}, {11, 4}}},
      {"M 4, P 4, 6Z = R gives 29", {4, 0, -4, 1, 2, 3},
       {{29, 5}, {64, 7}, {-4 + 11 + 60, 7}, {2 + 33 + 60, 7}}},
      {"M 5 is always 29, even with zero pairs", {5, 0, 0, 0, 0},
       {{29, 5}, {65, 7}, {60, 7}, {60, 7}}},
      {"-6 6: linear 4", {6, -6}, {{4, 5}, {14, 4}, {2, 4}}},
      {"-8 7: linear 4", {-8, 7}, {{4, 5}, {0, 4}, {15, 4}}},
      {"8: linear 5", {8}, {{5, 5}, {24, 5}}},
      {"-16 15: linear 5", {-16, 15}, {{5, 5}, {0, 5}, {31, 5}}},
      {"16: linear 6", {16}, {{6, 5}, {48, 6}}},
      {"-32768 32767: linear 16", {-32768, 32767}, {{16, 5}, {0, 16}, {65535, 16}}},
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStream stream;
    const int rows = static_cast<int>(c.column.size());
    TestPacker packer(stream.file(), 1, rows, -1);
    ASSERT_TRUE(packer.Init());
    for (int r = 0; r < rows; ++r) packer.block[r] = c.column[r];
    packer.PackColumn(0, packer.GatherColumnStats(0));
    packer.bitWriter->Flush();
    ExpectStream(stream, *packer.bitWriter, FieldBits(c.expected));
  }
}

TEST(PackColumnTest, GathersStatisticsInOnePass) {
  struct Case {
    std::vector<int16_t> column;
    ColumnStats stats;  // m, p, u, z, d
  };
  const Case cases[] = {
      {{0, 0, 1, 0}, {1, 1, 1, 3, 2}},
      {{0, 0, 0}, {0, 0, 0, 3, 2}},          // rows 0-1, then row 2 with the guard row
      {{0, 1, 0, 0, 0}, {1, 1, 1, 4, 2}},    // rows 2-3, then row 4 with the guard
      {{-3, 0, 5, 0, -1}, {5, 5, 1, 2, 0}},  // a 0 before a nonzero value pairs with nothing
      {{-32768, 32767}, {32768, 32767, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    CaptureStream stream;
    const int rows = static_cast<int>(c.column.size());
    // Column 1 of two: the other column must not leak into the statistics.
    TestPacker packer(stream.file(), 2, rows, -1);
    ASSERT_TRUE(packer.Init());
    for (int r = 0; r < rows; ++r) {
      packer.block[2 * r] = 1;
      packer.block[2 * r + 1] = c.column[r];
    }
    packer.GatherAllColumnStats();
    for (const ColumnStats& s : {packer.GatherColumnStats(1), packer.StatsOf(1)}) {
      EXPECT_EQ(s.m, c.stats.m);
      EXPECT_EQ(s.p, c.stats.p);
      EXPECT_EQ(s.u, c.stats.u);
      EXPECT_EQ(s.z, c.stats.z);
      EXPECT_EQ(s.d, c.stats.d);
    }
  }
}

// The pass over the rows gives every column the statistics of the walk down
// it, on random blocks of many shapes with runs of zeros.
TEST(PackColumnTest, RowPassMatchesTheWalkDownEachColumn) {
  std::mt19937 random(5);
  for (int trial = 0; trial < 200; ++trial) {
    const int columns = 1 << (random() % 9);
    const int rows = 1 + static_cast<int>(random() % (trial % 5 == 0 ? 300 : 9));
    CaptureStream stream;
    TestPacker packer(stream.file(), columns, rows, -1);
    ASSERT_TRUE(packer.Init());
    const int spread = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < columns * rows; ++i) {
      const int v = static_cast<int>(random() % (2 * spread + 1)) - spread;
      packer.block[i] = static_cast<int16_t>(random() % 3 == 0 ? 0 : (trial % 7 == 0 ? v * 5000 : v));
    }
    packer.GatherAllColumnStats();
    for (int j = 0; j < columns; ++j) {
      const ColumnStats a = packer.GatherColumnStats(j);
      const ColumnStats b = packer.StatsOf(j);
      ASSERT_TRUE(a.m == b.m && a.p == b.p && a.u == b.u && a.z == b.z && a.d == b.d)
          << "trial " << trial << " column " << j;
    }
  }
}

// Two columns of two rows, packed as whole blocks: the header, the columns
// taken at i mod columns, the guard rows behind each column's last row, and
// the second block starting at the bit where the first one ended.
TEST(PackerTest, PacksBlocksBackToBackWithoutAlignment) {
  CaptureStream stream;
  TestPacker packer(stream.file(), 2, 2, -1);
  ASSERT_TRUE(packer.Init());
  const int16_t first[] = {-4, 1, 0, 0};
  const int16_t second[] = {0, 0, 0, 0};
  const int16_t third[] = {10, -20, 30, 0};
  packer.PackBlock(first);
  packer.PackBlock(second);
  packer.PackBlock(third);
  EXPECT_EQ(first[0], -4) << "PackBlock changed its input";
  const int64_t bytes = packer.Finish();
  const Fields blockOne = {{2, 4}, {1, 16}, {26, 5}, {3, 5}, {0, 1}, {17, 5}, {7, 3}, {0, 1}};
  const Fields blockTwo = {{0, 4}, {1, 16}, {0, 5}, {0, 5}};
  // Step 10 gives 1, -2, 3, 0: column 0 {1, 3} in linear 3, column 1 {-2, 0}
  // in mode 20 through the guard pair.
  const Fields blockThree = {{2, 4}, {10, 16}, {3, 5}, {5, 3}, {7, 3}, {20, 5}, {3, 4}, {0, 1}};
  ExpectStream(stream, *packer.bitWriter,
               FieldBits(blockOne) + FieldBits(blockTwo) + FieldBits(blockThree));
  EXPECT_EQ(bytes, static_cast<int64_t>(stream.bytes().size()));
}

TEST(PackerTest, FinishWithoutBlocksReturnsZero) {
  CaptureStream stream;
  Packer packer(stream.file(), 128, 16, 16326);
  ASSERT_TRUE(packer.Init());
  EXPECT_EQ(packer.Finish(), 0);
  EXPECT_TRUE(stream.bytes().empty());
}

// The bytes Finish reports are the bytes in the file, and deleting the
// Packer afterwards (which flushes once more) adds none.
TEST(PackerTest, FinishCountsTheFileAndDeletionAddsNothing) {
  testing_support::TempDir dir;
  const std::string path = dir.File("blocks.bin");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  int64_t reported = 0;
  {
    Packer packer(file, 4, 3, -1);
    ASSERT_TRUE(packer.Init());
    const int16_t values[12] = {7, -3, 0, 1, 100, 0, 0, -1, -32768, 5, 0, 0};
    packer.PackBlock(values);
    reported = packer.Finish();
  }
  std::fclose(file);
  EXPECT_GT(reported, 0);
  EXPECT_EQ(static_cast<int64_t>(testing_support::ReadFileBytes(path).size()), reported);
}

// Without Finish the destructor still ends the stream.
TEST(PackerTest, DestructorFlushes) {
  CaptureStream stream;
  {
    Packer packer(stream.file(), 1, 1, -1);
    ASSERT_TRUE(packer.Init());
    const int16_t value = 1;
    packer.PackBlock(&value);
  }
  // power 1, step 1, mode 19, code 14: 30 bits, the last byte partial.
  EXPECT_EQ(StreamBits(stream.bytes(), 30), FieldBits({{1, 4}, {1, 16}, {19, 5}, {14, 5}}));
  EXPECT_EQ(stream.bytes().size(), 4u);
}

}  // namespace
