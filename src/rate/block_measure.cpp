// Measuring blocks into plans: each level's planner gathers the bank's
// values into blocks and adds each block's cost at its candidate steps to
// its plan; the planning bank feeds every planner from one bank.
#include "rate/block_measure.h"

#include <algorithm>
#include <new>

#include "analysis/coder.h"
#include "encoder/encoding_pipeline.h"
#include "format/acm_format.h"

namespace tonepack::internal {

LevelPlanner::LevelPlanner(int32_t levels, int32_t subblocks)
    : levels(levels),
      blockSize(AcmColumns(levels) * subblocks),
      measurer(nullptr, levels, subblocks, -1) {}

// Take and End write into this storage, so neither may run unless this returned true. The costs
// are tied to the measurer before it is set up, and nothing is asked of them until Measure.
bool LevelPlanner::Init() {
  block.reset(new (std::nothrow) int16_t[static_cast<size_t>(blockSize)]);
  candidates.reset(new (std::nothrow) Candidates);
  if (!block || !candidates) return false;
  costs.reset(new (std::nothrow) CandidateCosts(measurer));
  return costs && measurer.Init() && plan.Init();
}

// The plan and the block count are left alone, so several ranges add up in one plan. A block begun
// but not ended is dropped, since fill returns to 0.
void LevelPlanner::Begin(int64_t from, int64_t to, int64_t count) {
  next = from;
  end = to;
  samples = count;
  fill = 0;
}

void LevelPlanner::Measure() {
  measurer.FindCandidates(block.get(), candidates.get());
  costs->Begin(block.get(), *candidates);
  if (windowFrom == 0 && windowTo == LambdaLadder::kCount) {
    // Every candidate is looked at over the whole ladder: measured at once,
    // the plan's runs end where they cross.
    const int ladder = candidates->ladder;
    for (int i = 0; i < candidates->count; ++i) {
      // With a ladder of 6 steps, 1 and 3 are left out, while 5 is measured because it has no
      // upper neighbour in the ladder. Candidates past the ladder are measured too.
      if (coarse && i % 2 == 1 && i + 1 < ladder) continue;
      costs->Set(i, measurer.CostAt(block.get(), candidates->steps[i]));
    }
    // Needs the loop above finished: both neighbours of an odd step are even ones, already
    // measured.
    for (int i = 1; coarse && i + 1 < ladder; i += 2) {
      const StepCost& below = (*costs)(i - 1);
      const StepCost& above = (*costs)(i + 1);
      StepCost between;
      between.step = candidates->steps[i];
      between.error = below.error / 2 + above.error / 2;
      between.bits = (below.bits + above.bits) / 2;
      costs->Set(i, between);
    }
  }
  plan.AddWithin(*candidates, *costs, windowFrom, windowTo);
  ++blocks;
}

void LevelPlanner::Take(const int32_t* values, int32_t n, int64_t at) {
  // The end may lie past the samples when the last block is a partial one; End makes up the
  // difference.
  const int64_t last = std::min(end, samples);
  const int64_t from = std::max(next, at);
  const int64_t to = std::min(at + n, last);
  if (from < to) {
    Clipping unused;
    FillBlocks(values + (from - at), static_cast<int32_t>(to - from), block.get(), blockSize,
               &fill, &unused, [this](const int16_t*) {
                 Measure();
                 return true;
               });
  }
  // Never moves back. With next 100, eight values at 96 give the last four to the blocks and next
  // becomes 104.
  next = std::max({next, from, to});
}

void LevelPlanner::End() {
  if (CompleteBlock(block.get(), blockSize, &fill)) Measure();
}

// The plans are held by reference, so they must outlive the bank and keep their count and levels.
PlanningBank::PlanningBank(const EncodingSettings& s, const LevelPlans& plans)
    : plans(plans),
      subblocks(s.subblocks),
      samples(s.samples),
      coder(MakeDesign(s.design, 0), plans.MostLevels(), kPreciseChunk) {}

EncodingFault PlanningBank::Init(bool coarse) {
  if (!coder.Init()) return coder.OutOfMemory() ? EncodingFault::Memory : EncodingFault::Coder;
  for (int i = 0; i < plans.count; ++i) {
    planners[i].reset(new (std::nothrow) LevelPlanner(plans.levels[i], subblocks));
    values[i].reset(new (std::nothrow) int32_t[kPreciseChunk]);
    if (!planners[i] || !planners[i]->Init() || !values[i]) return EncodingFault::Memory;
    planners[i]->SetWindow(plans.from[i], plans.to[i]);
    if (coarse) planners[i]->MeasureCoarsely();
  }
  return EncodingFault::None;
}

void PlanningBank::Begin(int64_t from, int64_t first, int64_t last) {
  coder.Reset();
  origin = from;
  for (int i = 0; i < plans.count; ++i) {
    const int64_t bs = planners[i]->BlockSize();
    // The stream's end is rounded up to a whole block: 1000 samples in blocks of 256 end at 1024,
    // unless last comes sooner.
    planners[i]->Begin(first, std::min(last, (samples + bs - 1) / bs * bs), samples);
    produced[i] = 0;
  }
}

void PlanningBank::Feed(const int16_t* input, int32_t n) {
  int32_t* outputs[Coder::kMaxLevels + 1] = {};
  int32_t counts[Coder::kMaxLevels + 1] = {};
  // Slots go by number of levels, so each plan needs a number of its own: of two alike, only the
  // later one's buffer would be passed.
  for (int i = 0; i < plans.count; ++i) outputs[plans.levels[i]] = values[i].get();
  for (int32_t at = 0; at < n; at += kPreciseChunk) {
    const int32_t piece = std::min(n - at, kPreciseChunk);
    coder.ProcessLevels(input + at, piece, outputs, counts);
    // A fresh bank's value k is of position origin + k, at every level.
    for (int i = 0; i < plans.count; ++i) {
      const int32_t m = counts[plans.levels[i]];
      planners[i]->Take(values[i].get(), m, origin + produced[i]);
      // Levels may yield different counts for one piece, so each keeps its own position, advanced
      // only after Take has used it.
      produced[i] += m;
    }
  }
}

void PlanningBank::End() {
  for (int i = 0; i < plans.count; ++i) planners[i]->End();
}

}  // namespace tonepack::internal
