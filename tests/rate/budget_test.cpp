// One budget for the whole file: a block measured at a step costs the bits
// the packer then writes and loses the error of the rounded values, every
// build alike; the search takes the least error + lambda x bits; and the
// first pass's sums are those of the blocks' choices at every lambda.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "coding/guard_kernels.h"
#include "coding/guarded_packer.h"
#include "format/acm_format.h"
#include "kernels/isa.h"
#include "rate/budget.h"
#include "tests/support/test_packer.h"

using namespace tonepack::internal;

namespace {

class RoundingPacker : public GuardedPacker {
 public:
  using GuardedPacker::GuardedPacker;
  using GuardedPacker::RoundedQuotient;
};

// Blocks of small values with runs of zeros (the escape and grouped modes)
// and of values anywhere in 16 bits (the linear ones).
std::vector<int16_t> Block(int32_t size, int kind, std::mt19937& random) {
  std::vector<int16_t> v(static_cast<size_t>(size));
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::uniform_int_distribution<int> small(-40, 40);
  std::uniform_int_distribution<int> percent(0, 99);
  for (int16_t& x : v) {
    if (kind == 0) x = static_cast<int16_t>(percent(random) < 60 ? 0 : small(random));
    if (kind == 1) x = static_cast<int16_t>(any(random));
    if (kind == 2) x = static_cast<int16_t>(percent(random) < 5 ? any(random) : small(random) / 8);
  }
  if (kind == 1 && size > 1) {
    v[0] = -32768;
    v[1] = 32767;
  }
  return v;
}

TEST(RateControlTest, AStepMeasuredCostsWhatThePackerWrites) {
  std::mt19937 random(5);
  for (Isa isa : RunnableIsas()) {
    const GuardKernels& k = GuardKernelsFor(isa);
    for (int32_t levels : {0, 3, 4, 7}) {
      const int32_t width = int32_t{1} << levels;
      for (int32_t rows : {1, 2, 3, 16, 31}) {
        for (int kind = 0; kind < 3; ++kind) {
          SCOPED_TRACE(testing::Message() << "isa " << static_cast<int>(isa) << " " << width
                                          << "x" << rows << " kind " << kind);
          const int32_t size = width * rows;
          const std::vector<int16_t> values = Block(size, kind, random);
          std::vector<int32_t> m(width), p(width), u(width), z(width), d(width), zero(width),
              paired(width), bitsOf(width);
          std::vector<double> error(width);
          const StepColumns columns{m.data(), p.data(), u.data(), z.data(), d.data(),
                                    zero.data(), paired.data(), error.data()};
          const RoundingPacker rounding(nullptr, levels, rows, -1);
          // The packer's own price of a step, the silent one's included.
          RoundingPacker measurer(nullptr, levels, rows, -1);
          ASSERT_TRUE(measurer.Init());
          for (int32_t step : {1, 2, 3, 7, 10, 25, 100, 1111, 32767, kSilentStep}) {
            SCOPED_TRACE(step);
            const uint64_t measured = k.measureStep(values.data(), width, rows, step, columns);
            const int64_t bits = k.columnBits(columns, width, rows, bitsOf.data());

            // The block rounded value by value, then packed.
            encoder_test::TestPacker packer(nullptr, width, rows, -1);
            ASSERT_TRUE(packer.Init());
            uint64_t wanted = 0;
            for (int32_t i = 0; i < size; ++i) {
              const int32_t q = rounding.RoundedQuotient(values[i], step);
              packer.block[i] = static_cast<int16_t>(q);
              const int64_t off = values[i] - int64_t{q} * step;
              wanted += static_cast<uint64_t>(off * off);
            }
            EXPECT_EQ(measured, wanted);
            packer.PackColumns();
            size_t bytes = 0;
            uint32_t tail = 0;
            int tailCount = 0;
            unsigned char* stream = packer.Bits().Release(&bytes, &tail, &tailCount);
            std::free(stream);
            EXPECT_EQ(bits, static_cast<int64_t>(bytes) * 8 + tailCount);
            const StepCost cost = measurer.CostAt(values.data(), step);
            EXPECT_EQ(cost.error, wanted);
            EXPECT_EQ(cost.bits, kAcmPowerBits + kAcmStepBits + bits);
          }
        }
      }
    }
  }
}

TEST(RateControlTest, TakesTheLeastErrorPlusLambdaBitsTheLargerStepOnATie) {
  Candidates c;
  const int32_t steps[] = {1, 2, 3, 4, kSilentStep};
  for (int32_t s : steps) c.steps[c.count++] = s;
  c.ladder = 4;
  // error, bits: each step saves bits and loses error.
  const StepCost costs[] = {
      {1, 0, 1000}, {2, 100, 900}, {3, 400, 700}, {4, 1600, 600}, {kSilentStep, 50000, 100}};
  const auto choose = [&](double lambda) {
    return c.steps[ChooseCandidate(c, lambda, [&](int i) -> const StepCost& { return costs[i]; })];
  };
  EXPECT_EQ(choose(0.0625), 1);
  EXPECT_EQ(choose(1.0), 2);  // 100 + 900 against 0 + 1000: a tie
  EXPECT_EQ(choose(1.2), 2);
  EXPECT_EQ(choose(2.0), 3);
  EXPECT_EQ(choose(1000.0), kSilentStep);
  // A block silent at every step of the ladder has only its extras.
  Candidates silent;
  silent.steps[0] = kSilentStep;
  silent.count = 1;
  EXPECT_EQ(ChooseCandidate(silent, 3.0, [&](int) -> const StepCost& { return costs[4]; }), 0);
}

// The plan's bits at each lambda are those of every block's choice there,
// and it chooses the smallest lambda whose bits fit.
TEST(RateControlTest, PlanSumsTheChoicesAtEveryLambda) {
  std::mt19937 random(9);
  RatePlan plan;
  ASSERT_TRUE(plan.Init());
  struct Measured {
    Candidates candidates;
    std::vector<StepCost> costs;
  };
  std::vector<Measured> blocks;
  RoundingPacker packer(nullptr, 4, 8, 1000);
  ASSERT_TRUE(packer.Init());
  for (int b = 0; b < 12; ++b) {
    const std::vector<int16_t> values = Block(128, b % 3, random);
    Measured m;
    packer.FindCandidates(values.data(), &m.candidates);
    for (int i = 0; i < m.candidates.count; ++i) {
      m.costs.push_back(packer.CostAt(values.data(), m.candidates.steps[i]));
    }
    CandidateCosts costs(packer);
    costs.Begin(values.data(), m.candidates);
    plan.AddWithin(m.candidates, costs, 0, LambdaLadder::kCount);
    blocks.push_back(m);
  }
  int64_t previous = INT64_MAX;
  for (int j = 0; j < LambdaLadder::kCount; j += 37) {
    int64_t sum = 0;
    for (const Measured& m : blocks) {
      const int i = ChooseCandidate(m.candidates, LambdaLadder::Lambda(j),
                                    [&](int n) -> const StepCost& { return m.costs[n]; });
      sum += m.costs[i].bits;
    }
    EXPECT_EQ(plan.BitsAt(j), sum) << j;
    EXPECT_LE(sum, previous);
    previous = sum;
  }
  const int64_t allowed = plan.BitsAt(2000) + 1;
  const int j = plan.Choose(allowed);
  EXPECT_LE(plan.BitsAt(j), allowed);
  EXPECT_TRUE(j == 0 || plan.BitsAt(j - 1) > allowed);
  EXPECT_EQ(plan.Choose(-1), LambdaLadder::kCount - 1);
}

}  // namespace

