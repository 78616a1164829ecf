// Every build of the encoder's integer kernels gives exactly the portable
// build's results, on random values and on the extremes, at lengths that do
// and do not fill whole vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "coding/guard_kernels.h"
#include "coding/packer_kernels.h"
#include "coding/quantiser.h"
#include "encoder/encoding_pipeline.h"
#include "kernels/isa.h"

using namespace tonepack::internal;

namespace {

const int32_t kLengths[] = {0, 1, 7, 8, 31, 33, 256, 1001};

// Fills a vector with n random values in low .. high. It draws from the caller's generator, so
// successive calls give different data. Above two values the first is forced to low and the last
// to high, so a block of width w has low in column 0 and high in its last column. Equal bounds
// give a constant vector.
std::vector<int16_t> Samples(int32_t n, std::mt19937& random, int16_t low, int16_t high) {
  std::uniform_int_distribution<int> pick(low, high);
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int16_t& x : v) x = static_cast<int16_t>(pick(random));
  // The extremes, where there is room.
  if (n > 2) {
    v[0] = low;
    v[static_cast<size_t>(n) - 1] = high;
  }
  return v;
}

// The generator runs on through the loops, so each build and length gets fresh data, and the
// reference is run again on that same data rather than kept from an earlier pass.
TEST(KernelsTest, PipelineBuildsAgree) {
  const PipelineKernels& reference = PipelineKernelsFor(Isa::kPortable);
  std::mt19937 random(7);
  for (Isa isa : RunnableIsas()) {
    const PipelineKernels& k = PipelineKernelsFor(isa);
    for (int32_t n : kLengths) {
      SCOPED_TRACE(testing::Message() << "isa " << static_cast<int>(isa) << " n " << n);
      // Only about one value in six of this range lies within 16 bits (65536 of 400001), so both
      // the clipped and the unclipped path are taken often within one vector.
      std::uniform_int_distribution<int32_t> wide(-200000, 200000);
      std::vector<int32_t> values(static_cast<size_t>(n));
      for (int32_t& v : values) v = wide(random);
      std::vector<int16_t> want(values.size()), got(values.size());
      // Both records start from the same nonzero state, so a build that treats the values already
      // in the record differently from the portable one shows up. At n 0 this state is all there
      // is to compare.
      Clipping wantClipping{3, 40000, -40000}, gotClipping{3, 40000, -40000};
      reference.clip(values.data(), n, want.data(), &wantClipping);
      k.clip(values.data(), n, got.data(), &gotClipping);
      EXPECT_EQ(got, want);
      EXPECT_EQ(gotClipping.count, wantClipping.count);
      EXPECT_EQ(gotClipping.largest, wantClipping.largest);
      EXPECT_EQ(gotClipping.smallest, wantClipping.smallest);

      const std::vector<int16_t> a = Samples(n, random, -32768, 32767);
      // Equal bounds make b all 32767, while a starts with -32768 for n above 2. That difference
      // is 65535 in magnitude and its square, 4294836225, is beyond a signed 32-bit integer, so a
      // lane that is too narrow gives another sum.
      const std::vector<int16_t> b = Samples(n, random, 32767, 32767);
      EXPECT_EQ(k.squaredDifference(a.data(), b.data(), n),
                reference.squaredDifference(a.data(), b.data(), n));
    }
  }
}

