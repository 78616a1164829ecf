/*
 * Checks how a block's step is chosen, from the arithmetic up: common divisor, code width,
 * division by multiplication, price per value, step search, then whole blocks. The block tests run
 * a TestPacker over a CaptureStream, where Init comes first, QuantiseBlock leaves the quotients in
 * block and writes the header, and Flush must follow before the stream is read. The estimate and
 * the budget test work from the column maxima, so one test sets those directly and never packs a
 * block.
 */
#include "coding/quantiser.h"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/capture_stream.h"
#include "tests/support/test_packer.h"

using namespace tonepack::internal;

namespace {

using encoder_test::CaptureStream;
using encoder_test::FieldBits;
using encoder_test::StreamBits;
using encoder_test::StreamField;
using encoder_test::TestPacker;

// Signs are ignored and 0 leaves the other operand's magnitude, so zeros never change a block's
// divisor. An empty or all-zero block gives 0, which is no usable step and has to be replaced by
// the caller. The result is 32-bit because -32768 alone gives 32768.
TEST(GcdTest, GreatestCommonDivisorOfMagnitudes) {
  EXPECT_EQ(Gcd(-4, 0), 4);
  EXPECT_EQ(Gcd(0, -7), 7);
  EXPECT_EQ(Gcd(-12, 18), 6);
  EXPECT_EQ(Gcd(-32768, 32767), 1);
  struct Case {
    std::vector<int16_t> values;
    int32_t gcd;
  };
  const Case cases[] = {
      {{}, 0},
      {{0, 0, 0}, 0},
      {{0, 0, -5}, 5},
      {{-32768}, 32768},
      {{-32768, 16384}, 16384},
      {{6, -12, 18, 0}, 6},
      {{6, -12, 1, 18}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GcdOfValues(c.values.data(), static_cast<int32_t>(c.values.size())), c.gcd);
  }
}

// The byte copy, which stands in for std::bit_cast on a library without it,
// must read the same bits as the standard cast does; LinearWidth reads the
// exponent of a float through it.
TEST(BitCastTest, ReadsTheBitsOfAFloat) {
  const struct {
    float value;
    uint32_t bits;
  } cases[] = {
      {0.0f, 0x00000000u},  {-0.0f, 0x80000000u},    {1.0f, 0x3F800000u},
      {-2.5f, 0xC0200000u}, {65535.0f, 0x477FFF00u}, {std::ldexp(1.0f, -149), 0x00000001u},
      {INFINITY, 0x7F800000u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BitCopy<uint32_t>(c.value), c.bits) << c.value;
    EXPECT_EQ(BitCast<uint32_t>(c.value), c.bits) << c.value;
    // As floats, 0.0 and -0.0 compare equal, so this direction cannot tell them apart; the two
    // comparisons of bits above do.
    EXPECT_EQ(BitCopy<float>(c.bits), c.value) << c.value;
  }
  EXPECT_EQ(BitCopy<uint64_t>(-1.0), 0xBFF0000000000000u);
  // The exponent read off: 2^n >= range for the smallest n, plus the sign.
  EXPECT_EQ(LinearWidth(0, 0), 1);
  // The arguments are the largest magnitude and the largest positive value, and the range is the
  // greater of the magnitude and the positive value plus one. A lone -1 has range 1 and needs only
  // the sign bit; 5 has range 6, so n is 3 (8 >= 6) and the width 4.
  EXPECT_EQ(LinearWidth(1, 0), 1);
  EXPECT_EQ(LinearWidth(2, 1), 2);
  EXPECT_EQ(LinearWidth(5, 5), 4);
  EXPECT_EQ(LinearWidth(32768, 32767), 16);
}

// The multiplication must give the truncated quotient for every magnitude a
// block can hold and every step the search can try.
TEST(StepDividerTest, DividesExactly) {
  std::vector<int32_t> steps;
  for (int32_t s = 1; s <= 400; ++s) steps.push_back(s);
  // These lie on and beside powers of two, where a rounded reciprocal is most easily off by one,
  // and go past 65535, where every quotient is 0.
  for (int32_t s : {641, 1000, 4097, 6700, 16383, 16384, 16385, 32767, 32768, 32769, 32770,
                    65535, 65536, 65537, 81904}) {
    steps.push_back(s);
  }
  std::mt19937 random(3);
  for (int i = 0; i < 100; ++i) steps.push_back(1 + static_cast<int32_t>(random() % 90000));
  for (int32_t s : steps) {
    const StepDivider divider(s);
    for (int32_t a = 0; a <= 65535; ++a) {
      ASSERT_EQ(divider.Divide(a), a / s) << a << " / " << s;
    }
    // The values around -s and s are where the quotient leaves 0: at s 3, -2 must give 0 and -3
    // must give -1. For large steps some of them are no 16-bit values and are skipped.
    for (int32_t v : {-32768, -32767, -s, -s + 1, -1, 1, s - 1, s, 32767}) {
      if (v < -32768 || v > 32767) continue;
      ASSERT_EQ(divider.DivideSigned(v), v / s) << v << " / " << s;
    }
  }
}

TEST(BitsPerValueTest, PricesTheModeOfTheLargestValues) {
  struct Case {
    int32_t m, p;
    double bits;
  };
  // Fractions come from packing values together: three values of -1 .. 1 share 5 bits, three of -2
  // .. 2 share 7, and two of -5 .. 5 share 7. The positive maximum matters because linear codes
  // reach one further down than up: -4 .. 3 fits three bits, but a 4 pushes the price to 3.5.
  const Case cases[] = {
      {0, 0, 0.0},   {1, 0, 5.0 / 3.0}, {1, 1, 5.0 / 3.0}, {2, 2, 7.0 / 3.0}, {3, 3, 3.0},
      {4, 3, 3.0},   {4, 4, 3.5},       {5, 0, 3.5},       {6, 6, 4.0},       {8, 7, 4.0},
      {8, 8, 5.0},   {16, 15, 5.0},     {16, 16, 6.0},     {32767, 32767, 16.0},
      {32768, 0, 16.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BitsPerValue(c.m, c.p), c.bits) << "m " << c.m << " p " << c.p;
  }
}

// The search with a step that fits from threshold on: the smallest fitting
// step, found with 1 + k estimates before the bisection and k + 3 in it.
TEST(SearchStepTest, FindsTheSmallestFittingStepWithTheDoublingThenBisection) {
  std::vector<int32_t> tried;
  // From 1 the search jumps by 16 to 17 and by 32 to 49, the first that fits. It then halves the
  // gap between 17, which failed, and 49: 33 and 37 fail, 41 fits, 39 fails and 40 fits.
  EXPECT_EQ(SearchStep(1, [&](int32_t s) { tried.push_back(s); return s >= 40; }), 40);
  EXPECT_EQ(tried, (std::vector<int32_t>{1, 17, 49, 33, 41, 37, 39, 40}));

  for (int32_t start : {1, 6, 101, 32768}) {
    for (int32_t threshold = 1; threshold <= 40000; ++threshold) {
      int calls = 0;
      const int32_t found = SearchStep(start, [&](int32_t s) {
        ++calls;
        return s >= threshold;
      });
      // A start that already fits is returned after a single estimate, and smaller steps are not
      // tried.
      const int32_t want = threshold > start ? threshold : start;
      ASSERT_EQ(found, want) << "start " << start << " threshold " << threshold;
      if (threshold <= start) {
        ASSERT_EQ(calls, 1);
      } else {
        int k = 1;  // steps tried after the start: start + 16 (2^(k+4) - 1)
        while (start + 16 * ((1 << k) - 1) < threshold) ++k;
        // The last failing and the first fitting step lie 16 x 2^(k-1) = 2^(k+3) apart, and
        // halving that gap down to 1 takes k + 3 estimates. Threshold 40 from start 1 has k 2,
        // hence 1 + 2 + 5 = 8 calls.
        ASSERT_EQ(calls, 1 + k + (k + 3)) << "start " << start << " threshold " << threshold;
      }
    }
  }
}

// Values are listed row by row, and the row count follows from their number and columns. The power
// is the smallest n for which every quotient lies in -2^n .. 2^n - 1.
struct BlockCase {
  const char* name;
  int32_t columns;
  int32_t budget;
  std::vector<int16_t> values;
  int32_t step;
  int power;
  std::vector<int16_t> quantised;
};

TEST(QuantiseBlockTest, ChoosesStepQuantisesAndWritesTheHeader) {
  // With divisor 6 the quotients reach 3, which needs 2^2, so the power is 2; a lone -5 becomes
  // -1, which fits -1 .. 0 with power 0. Budget 0 forces every quotient to 0, so magnitude 100
  // needs step 101. Budget -1 means no limit, and the divisor itself is the step.
  const BlockCase cases[] = {
      {"zeros, no limit", 2, -1, {0, 0, 0, 0}, 1, 0, {0, 0, 0, 0}},
      {"zeros, budget 0", 2, 0, {0, 0, 0, 0}, 1, 0, {0, 0, 0, 0}},
      {"divisor 6", 2, -1, {6, -12, 0, 18, 0, 0}, 6, 2, {1, -2, 0, 3, 0, 0}},
      {"only -5", 2, -1, {0, 0, -5, 0}, 5, 0, {0, 0, -1, 0}},
      {"only -32768", 1, -1, {0, -32768, 0}, 32768, 0, {0, -1, 0}},
      {"32767 with step 1", 2, -1, {32767, 1}, 1, 15, {32767, 1}},
      {"-32768 with step 1", 2, -1, {-32768, 1}, 1, 15, {-32768, 1}},
      {"budget 0, magnitude 100", 2, 0, {100, -7, 3, 0}, 101, 0, {0, 0, 0, 0}},
      {"budget below -1 acts as 0", 2, -5, {100, -7, 3, 0}, 101, 0, {0, 0, 0, 0}},
      {"fits at the start step: lossless", 2, 1000, {6, -12, 0, 18}, 6, 2, {1, -2, 0, 3}},
      // Columns of magnitude 100 and 3 over 2 rows: at step 51 the estimate
      // is (5/3 + 0) x 2, at 50 (7/3 + 0) x 2 = 4.67.
      {"budget 4 needs step 51", 2, 4, {100, 3, -100, 0}, 51, 1, {1, 0, -1, 0}},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStream stream;
    const int32_t rows = static_cast<int32_t>(c.values.size()) / c.columns;
    TestPacker packer(stream.file(), c.columns, rows, c.budget);
    ASSERT_TRUE(packer.Init());
    const std::vector<int16_t> input = c.values;
    packer.QuantiseBlock(input.data());
    EXPECT_EQ(input, c.values) << "the input changed";
    EXPECT_EQ(std::vector<int16_t>(packer.block.get(), packer.block.get() + packer.blockSize),
              c.quantised);
    packer.bitWriter->Flush();
    const std::string header = FieldBits({{static_cast<uint32_t>(c.power), 4},
                                          {static_cast<uint32_t>(c.step), 16}});
    EXPECT_EQ(StreamBits(stream.bytes(), 20), header);
    // QuantiseBlock writes the 4-bit power and the 16-bit step and nothing more; the column codes
    // are written separately.
    EXPECT_EQ(packer.bitWriter->totalBits, 20);
  }
}

TEST(QuantiseBlockTest, TruncatesTowardZero) {
  CaptureStream stream;
  TestPacker packer(stream.file(), 4, 2, -1);
  ASSERT_TRUE(packer.Init());
  const int16_t values[] = {5, -5, 2, -2, 7, -7, -1, 32767};
  for (int i = 0; i < 8; ++i) packer.block[i] = values[i];
  // The block is filled by hand, so this runs without a step search. The largest quotient, 32767 /
  // 3 = 10922, exceeds 2^13 = 8192, which makes the power in the header 14.
  packer.QuantiseAndWriteHeader(3);
  const int16_t quantised[] = {1, -1, 0, 0, 2, -2, 0, 10922};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(packer.block[i], quantised[i]) << "value " << values[i];
  packer.bitWriter->Flush();
  EXPECT_EQ(StreamBits(stream.bytes(), 20), FieldBits({{14, 4}, {3, 16}}));
}

TEST(QuantiseBlockTest, EstimatesColumnsInOrderTimesRows) {
  CaptureStream stream;
  TestPacker packer(stream.file(), 4, 3, -1);
  ASSERT_TRUE(packer.Init());
  // Column maxima (magnitude, positive): (1, 0), (2, 2), (4, 4), (8, 8).
  const int16_t values[] = {-1, 2, 4, 8, 0, -2, -4, 0, 0, 0, 0, -8};
  packer.QuantiseBlock(values);
  EXPECT_EQ(packer.maxMagnitude[2], 4);
  EXPECT_EQ(packer.maxPositive[0], 0);
  // The doubles are compared exactly, so the expected sum adds the columns from left to right
  // before multiplying by the rows; another order could round differently.
  EXPECT_EQ(packer.EstimateBits(1), (5.0 / 3.0 + 7.0 / 3.0 + 3.5 + 5.0) * 3);
  EXPECT_EQ(packer.EstimateBits(2), (0.0 + 5.0 / 3.0 + 7.0 / 3.0 + 3.5) * 3);
  EXPECT_EQ(packer.EstimateBits(9), 0.0);
}

// Under any budget the step is the smallest one from the block's divisor up
// whose estimate fits.
TEST(QuantiseBlockTest, StepIsTheSmallestThatFits) {
  std::mt19937 random(99);
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t columns = 1 << (random() % 4);
    const int32_t rows = 1 + static_cast<int32_t>(random() % 6);
    const int32_t scale = 1 << (random() % 16);
    const int32_t factor = 1 + static_cast<int32_t>(random() % 7);
    std::vector<int16_t> values(columns * rows);
    for (int16_t& v : values) {
      const int32_t x = static_cast<int32_t>(random() % (2 * scale + 1)) - scale;
      // Multiplying by factor gives many blocks a common divisor above 1, so the search often
      // starts higher than step 1. Clamping to 16 bits can break that divisor.
      v = static_cast<int16_t>(std::max(-32768, std::min(32767, x * factor)));
    }
    // The budget runs up to almost 20 bits per value, more than the dearest price of 16, so some
    // blocks fit at once and others need a coarse step.
    const int32_t budget = static_cast<int32_t>(random() % (20 * columns * rows));
    CaptureStream stream;
    TestPacker packer(stream.file(), columns, rows, budget);
    ASSERT_TRUE(packer.Init());
    packer.QuantiseBlock(values.data());
    packer.bitWriter->Flush();
    int32_t start = GcdOfValues(values.data(), columns * rows);
    if (start == 0) start = 1;
    // Trying every step in turn gives the answer the faster search must match, which relies on the
    // estimate not growing with the step. The scan ends at 32769 at the latest, where all
    // quotients are 0. Estimating after QuantiseBlock works because the maxima are those of the
    // undivided input.
    int32_t want = start;
    while (packer.EstimateBits(want) > budget) ++want;
    EXPECT_EQ(StreamField(stream.bytes(), 4, 16), static_cast<uint32_t>(want)) << "trial " << trial;
    for (int i = 0; i < columns * rows; ++i) {
      ASSERT_EQ(packer.block[i], values[i] / want);
    }
  }
}

