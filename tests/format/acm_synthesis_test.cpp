/*
 * Checks the in-place synthesis of SubbandSynthesis, first on small blocks worked out by hand,
 * then against ReferenceSynthesis, a plain version of the same pair rule. Init must succeed before
 * the first Synthesize. Both classes carry the last input pair of each column at each level into
 * the next block, so an instance must get its blocks in order.
 */
#include "format/subband_synthesis.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace tonepack::internal;

namespace {

TEST(SubbandSynthesisTest, LevelOneCarriesIntoTheNextBlock) {
  SubbandSynthesis s(1);
  ASSERT_TRUE(s.Init());
  std::vector<int32_t> block = {10, 4};
  s.Synthesize(block.data(), 1);
  EXPECT_EQ(block, (std::vector<int32_t>{11, 17}));  // 10 and 16, then the added 1
  block = {-3, 7};  // with the carried pair (10, 4)
  s.Synthesize(block.data(), 1);
  // The carry holds the inputs 10 and 4, not the outputs: -3 + 10 + 2 * 4 = 15 and 2 * -3 - 7 - 4
  // = -17, then 1 is added to both.
  EXPECT_EQ(block, (std::vector<int32_t>{16, -16}));
}

TEST(SubbandSynthesisTest, LevelTwoAddsOneBetweenThePasses) {
  SubbandSynthesis s(2);
  ASSERT_TRUE(s.Init());
  std::vector<int32_t> block = {10, 4, -6, 2};
  // Pass 1 gives 10, 4, 26, 6; the additions make 11, 4, 27, 6.
  s.Synthesize(block.data(), 1);
  // Pass 2 pairs neighbours: (11, 4) gives 11 and 18, then (27, 6) with that pair carried gives 27
  // + 11 + 8 = 46 and 54 - 6 - 4 = 44.
  EXPECT_EQ(block, (std::vector<int32_t>{11, 18, 46, 44}));
}

TEST(SubbandSynthesisTest, LevelZeroLeavesTheBlockAlone) {
  SubbandSynthesis s(0);
  ASSERT_TRUE(s.Init());
  std::vector<int32_t> block = {-32768, 5, 32767};
  s.Synthesize(block.data(), 3);
  EXPECT_EQ(block, (std::vector<int32_t>{-32768, 5, 32767}));
}

// The transform pair by pair, column by column, as simply as it can be put.
class ReferenceSynthesis {
 public:
  explicit ReferenceSynthesis(int levels) : levels_(levels), carries_(levels + 1) {
    // Pass l works on 2^(levels - l) columns, each with its own carry starting at zero; index 0
    // stays empty.
    for (int l = 1; l <= levels; ++l) carries_[l].assign(size_t{1} << (levels - l), {0, 0});
  }

  void Synthesize(std::vector<int32_t>& block, int subblocks) {
    for (int l = 1; l <= levels_; ++l) {
      const size_t w = size_t{1} << (levels_ - l);
      // Rows double as the width halves, so w * n stays the block size: with levels 2 and
      // subblocks 3, 6 rows of 2, then 12 rows of 1.
      const size_t n = static_cast<size_t>(subblocks) << l;
      for (size_t j = 0; j < w; ++j) {
        auto& [pe, po] = carries_[l][j];
        for (size_t k = 0; k < n / 2; ++k) {
          int32_t& even = block[2 * k * w + j];
          int32_t& odd = block[(2 * k + 1) * w + j];
          // Both inputs are copied before either is overwritten, as each output and the carry need
          // them. Unsigned arithmetic wraps, where signed overflow would be undefined.
          const uint32_t x = static_cast<uint32_t>(even);
          const uint32_t y = static_cast<uint32_t>(odd);
          even = static_cast<int32_t>(x + pe + 2 * po);
          odd = static_cast<int32_t>(2 * x - y - po);
          pe = x;
          po = y;
        }
      }
      if (l == 1) {
        // After pass 1 alone, column 0 of every row gets 1 added, before pass 2 reads it.
        for (size_t r = 0; r < 2 * static_cast<size_t>(subblocks); ++r) {
          block[r * w] = static_cast<int32_t>(static_cast<uint32_t>(block[r * w]) + 1);
        }
      }
    }
  }

 private:
  int levels_;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> carries_;
};

TEST(SubbandSynthesisTest, FastPassesGiveThePairRulesResults) {
  struct Shape {
    int levels, subblocks;
  };
  std::vector<Shape> shapes;
  for (int levels = 1; levels <= 8; ++levels) {
    for (int subblocks : {1, 2, 3, 4, 5, 7, 16}) shapes.push_back({levels, subblocks});
  }
  // Deep trees, where the values leave the 32-bit range and wrap.
  shapes.insert(shapes.end(), {{10, 3}, {12, 2}, {15, 1}, {15, 2}});
  // The fixed seed repeats the same blocks on every run, so a failure can be reproduced.
  std::mt19937 random(12345);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE("levels " + std::to_string(shape.levels) + " subblocks " +
                 std::to_string(shape.subblocks));
    SubbandSynthesis fast(shape.levels);
    ASSERT_TRUE(fast.Init());
    ReferenceSynthesis reference(shape.levels);
    const size_t size = static_cast<size_t>(shape.subblocks) << shape.levels;
    // Several blocks, so the carries of every level are used.
    for (int b = 0; b < 3; ++b) {
      std::vector<int32_t> block(size);
      for (int32_t& v : block) {
        // Mostly full range, sometimes the extremes.
        const uint32_t r = random();
        // The low three bits choose an extreme one time in eight, bit 3 chooses which, and other
        // values come from bits 8 to 23.
        v = r % 8 == 0 ? (r & 8 ? 32767 : -32768) : static_cast<int16_t>(r >> 8);
      }
      std::vector<int32_t> expected = block;
      reference.Synthesize(expected, shape.subblocks);
      fast.Synthesize(block.data(), shape.subblocks);
      // Stops at the first mismatch, since wrong carries could spoil the later blocks too.
      ASSERT_EQ(block, expected) << "block " << b;
    }
  }
}

}  // namespace