TEST(KernelsTest, GuardBuildsAgree) {
  const GuardKernels& reference = GuardKernelsFor(Isa::kPortable);
  std::mt19937 random(11);
  for (Isa isa : RunnableIsas()) {
    const GuardKernels& k = GuardKernelsFor(isa);
    for (int32_t width : {1, 8, 33}) {
      for (int32_t rows : {1, 3, 16}) {
        SCOPED_TRACE(testing::Message() << "isa " << static_cast<int>(isa) << " " << width << "x"
                                        << rows);
        const int32_t size = width * rows;
        // Rows lie one after another, so column j of row r is at r x width + j. From three values
        // on, column 0 holds -32768, whose magnitude 32768 does not fit int16_t; that is why the
        // negative and magnitude maxima are 32-bit.
        const std::vector<int16_t> block = Samples(size, random, -32768, 32767);

        std::vector<int16_t> wantCopy(block.size()), gotCopy(block.size());
        std::vector<int16_t> wantPositive(width), gotPositive(width);
        std::vector<int32_t> wantNegative(width), gotNegative(width);
        std::vector<int32_t> wantMagnitude(width), gotMagnitude(width);
        reference.takeMaxima(block.data(), wantCopy.data(), width, size, wantPositive.data(),
                             wantNegative.data(), wantMagnitude.data());
        k.takeMaxima(block.data(), gotCopy.data(), width, size, gotPositive.data(),
                     gotNegative.data(), gotMagnitude.data());
        EXPECT_EQ(gotCopy, wantCopy);
        EXPECT_EQ(gotPositive, wantPositive);
        EXPECT_EQ(gotNegative, wantNegative);
        EXPECT_EQ(gotMagnitude, wantMagnitude);

        for (int32_t step : {2, 3, 255, 32767}) {
          EXPECT_EQ(k.sumOfSixths(wantPositive.data(), wantNegative.data(), width, step),
                    reference.sumOfSixths(wantPositive.data(), wantNegative.data(), width, step));
          std::vector<int16_t> want = block, got = block;
          reference.roundToSteps(want.data(), size, step);
          // Each build carries on from its own rounded block, so one difference here can also fail
          // the powerNeed and amplitudes checks below. Read the first failure of a step first.
          k.roundToSteps(got.data(), size, step);
          EXPECT_EQ(got, want) << "step " << step;
          EXPECT_EQ(k.powerNeed(got.data(), size), reference.powerNeed(want.data(), size));
          std::vector<int32_t> wantAmplitudes(block.size()), gotAmplitudes(block.size());
          reference.amplitudes(want.data(), size, step, wantAmplitudes.data());
          k.amplitudes(got.data(), size, step, gotAmplitudes.data());
          EXPECT_EQ(gotAmplitudes, wantAmplitudes);
        }

        // The bound 2^30 is 32768 x 2^15, so division by 2^15 brings these values to about the
        // 16-bit range, whereas undivided nearly all of them lie outside it. The levels 0, 7 and
        // 15 thus span both situations.
        std::uniform_int_distribution<int32_t> synthesised(-(1 << 30), 1 << 30);
        std::vector<int32_t> row(block.size());
        for (int32_t& v : row) v = synthesised(random);
        for (int32_t levels : {0, 7, 15}) {
          // The whole block is passed as a single row here, so the lengths run from 1 to 528
          // values.
          EXPECT_EQ(k.rowWraps(row.data(), size, levels), reference.rowWraps(row.data(), size, levels));
          std::vector<int16_t> want(block.size()), got(block.size());
          reference.deliver(row.data(), size, levels, want.data());
          k.deliver(row.data(), size, levels, got.data());
          EXPECT_EQ(got, want);
        }
      }
    }
  }
}