// The step search's test, decided in whole sixths where it can be, answers
// as the estimate in doubles does, at limits on either side of it and on it.
TEST(QuantiseBlockTest, BudgetTestAnswersAsTheEstimate) {
  std::mt19937 random(3);
  struct Shape {
    int32_t columns;
    int32_t rows;
  };
  // The last shape has 134184960 values. At 16 bits each that is 2146959360 bits, just below 2^31,
  // but in sixths of a bit it is six times as much and needs 64-bit arithmetic.
  for (const Shape shape : {Shape{1, 1}, Shape{8, 16}, Shape{128, 16}, Shape{128, 4095},
                            Shape{32768, 4095}}) {
    CaptureStream stream;
    TestPacker packer(stream.file(), shape.columns, shape.rows, -1);
    ASSERT_TRUE(packer.Init());
    for (int trial = 0; trial < (shape.columns > 1000 ? 3 : 200); ++trial) {
      // Maxima below 12 bring up the prices in thirds and halves, those to 400 mixed ones, and the
      // full range the wide linear codes.
      const int32_t scale = trial % 3 == 0 ? 12 : trial % 3 == 1 ? 400 : 32768;
      for (int32_t j = 0; j < shape.columns; ++j) {
        const auto positive = static_cast<int32_t>(random() % static_cast<uint32_t>(scale));
        // The magnitude may not be less than the positive maximum, so it is raised to it where the
        // draw is smaller. It can reach 32768, one more than the positive maximum can.
        const auto magnitude = std::max(positive, static_cast<int32_t>(random() % static_cast<uint32_t>(scale + 1)));
        packer.maxPositive[j] = static_cast<int16_t>(positive);
        packer.maxMagnitude[j] = magnitude;
      }
      for (int i = 0; i < 20; ++i) {
        const int32_t step = 1 + static_cast<int32_t>(random() % (i < 10 ? 40u : 40000u));
        const double estimate = packer.EstimateBits(step);
        const double near = std::floor(estimate);
        // For an estimate of 3.33 the limits are 2, 3, 4, 4 and 0. A whole estimate is itself
        // among them, which tests that a budget met exactly still fits.
        for (const double limit : {near - 1, near, near + 1, std::ceil(estimate), 0.0}) {
          if (limit < 0) continue;
          ASSERT_EQ(packer.FitsBudget(step, limit), estimate <= limit)
              << "step " << step << " limit " << limit << " estimate " << estimate;
        }
      }
    }
  }
}

}  // namespace
