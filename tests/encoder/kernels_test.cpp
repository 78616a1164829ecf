// Every build of the encoder's integer kernels gives exactly the portable
// build's results, on random values and on the extremes, at lengths that do
// and do not fill whole vectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "encoder/encoding_pipeline.h"
#include "encoder/guard_kernels.h"
#include "kernels/isa.h"

using namespace tonepack::internal;

namespace {

// 8 and 256 are multiples of eight, 7 and 31 fall one short of one, and 33 and 1001 run one past.
// 0 must leave the outputs and running totals untouched.
const int32_t kLengths[] = {0, 1, 7, 8, 31, 33, 256, 1001};

// Both bounds can be drawn. Above two elements the first is set to low and the last to high, so
// the extremes sit at the start of the vector part and at the very end, where a leftover loop may
// handle them.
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

// The portable build is the reference. Both builds get the same input, and the checks do not stop
// the test, so one run can show several differing lengths or instruction sets.
TEST(KernelsTest, PipelineBuildsAgree) {
  const PipelineKernels& reference = PipelineKernelsFor(Isa::kPortable);
  std::mt19937 random(7);
  for (Isa isa : RunnableIsas()) {
    const PipelineKernels& k = PipelineKernelsFor(isa);
    for (int32_t n : kLengths) {
      SCOPED_TRACE(testing::Message() << "isa " << static_cast<int>(isa) << " n " << n);
      // The range is about six times that of 16 bits, so roughly five values in six have to be
      // clipped, on both sides.
      std::uniform_int_distribution<int32_t> wide(-200000, 200000);
      std::vector<int32_t> values(static_cast<size_t>(n));
      for (int32_t& v : values) v = wide(random);
      std::vector<int16_t> want(values.size()), got(values.size());
      // The records start with earlier results in them, so a kernel has to add to the count and
      // widen the extremes. One that started afresh would lose the 3, and at length 0 the record
      // must stay as it is.
      Clipping wantClipping{3, 40000, -40000}, gotClipping{3, 40000, -40000};
      reference.clip(values.data(), n, want.data(), &wantClipping);
      k.clip(values.data(), n, got.data(), &gotClipping);
      EXPECT_EQ(got, want);
      EXPECT_EQ(gotClipping.count, wantClipping.count);
      EXPECT_EQ(gotClipping.largest, wantClipping.largest);
      EXPECT_EQ(gotClipping.smallest, wantClipping.smallest);

      const std::vector<int16_t> a = Samples(n, random, -32768, 32767);
      // With both bounds equal, all samples are 32767. Against the -32768 that opens a longer
      // block, the difference is 65535 and its square 4294836225, so even one term overflows a
      // signed 32-bit sum.
      const std::vector<int16_t> b = Samples(n, random, 32767, 32767);
      EXPECT_EQ(k.squaredDifference(a.data(), b.data(), n),
                reference.squaredDifference(a.data(), b.data(), n));
    }
  }
}

// The kernels run in a chain: the maxima from takeMaxima go into sumOfSixths, and the block
// rounded by roundToSteps goes into powerNeed and amplitudes.
TEST(KernelsTest, GuardBuildsAgree) {
  const GuardKernels& reference = GuardKernelsFor(Isa::kPortable);
  std::mt19937 random(11);
  for (Isa isa : RunnableIsas()) {
    const GuardKernels& k = GuardKernelsFor(isa);
    for (int32_t width : {1, 8, 33}) {
      for (int32_t rows : {1, 3, 16}) {
        SCOPED_TRACE(testing::Message() << "isa " << static_cast<int>(isa) << " " << width << "x"
                                        << rows);
        // The copy holds one value per element of the block, while the three maxima arrays hold
        // one per column, so they have width entries. Sizes run from 1 to 33 * 16 = 528.
        const int32_t size = width * rows;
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
          // Both builds get the reference's maxima here, so a fault in takeMaxima does not show up
          // a second time as a wrong sum.
          EXPECT_EQ(k.sumOfSixths(wantPositive.data(), wantNegative.data(), width, step),
                    reference.sumOfSixths(wantPositive.data(), wantNegative.data(), width, step));
          // roundToSteps works in place, so each step starts from a new copy of the block.
          // Otherwise step 3 would see values already rounded to step 2.
          std::vector<int16_t> want = block, got = block;
          reference.roundToSteps(want.data(), size, step);
          k.roundToSteps(got.data(), size, step);
          EXPECT_EQ(got, want) << "step " << step;
          EXPECT_EQ(k.powerNeed(got.data(), size), reference.powerNeed(want.data(), size));
          std::vector<int32_t> wantAmplitudes(block.size()), gotAmplitudes(block.size());
          // The amplitudes are taken from the rounded block with the same step, so this call has
          // to come after roundToSteps.
          reference.amplitudes(want.data(), size, step, wantAmplitudes.data());
          k.amplitudes(got.data(), size, step, gotAmplitudes.data());
          EXPECT_EQ(gotAmplitudes, wantAmplitudes);
        }

        std::uniform_int_distribution<int32_t> synthesised(-(1 << 30), 1 << 30);
        // The whole block is passed as a single row, so the length is size and not width. rowWraps
        // and deliver see the same values and the same levels.
        std::vector<int32_t> row(block.size());
        for (int32_t& v : row) v = synthesised(random);
        for (int32_t levels : {0, 7, 15}) {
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

}  // namespace
