// The guarded packer: rounding quantiser, its estimate, and the decoded
// samples it predicts, checked against the ACM reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "coding/guarded_packer.h"
#include "coding/packer.h"
#include "coding/quantiser.h"
#include "format/acm_format.h"
#include "format/subband_synthesis.h"
#include "io/sound_file.h"
#include "tests/support/capture_stream.h"
#include "tests/support/synthesised.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using encoder_test::CaptureStream;
using testing_support::Bytes;
using testing_support::TempDir;

class TestGuardedPacker : public GuardedPacker {
 public:
  using GuardedPacker::GuardedPacker;
  using GuardedPacker::EstimateBits;
  using GuardedPacker::FitsBudget;
  using GuardedPacker::SixthsPerRow;
  using GuardedPacker::RoundedQuotient;
  using GuardedPacker::block;
  using GuardedPacker::maxMagnitude;
  using GuardedPacker::maxNegative;
  using GuardedPacker::maxPositive;
};

struct QuotientCase {
  int32_t v;
  int32_t step;
  int32_t q;
};

TEST(GuardedPackerTest, RoundsToTheNearestMultipleWithinTheSampleRange) {
  const QuotientCase cases[] = {
      {7, 2, 4},  {-7, 2, -4}, {5, 2, 3},   {5, 3, 2},   {-5, 3, -2},  {4, 3, 1},
      {-4, 3, -1}, {1, 3, 0},  {-1, 3, 0},  {0, 7, 0},   {12, 6, 2},
      // q x step may not leave -32768 .. 32767.
      {32767, 2, 16383}, {-32768, 2, -16384}, {32767, 32768, 0}, {-32768, 32768, -1},
      {-32768, 32769, 0}, {20000, 32767, 1}, {-17000, 32768, -1},
  };
  TestGuardedPacker packer(nullptr, 0, 1, -1);
  for (const QuotientCase& c : cases) {
    EXPECT_EQ(packer.RoundedQuotient(c.v, c.step), c.q) << c.v << " / " << c.step;
  }
}

// The estimate prices each column by its rounded maxima: 5 at step 2 is 3
// (three bits), where truncation would give 2 (7/3 bits).
TEST(GuardedPackerTest, EstimatePricesTheRoundedMaxima) {
  CaptureStream stream;
  TestGuardedPacker packer(stream.file(), 1, 3, -1);
  ASSERT_TRUE(packer.Init());
  packer.maxPositive[0] = 5;
  packer.maxNegative[0] = 1;
  packer.maxMagnitude[0] = 5;
  packer.maxPositive[1] = 0;
  packer.maxNegative[1] = 7;  // rounds to 4 at step 2, linear mode 3
  packer.maxMagnitude[1] = 7;
  EXPECT_DOUBLE_EQ(packer.EstimateBits(2), (BitsPerValue(3, 3) + BitsPerValue(4, 0)) * 3);
  EXPECT_DOUBLE_EQ(packer.EstimateBits(1), (BitsPerValue(5, 5) + BitsPerValue(7, 0)) * 3);
  EXPECT_DOUBLE_EQ(packer.EstimateBits(15), 0.0);
}

// At every step, the estimate's division by multiplication gives the
// rounded quotients themselves, the extremes of the range included.
TEST(GuardedPackerTest, EstimateMatchesTheRoundedQuotientsAtEveryStep) {
  CaptureStream stream;
  TestGuardedPacker packer(stream.file(), 3, 2, -1);
  ASSERT_TRUE(packer.Init());
  const int32_t positive[8] = {32767, 0, 1, 16383, 32766, 12345, 2, 32767};
  const int32_t negative[8] = {32768, 0, 1, 16384, 32767, 0, 30001, 1};
  for (int32_t j = 0; j < 8; ++j) {
    packer.maxPositive[j] = static_cast<int16_t>(positive[j]);
    packer.maxNegative[j] = negative[j];
    packer.maxMagnitude[j] = std::max(positive[j], negative[j]);
  }
  for (int32_t step = 1; step <= 70000; step += step < 600 ? 1 : 97) {
    double sum = 0.0;
    for (int32_t j = 0; j < 8; ++j) {
      const int32_t p = packer.RoundedQuotient(positive[j], step);
      const int32_t n = -packer.RoundedQuotient(-negative[j], step);
      sum += BitsPerValue(std::max(n, p), p);
    }
    ASSERT_EQ(packer.EstimateBits(step), sum * 2) << step;
  }
}

