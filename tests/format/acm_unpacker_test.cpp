#include "format/acm_unpacker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/acm_support.h"

using namespace tonepack::internal;

namespace {

using testing_support::AcmBits;
using testing_support::Bytes;
using testing_support::GuardedInts;
using testing_support::kAcmEscapeCodeRows;
using testing_support::TempDir;

constexpr int32_t kUntouched = 0x7777777;
constexpr uint32_t kMarker = 0xA5;  // put after a block to check where it ended

// An unpacker over the given stream bytes (the header is not its business).
class Unpacking {
 public:
  Unpacking(const Bytes& stream, int levels, int subblocks) {
    file_ = InputStream::OverFile(std::fopen(dir_.Write("stream", stream).c_str(), "rb"));
    EXPECT_NE(file_, nullptr);
    unpacker_ = std::make_unique<AcmUnpacker>(file_.get(), levels, subblocks);
    EXPECT_TRUE(unpacker_->Init());
    values_.assign(static_cast<size_t>(subblocks) << levels, kUntouched);
  }
  ~Unpacking() { unpacker_.reset(); }

  bool Block() { return unpacker_->UnpackBlock(values_.data()); }
  AcmUnpacker& unpacker() { return *unpacker_; }
  InputStream* file() { return file_.get(); }
  const std::vector<int32_t>& values() const { return values_; }