namespace {

// Held to a limit the blocks' choices would pass, the stream stays within
// it: the blocks near the end go at coarser steps, none needlessly as zeros.
TEST(RateControlTest, TheStreamKeepsToItsLimit) {
  std::mt19937 random(3);
  const int32_t levels = 4;
  const int32_t rows = 8;
  const int32_t blockSize = (1 << levels) * rows;
  const int blocks = 10;
  std::vector<std::vector<int16_t>> values;
  // Values that no decoded sample wraps at, so that the guard lowers none.
  std::uniform_int_distribution<int> moderate(-1500, 1500);
  for (int b = 0; b < blocks; ++b) {
    std::vector<int16_t> v(blockSize);
    for (int16_t& x : v) x = static_cast<int16_t>(moderate(random));
    values.push_back(v);
  }
  const auto pack = [&](int64_t limit, int64_t* bits) {
    GuardedPacker packer(nullptr, levels, rows, -1);
    EXPECT_TRUE(packer.Init());
    packer.SetLambda(0.0625);
    if (limit >= 0) packer.LimitBits(limit, blocks);
    std::vector<int16_t> decoded(blockSize);
    std::vector<int32_t> steps;
    for (const std::vector<int16_t>& v : values) {
      const int32_t step = packer.Quantise(v.data(), nullptr);
      EXPECT_TRUE(packer.PackQuantised(step, nullptr, decoded.data()));
    }
    size_t size = 0;
    uint32_t tail = 0;
    int tailCount = 0;
    std::free(packer.Bits().Release(&size, &tail, &tailCount));
    *bits = static_cast<int64_t>(size) * 8 + tailCount;
  };
  int64_t free = 0;
  pack(-1, &free);
  int64_t held = 0;
  pack(free / 2, &held);
  EXPECT_LE(held, free / 2);
  // Zeros for the blocks over the limit would leave most of a block's bits
  // unspent.
  EXPECT_GE(held, free / 2 - free / blocks / 2);
}

}  // namespace