// The step search's question, decided in whole sixths of a bit, has the
// answer of the estimate in doubles, at budgets on either side of it and
// equal to it (whole-numbered estimates, as linear columns give).
TEST(GuardedPackerTest, BudgetTestInSixthsAgreesWithTheEstimate) {
  std::mt19937 random(21);
  struct Shape {
    int32_t levels;
    int32_t rows;
  };
  for (const Shape shape : {Shape{1, 1}, Shape{3, 16}, Shape{6, 16}, Shape{7, 4095}, Shape{10, 7}}) {
    CaptureStream stream;
    TestGuardedPacker packer(stream.file(), shape.levels, shape.rows, -1);
    ASSERT_TRUE(packer.Init());
    const int32_t columns = 1 << shape.levels;
    for (int trial = 0; trial < 200; ++trial) {
      // Small maxima often, so that the grouped prices come up.
      const int32_t scale = trial % 3 == 0 ? 12 : trial % 3 == 1 ? 400 : 32768;
      for (int32_t j = 0; j < columns; ++j) {
        const auto positive = static_cast<int32_t>(random() % static_cast<uint32_t>(scale));
        const auto negative = static_cast<int32_t>(random() % static_cast<uint32_t>(scale + 1));
        packer.maxPositive[j] = static_cast<int16_t>(positive);
        packer.maxNegative[j] = negative;
        packer.maxMagnitude[j] = std::max(positive, negative);
      }
      for (int i = 0; i < 20; ++i) {
        const int32_t step = 1 + static_cast<int32_t>(random() % (i < 10 ? 40u : 40000u));
        const double estimate = packer.EstimateBits(step);
        if (step >= 2) {
          EXPECT_NEAR(static_cast<double>(packer.SixthsPerRow(step)) * shape.rows / 6, estimate,
                      1e-6 * (1 + estimate));
        }
        const double near = std::floor(estimate);
        for (const double limit : {near - 1, near, near + 1, std::ceil(estimate), 0.0}) {
          if (limit < 0) continue;
          ASSERT_EQ(packer.FitsBudget(step, limit), estimate <= limit)
              << "step " << step << " limit " << limit << " estimate " << estimate;
        }
      }
    }
  }
}

// The guard lowers the rows that reach a wrapped sample: its own row and the
// three before it. That is how far the decoder's synthesis carries a value.
TEST(GuardedPackerTest, DecodedValuesReachThreeRowsOn) {
  for (int levels = 1; levels <= 9; ++levels) {
    const int columns = 1 << levels;
    const int rows = 9;
    for (int c = 0; c < columns; ++c) {
      std::vector<int32_t> zeros(static_cast<size_t>(columns) * rows);
      std::vector<int32_t> impulse = zeros;
      impulse[static_cast<size_t>(2 * columns + c)] = 1000;
      SubbandSynthesis a(levels), b(levels);
      ASSERT_TRUE(a.Init() && b.Init());
      a.Synthesize(zeros.data(), rows);
      b.Synthesize(impulse.data(), rows);
      int first = rows, last = -1;
      for (size_t i = 0; i < zeros.size(); ++i) {
        if (zeros[i] != impulse[i]) {
          const int row = static_cast<int>(i) / columns;
          first = std::min(first, row);
          last = std::max(last, row);
        }
      }
      EXPECT_EQ(first, 2) << "levels " << levels << " column " << c;
      EXPECT_LE(last, 2 + 3) << "levels " << levels << " column " << c;
    }
  }
}

struct ShapeCase {
  int levels;
  int rows;
  int32_t budget;
};

// Loud, low-band-heavy blocks whose decoded samples leave the 16-bit range
// unless guarded. What the packer predicts must be what the reader delivers,
// across blocks (the decoder carries state from block to block), and no
// sample may come out wrapped: the guard keeps every synthesised sample in
// range, which shows as a decoded sample that stays near its neighbours.
TEST(GuardedPackerTest, PredictsTheDecodedSamplesAndLetsNoneWrap) {
  const ShapeCase cases[] = {{0, 5, -1}, {1, 1, -1}, {1, 2, 200}, {2, 1, -1}, {3, 3, -1},
                             {4, 2, 300}, {5, 16, -1}, {5, 16, 2000}, {7, 1, -1}};
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "levels " << c.levels << " rows " << c.rows);
    const int columns = 1 << c.levels;
    const int blockSize = columns * c.rows;
    const int blocks = 12;
    std::mt19937 random(static_cast<uint32_t>(c.levels * 100 + c.rows));
    CaptureStream stream;
    AcmHeader header;
    header.sampleCount = static_cast<uint32_t>(blockSize * blocks);
    header.levels = c.levels;
    header.subblocks = c.rows;
    unsigned char bytes[kAcmHeaderSize];
    AcmWriteHeader(header, bytes);
    ASSERT_EQ(std::fwrite(bytes, 1, sizeof bytes, stream.file()), sizeof bytes);
    std::vector<int16_t> predicted;
    {
      GuardedPacker packer(stream.file(), c.levels, c.rows, c.budget);
      ASSERT_TRUE(packer.Init());
      std::vector<int16_t> values(static_cast<size_t>(blockSize));
      std::vector<int16_t> decoded(static_cast<size_t>(blockSize));
      for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < blockSize; ++i) {
          const int column = i % columns;
          // Column 0 carries the loud low band, the others noise.
          const int32_t v = column == 0 ? ((b + i / columns) % 3 == 0 ? -32768 : 32767)
                                        : static_cast<int32_t>(random() % 4001) - 2000;
          values[static_cast<size_t>(i)] = static_cast<int16_t>(v);
        }
        ASSERT_TRUE(packer.PackBlock(values.data(), decoded.data()));
        predicted.insert(predicted.end(), decoded.begin(), decoded.end());
      }
      packer.Finish();
    }
    TempDir dir;
    const std::string path = dir.Write("packed.acm", stream.bytes());
    SoundFilePtr reader(OpenSoundFile(path.c_str(), SoundFileType::Acm));
    ASSERT_TRUE(reader);
    std::vector<int16_t> delivered(predicted.size());
    EXPECT_EQ(reader->Read(delivered.data(), static_cast<int32_t>(delivered.size())),
              static_cast<int32_t>(delivered.size()));
    EXPECT_EQ(delivered, predicted);
    const testing_support::Synthesised synthesised = testing_support::SynthesiseAcmFile(path);
    ASSERT_EQ(synthesised.values.size(), predicted.size());
    EXPECT_EQ(synthesised.WrappedSamples(predicted.size()), 0);
  }
}

}  // namespace
