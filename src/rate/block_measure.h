// Measuring blocks for the first pass, for one number of levels: the
// blocks of the quality bank's values, each measured at its candidate steps
// and added to a plan. One bank of the most levels wanted
// feeds the planners of every fewer levels on the way (the values after L
// of its levels are those of a bank of L), so the trials of a levels search
// share one read and one bank.
#pragma once

#include <cstdint>
#include <memory>

#include "analysis/precise_coder.h"
#include "coding/guarded_packer.h"
#include "encoder/encoding_pipeline.h"
#include "rate/budget.h"

namespace tonepack::internal {

// The most numbers of levels planned at once.
inline constexpr int kMaxPlannedLevels = 4;

// Plans for several levels of the same input, shape and budget.
struct LevelPlans {
  int count = 0;
  int32_t levels[kMaxPlannedLevels] = {};
  RatePlan* plans[kMaxPlannedLevels] = {};
  // Each plan's lambdas [from, to) of the ladder; the others stay 0.
  int from[kMaxPlannedLevels] = {};
  int to[kMaxPlannedLevels] = {LambdaLadder::kCount, LambdaLadder::kCount, LambdaLadder::kCount,
                               LambdaLadder::kCount};

  int32_t MostLevels() const {
    int32_t most = 0;
    for (int i = 0; i < count; ++i) most = levels[i] > most ? levels[i] : most;
    return most;
  }
};

class LevelPlanner {
 public:
  LevelPlanner(int32_t levels, int32_t subblocks);
  // Makes all storage; false when it cannot be had.
  bool Init();
  int32_t Levels() const { return levels; }
  int32_t BlockSize() const { return blockSize; }
  // From now on each block adds its bits at the lambdas [from, to) of the
  // ladder alone (at first, at all of them).
  void SetWindow(int from, int to) {
    windowFrom = from;
    windowTo = to;
  }
  // From now on, over the whole ladder, every other step of the ladder is
  // measured and the cost of each between is the mean of its neighbours':
  // half the work, for a plan that only tells about where the lambda lies.
  void MeasureCoarsely() { coarse = true; }
  // The blocks from value first (where a block starts) up to end, of a
  // stream of samples values: the values past samples are zeros.
  void Begin(int64_t first, int64_t end, int64_t samples);
  // The stream's n values from position at on, in order; those outside the
  // blocks begun are passed over.
  void Take(const int32_t* values, int32_t n, int64_t at);
  // Measures the last block begun, made up with zeros.
  void End();
  RatePlan& Plan() { return plan; }
  // The blocks measured so far.
  int64_t Blocks() const { return blocks; }

 private:
  void Measure();

  int32_t levels;
  int32_t blockSize;
  // It measures blocks only: no budget of its own.
  GuardedPacker measurer;
  RatePlan plan;
  std::unique_ptr<int16_t[]> block;
  std::unique_ptr<Candidates> candidates;
  std::unique_ptr<CandidateCosts> costs;  // the block's, measured as the plan asks for them
  int windowFrom = 0;
  int windowTo = LambdaLadder::kCount;
  bool coarse = false;
  int64_t next = 0;  // the position of the next value the blocks take
  int64_t end = 0;
  int64_t samples = 0;
  int32_t fill = 0;
  int64_t blocks = 0;
};

// A bank of the most levels of some plans and a planner for each: the
// values of inputs from a position on, every level's blocks of a range
// measured into its planner's plan, over the plans' windows.
class PlanningBank {
 public:
  // The settings' design, subblocks and samples.
  PlanningBank(const EncodingSettings& s, const LevelPlans& plans);
  // Makes the bank (Coder when it cannot be made) and all storage (Memory
  // when it cannot be had). With coarse, the planners measure coarsely.
  EncodingFault Init(bool coarse = false);
  int32_t Delay() const { return coder.Delay(); }
  // A fresh bank from input position from on: the blocks of values first
  // (where a block of every level starts) up to last, or to each level's
  // end of the stream.
  void Begin(int64_t from, int64_t first, int64_t last);
  // The next n inputs.
  void Feed(const int16_t* input, int32_t n);
  // Measures each level's last block begun.
  void End();
  LevelPlanner& Planner(int i) { return *planners[i]; }

 private:
  const LevelPlans& plans;
  int32_t subblocks;
  int64_t samples;
  PreciseCoder coder;
  std::unique_ptr<LevelPlanner> planners[kMaxPlannedLevels];
  std::unique_ptr<int32_t[]> values[kMaxPlannedLevels];
  int64_t produced[kMaxPlannedLevels] = {};
  int64_t origin = 0;
};

}  // namespace tonepack::internal