 private:
  TempDir dir_;
  std::unique_ptr<InputStream> file_;
  std::unique_ptr<AcmUnpacker> unpacker_;
  std::vector<int32_t> values_;
};

TEST(AcmUnpackerTest, BitReaderTakesFieldsLowBitFirstAndReadsOnlyWhatItNeeds) {
  // 0xB4 holds the bits 0 0 1 0 1 1 0 1 in stream order.
  Unpacking u({0xB4, 0x01}, 0, 1);
  AcmUnpacker& r = u.unpacker();
  EXPECT_EQ(r.GetBits(3), 4u);
  EXPECT_EQ(u.file()->Tell(), 1);
  r.EnsureBits(5);  // five bits are still buffered
  EXPECT_EQ(u.file()->Tell(), 1);
  EXPECT_EQ(r.GetBits(4), 6u);
  EXPECT_EQ(r.GetBits(9), 3u);  // bit 7 of the first byte, then bit 0 of the second
  EXPECT_EQ(u.file()->Tell(), 2);
  EXPECT_EQ(r.GetBits(16), 0u);  // past the end: zeros, for ever
  EXPECT_EQ(r.GetBits(16), 0u);
  EXPECT_EQ(r.GetBits(1), 0u);
}

TEST(AcmUnpackerTest, LinearModesCodeValuePlusBias) {
  for (int mode = 3; mode <= 16; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const int half = 1 << (mode - 1);
    const std::vector<int> column = {-half, -1, 0, 1, half - 1};
    AcmBits bits;
    bits.PutBlockHeader(mode - 1, 1).PutMode(mode);
    for (int v : column) bits.Put(static_cast<uint32_t>(v + half), mode);
    bits.Put(kMarker, 8);
    Unpacking u(bits.bytes(), 0, 5);
    ASSERT_TRUE(u.Block());
    EXPECT_EQ(u.values(), std::vector<int32_t>(column.begin(), column.end()));
    EXPECT_EQ(u.unpacker().GetBits(8), kMarker);
  }
}

TEST(AcmUnpackerTest, EveryEscapeCodeDecodes) {
  for (const auto& row : kAcmEscapeCodeRows) {
    SCOPED_TRACE("mode " + std::to_string(row.mode));
    // Every value the mode can code, in turn, then (pair-escape modes) the
    // two-zero code; step 3 shows that amplitudes, not values, come out.
    AcmBits bits;
    bits.PutBlockHeader(3, 3).PutMode(row.mode);
    std::vector<int32_t> expected;
    for (int v = -4; v <= 4; ++v) {
      if (std::string(row.codes[v + 4]).empty()) continue;
      bits.PutSequence(row.codes[v + 4]);
      expected.push_back(3 * v);
    }
    if (std::string(row.twoZeros) != "") {
      bits.PutSequence(row.twoZeros);
      expected.insert(expected.end(), {0, 0});
    }
    bits.Put(kMarker, 8);
    Unpacking u(bits.bytes(), 0, static_cast<int>(expected.size()));
    ASSERT_TRUE(u.Block());
    EXPECT_EQ(u.values(), expected);
    EXPECT_EQ(u.unpacker().GetBits(8), kMarker);
  }
}

TEST(AcmUnpackerTest, PairEscapeZeroAtTheLastRowWritesOneValue) {
  for (int mode : {17, 20, 23, 26}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    // subblocks 3: rows 0 and 1 by one 0 bit, row 2 alone by another.
    AcmBits bits;
    bits.PutBlockHeader(3, 1).PutMode(mode).PutSequence("0 0").Put(kMarker, 8);
    EXPECT_EQ(bits.bitCount(), 20u + 5 + 2 + 8);
    Unpacking u(bits.bytes(), 0, 3);
    // The block ends at an inaccessible page: a fourth row would fault.
    GuardedInts block(3);
    ASSERT_TRUE(u.unpacker().UnpackBlock(block.data()));
    EXPECT_EQ(std::vector<int32_t>(block.data(), block.data() + 3),
              (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(u.unpacker().GetBits(8), kMarker);
  }
}

// Digit i of code in base, lowest first.
int Digit(int code, int base, int i) {
  for (; i > 0; --i) code /= base;
  return code % base;
}

TEST(AcmUnpackerTest, EveryGroupedCodeSplitsIntoItsDigits) {
  struct Case {
    int mode, groupSize, codeBits, base, offset, codeCount;
  };
  const Case cases[] = {{19, 3, 5, 3, 1, 27}, {22, 3, 7, 5, 2, 125}, {29, 2, 7, 11, 5, 121}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    AcmBits bits;
    bits.PutBlockHeader(3, 1).PutMode(c.mode);
    std::vector<int32_t> expected;
    for (int code = 0; code < c.codeCount; ++code) {
      bits.Put(code, c.codeBits);
      for (int i = 0; i < c.groupSize; ++i) expected.push_back(Digit(code, c.base, i) - c.offset);
    }
    bits.Put(kMarker, 8);
    Unpacking u(bits.bytes(), 0, c.groupSize * c.codeCount);
    ASSERT_TRUE(u.Block());
    EXPECT_EQ(u.values(), expected);
    EXPECT_EQ(u.unpacker().GetBits(8), kMarker);
  }
}

TEST(AcmUnpackerTest, PartialLastGroupTakesAWholeCodeAndWritesOnlyItsRows) {
  struct Case {
    const char* name;
    int mode, codeBits, subblocks;
    std::vector<uint32_t> codes;
    std::vector<int32_t> values;
  };
  const Case cases[] = {
      // (x1 + 1) + 3 (x2 + 1) + 9 (x3 + 1); the last code holds row 3 as x1.
      {"19 of 4 rows", 19, 5, 4, {2 + 0 + 9, 0 + 3 + 9}, {1, -1, 0, -1}},
      {"19 of 5 rows", 19, 5, 5, {26, 0 + 6 + 9}, {1, 1, 1, -1, 1}},
      // (x1 + 2) + 5 (x2 + 2) + 25 (x3 + 2)
      {"22 of 4 rows", 22, 7, 4, {4 + 0 + 75, 3 + 10 + 50}, {2, -2, 1, 1}},
      // (x1 + 5) + 11 (x2 + 5)
      {"29 of 5 rows", 29, 7, 5, {10 + 0, 0 + 11 * 10, 9 + 55}, {5, -5, -5, 5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcmBits bits;
    bits.PutBlockHeader(3, 1).PutMode(c.mode);
    for (uint32_t code : c.codes) bits.Put(code, c.codeBits);
    bits.Put(kMarker, 8);
    Unpacking u(bits.bytes(), 0, c.subblocks);
    GuardedInts block(static_cast<size_t>(c.subblocks));
    ASSERT_TRUE(u.unpacker().UnpackBlock(block.data()));
    EXPECT_EQ(std::vector<int32_t>(block.data(), block.data() + c.subblocks), c.values);
    EXPECT_EQ(u.unpacker().GetBits(8), kMarker);
  }
}

TEST(AcmUnpackerTest, InvalidModeInColumnThreeStopsRightAfterTheModeField) {
  for (int mode : {1, 2, 25, 28, 30, 31}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    // levels 2: four columns of two rows, the first three in linear mode 4.
    AcmBits bits;
    bits.PutBlockHeader(3, 2);
    for (int j = 0; j < 3; ++j) bits.PutMode(4).Put(8 + j, 4).Put(8 - j, 4);
    bits.PutMode(mode).Put(kMarker, 8);
    Unpacking u(bits.bytes(), 2, 2);
    EXPECT_FALSE(u.Block());
    EXPECT_EQ(u.values(), (std::vector<int32_t>{0, 2, 4, kUntouched, 0, -2, -4, kUntouched}));
    EXPECT_EQ(u.unpacker().GetBits(8), kMarker);
  }
}

TEST(AcmUnpackerTest, GroupedCodeThatStandsForNoGroupFailsTheBlock) {
  struct Case {
    int mode, codeBits, first, last;
  };
  const Case cases[] = {{19, 5, 27, 31}, {22, 7, 125, 127}, {29, 7, 121, 127}};
  for (const Case& c : cases) {
    for (int code = c.first; code <= c.last; ++code) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + " code " + std::to_string(code));
      // A valid group first, then the bad code; the stream stops after it.
      AcmBits bits;
      bits.PutBlockHeader(3, 1).PutMode(c.mode).Put(0, c.codeBits).Put(code, c.codeBits);
      bits.Put(kMarker, 8);
      Unpacking u(bits.bytes(), 0, 6);
      EXPECT_FALSE(u.Block());
      EXPECT_EQ(u.unpacker().GetBits(8), kMarker);
    }
  }
}

TEST(AcmUnpackerTest, BlocksAreNotByteAligned) {
  // 28 bits, then a block that starts inside the fourth byte.
  AcmBits bits;
  bits.PutBlockHeader(2, 1).PutMode(3).Put(2 + 4, 3);
  bits.PutBlockHeader(1, 7).PutMode(4).Put(-2 + 8, 4);
  bits.PutBlockHeader(0, 0).PutMode(5).Put(16, 5).Put(kMarker, 8);
  Unpacking u(bits.bytes(), 0, 1);
  ASSERT_TRUE(u.Block());
  EXPECT_EQ(u.values()[0], 2);
  ASSERT_TRUE(u.Block());
  EXPECT_EQ(u.values()[0], -14);
  ASSERT_TRUE(u.Block());
  EXPECT_EQ(u.values()[0], 0);
  EXPECT_EQ(u.unpacker().GetBits(8), kMarker);
}

TEST(AcmUnpackerTest, MissingTrailingZeroBytesReadAsZeroBlocks) {
  // Column 0 linear, column 1 in mode 0: the block ends in zero bits, which
  // a writer may leave out of the file.
  AcmBits bits;
  bits.PutBlockHeader(2, 5).PutMode(5).Put(16 + 3, 5).Put(16 - 4, 5).PutMode(0);
  Bytes full = bits.bytes();
  full.insert(full.end(), 8, 0);
  Bytes cut = full;
  while (!cut.empty() && cut.back() == 0) cut.pop_back();
  for (const Bytes* stream : {&full, &cut}) {
    SCOPED_TRACE(stream == &cut ? "cut" : "full");
    Unpacking u(*stream, 1, 2);
    ASSERT_TRUE(u.Block());
    EXPECT_EQ(u.values(), (std::vector<int32_t>{15, 0, -20, 0}));
    // Wholly past the end: power 0, step 0, every column in mode 0.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(u.Block());
      EXPECT_EQ(u.values(), (std::vector<int32_t>{0, 0, 0, 0}));
    }
  }
}

TEST(AcmUnpackerTest, AmplitudesAreValueTimesStepInSixteenBits) {
  struct Case {
    const char* name;
    int power, step;
    std::vector<int> values;
    std::vector<int32_t> amplitudes;
  };
  const Case cases[] = {
      {"step 65535", 2, 65535, {1, 2, -1, -4, 3}, {-1, -2, 1, 4, -3}},
      {"step 0", 15, 0, {1, -32768, 32767, 0, -1}, {0, 0, 0, 0, 0}},
      {"power 0 fills 0 and -1", 0, 1000, {0, -1, 0, -1, -1}, {0, -1000, 0, -1000, -1000}},
      {"power 15 step 1", 15, 1, {-32768, 32767, -1, 0, 12345}, {-32768, 32767, -1, 0, 12345}},
      {"power 15 step 65535", 15, 65535, {-32768, 32767, 2, -2, 1}, {-32768, -32767, -2, 2, -1}},
      {"power 15 step 3", 15, 3, {-32768, 32767, 10923, -10923, 7},
       {-32768, 32765, -32767, 32767, 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcmBits bits;
    bits.PutBlockHeader(c.power, c.step).PutMode(16);
    for (int v : c.values) bits.Put(static_cast<uint32_t>(v + 32768), 16);
    Unpacking u(bits.bytes(), 0, 5);
    ASSERT_TRUE(u.Block());
    EXPECT_EQ(u.values(), c.amplitudes);
  }
}

TEST(AcmUnpackerTest, ValueOutsideThePowerRangeReadsAnEarlierBlockOrZero) {
  AcmBits bits;
  bits.PutBlockHeader(2, 10).PutMode(16).Put(3 + 32768, 16).Put(-4 + 32768, 16);
  // Linear mode 16 can code any value; power 0 fills only 0 and -1.
  bits.PutBlockHeader(0, 7).PutMode(16).Put(3 + 32768, 16).Put(-4 + 32768, 16);
  bits.PutBlockHeader(0, 7).PutMode(16).Put(5 + 32768, 16).Put(-1 + 32768, 16);
  Unpacking u(bits.bytes(), 0, 2);
  ASSERT_TRUE(u.Block());
  EXPECT_EQ(u.values(), (std::vector<int32_t>{30, -40}));
  ASSERT_TRUE(u.Block());
  EXPECT_EQ(u.values(), (std::vector<int32_t>{30, -40}));
  ASSERT_TRUE(u.Block());
  EXPECT_EQ(u.values(), (std::vector<int32_t>{0, -7}));
}

TEST(AcmUnpackerTest, RepeatedStepKeepsOrWidensTheFilledRange) {
  struct Block {
    int power, step;
    std::vector<int> values;
    std::vector<int32_t> amplitudes;
  };
  const Block blocks[] = {
      {2, 10, {3, -4}, {30, -40}},
      {0, 10, {-1, 0}, {-10, 0}},    // the same step, a smaller range
      {3, 10, {7, -8}, {70, -80}},   // the same step, a larger range
      {1, 7, {1, -2}, {7, -14}},     // another step
      {2, 7, {3, -4}, {21, -28}},    // back to a larger range of that step
      {3, 7, {7, -8}, {49, -56}},
      {15, 0, {32767, -32768}, {0, 0}},
      {1, 7, {1, 3}, {7, 0}},        // 3 is outside power 1: what step 0 left
  };
  AcmBits bits;
  for (const Block& b : blocks) {
    bits.PutBlockHeader(b.power, b.step).PutMode(16);
    for (int v : b.values) bits.Put(static_cast<uint32_t>(v + 32768), 16);
  }
  Unpacking u(bits.bytes(), 0, 2);
  for (const Block& b : blocks) {
    ASSERT_TRUE(u.Block());
    EXPECT_EQ(u.values(), b.amplitudes) << "power " << b.power << " step " << b.step;
  }
}

TEST(AcmUnpackerTest, ColumnsAreCodedOneAfterAnotherIntoRowMajorPlaces) {
  // levels 2, subblocks 3: four columns in four kinds of mode.
  AcmBits bits;
  bits.PutBlockHeader(3, 1);
  bits.PutMode(6).Put(32 + 7, 6).Put(32 - 8, 6).Put(32, 6);
  bits.PutMode(18).PutSequence("1 1").PutSequence("0").PutSequence("1 0");
  bits.PutMode(0);
  bits.PutMode(19).Put(2 + 3 * 0 + 9 * 1, 5);
  bits.Put(kMarker, 8);
  Unpacking u(bits.bytes(), 2, 3);
  ASSERT_TRUE(u.Block());
  EXPECT_EQ(u.values(), (std::vector<int32_t>{7, 1, 0, 1, -8, 0, 0, -1, 0, -1, 0, 0}));
  EXPECT_EQ(u.unpacker().GetBits(8), kMarker);
}

}  // namespace