// The expected results come from scalar loops written out in the test, not from the portable build
// as in the two tests above, so an error common to every build would also be caught.
TEST(KernelsTest, PackerBuildsAgreeWithThePlainLoops) {
  std::mt19937 random(13);
  for (Isa isa : RunnableIsas()) {
    const PackerKernels& k = PackerKernelsFor(isa);
    for (int32_t width : {1, 8, 33, 128}) {
      for (int32_t rows : {1, 2, 3, 16}) {
        SCOPED_TRACE(testing::Message() << "isa " << static_cast<int>(isa) << " " << width << "x"
                                        << rows);
        const int32_t size = width * rows;
        // Wide values in some blocks, small ones with many zeros in others.
        std::vector<int16_t> block = Samples(size, random, -32768, 32767);
        if (rows % 2 == 0) {
          // The remainder keeps the sign of v, so the values end up in -3 .. 3, and about half are
          // zero: a third by the draw, and a quarter of the rest as multiples of 4. Blocks of 2
          // and 16 rows are small this way, those of 1 and 3 rows stay wide.
          for (int16_t& v : block) v = static_cast<int16_t>(random() % 3 == 0 ? 0 : v % 4);
        }

        std::vector<int16_t> copy(block.size()), positive(width);
        std::vector<int32_t> magnitude(width);
        k.takeMaxima(block.data(), copy.data(), width, size, positive.data(), magnitude.data());
        EXPECT_EQ(copy, block);
        for (int32_t j = 0; j < width; ++j) {
          // Starting from 0 means a column without positive values reports 0. The 32-bit v lets
          // -32768 be negated to 32768.
          int32_t p = 0, m = 0;
          for (int32_t r = 0; r < rows; ++r) {
            const int32_t v = block[r * width + j];
            p = std::max(p, v);
            m = std::max(m, v < 0 ? -v : v);
          }
          ASSERT_EQ(positive[j], p);
          ASSERT_EQ(magnitude[j], m);
        }

        // The need is the smallest n, at least 1, for which every value lies in -n .. n - 1: 3
        // needs 4, -4 also needs 4, and an all-zero block needs 1.
        int32_t need = 1;
        for (int16_t v : block) need = std::max(need, v < 0 ? -int32_t{v} : v + 1);
        EXPECT_EQ(k.powerNeed(block.data(), size), need);
        for (int32_t step : {1, 2, 3, 255, 32767, 40000}) {
          int64_t sixths = 0;
          for (int32_t j = 0; j < width; ++j) {
            // Six times a price is whole, since prices come in thirds and halves of a bit: 5/3
            // gives 10, 7/3 gives 14 and 3.5 gives 21. The cast therefore drops no fraction. At
            // step 40000 every quotient is 0 and so is the sum.
            sixths += static_cast<int64_t>(6 * BitsPerValue(magnitude[j] / step, positive[j] / step));
          }
          EXPECT_EQ(k.sumOfSixths(magnitude.data(), positive.data(), width, step), sixths)
              << "step " << step;
          // Division is checked from step 2 up; at step 1 the quotients would be the values
          // themselves.
          if (step == 1) continue;
          std::vector<int16_t> divided = block;
          int32_t dividedNeed = 1;
          for (int16_t& v : divided) {
            v = static_cast<int16_t>(v / step);  // truncates toward zero
            // The need is taken from the quotients, not the inputs, because divide returns it
            // along with the division: at step 3, 8 becomes 2 and needs 3, while -8 becomes -2 and
            // needs 2.
            dividedNeed = std::max(dividedNeed, v < 0 ? -int32_t{v} : v + 1);
          }
          std::vector<int16_t> got = block;
          EXPECT_EQ(k.divide(got.data(), size, step), dividedNeed) << "step " << step;
          EXPECT_EQ(got, divided) << "step " << step;
        }
      }
    }
  }
}

// The packer's division is done in floats: every 16-bit value, at every
// step to 1024 and at steps spread over the rest of the 16-bit range, comes
// out as the integer division's truncation.
TEST(KernelsTest, PackerDivisionIsExactForEveryValue) {
  std::vector<int16_t> all(65536);
  for (int32_t i = 0; i < 65536; ++i) all[static_cast<size_t>(i)] = static_cast<int16_t>(i - 32768);
  std::vector<int32_t> steps;
  for (int32_t step = 2; step <= 1024; ++step) steps.push_back(step);
  for (int32_t step = 1031; step <= 65535; step += 997) steps.push_back(step);
  // These sit around the points where the last nonzero quotients vanish: 32768 still gives -1 for
  // -32768 and 0 for everything else, and 32769 gives 0 throughout.
  for (int32_t step : {16383, 16384, 16385, 32767, 32768, 32769, 65535}) steps.push_back(step);
  for (Isa isa : RunnableIsas()) {
    const PackerKernels& k = PackerKernelsFor(isa);
    std::vector<int16_t> got(all.size());
    for (int32_t step : steps) {
      // divide works in place, so the full set of values is restored before each step.
      got = all;
      k.divide(got.data(), static_cast<int32_t>(got.size()), step);
      for (size_t i = 0; i < all.size(); ++i) {
        // The assertion ends the test at the first wrong quotient, where an expectation could
        // print up to 65536 messages for one step.
        ASSERT_EQ(got[i], all[i] / step) << "isa " << static_cast<int>(isa) << " step " << step;
      }
    }
  }
}

}  // namespace
