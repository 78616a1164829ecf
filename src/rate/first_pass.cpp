// The first pass of the quality encoder under one budget for the whole
// file. Most of its cost is measuring blocks at steps and following each
// block's choice across the lambdas, and only the lambdas near the one
// chosen matter. So, on an input long enough, a few groups of blocks spread
// evenly over it are measured first, at every other step; where their
// stream would fit the budget's share tells about where the whole file's
// lambda lies, and the pass over every block then follows the lambdas around
// it alone. When the lambda chosen is not inside that window, the pass runs
// again over the whole ladder.
#include <algorithm>
#include <new>

#include "analysis/precise_coder.h"
#include "encoder/encoding.h"
#include "encoder/stretch_encoder.h"
#include "format/acm_format.h"
#include "io/messages.h"
#include "rate/block_measure.h"
#include "rate/budget.h"
#include "rate/first_pass.h"

namespace tonepack::internal {

namespace {

// The pass over every block follows the lambdas from where the sampled
// blocks' stream passes the budget's share of them by kSpread to where it
// falls short of it by as much, and kMargin lambdas on either side.
constexpr double kSpread = 0.15;
constexpr int kMargin = LambdaLadder::kPerDoubling / 8;
// Sampled groups wanted at least, one in kEvery at most, one in kEveryLeast
// at least; fewer groups than that and the whole ladder is followed.
constexpr int64_t kSampledLeast = 10;
constexpr int64_t kEvery = 24;
constexpr int64_t kEveryLeast = 4;

// The first pass's stages in the one-thread encoding loop: the bank's
// values measured into the planners as they come, none packed (the loop's
// own blocks are of one value, and it is given none).
class MeasuringStages : public EncodingStages {
 public:
  explicit MeasuringStages(PlanningBank& bank) : bank(bank) {}
  int32_t Delay() const override { return bank.Delay(); }
  int32_t Analyse(const int16_t* samples, int32_t n, int32_t*) override {
    bank.Feed(samples, n);
    return 0;
  }
  bool PackBlock(const int16_t*) override { return true; }

 private:
  PlanningBank& bank;
};

// Every block of the input, one bank of the most levels through every
// planner, on this thread.
bool PlanInTurn(const EncodingSettings& s, const LevelPlans& plans, SoundFile& input) {
  PlanningBank bank(s, plans);
  std::unique_ptr<int16_t[]> chunk(new (std::nothrow) int16_t[kEncodingChunk]);
  if (!chunk || bank.Init() != EncodingFault::None) return false;
  bank.Begin(0, 0, INT64_MAX);
  MeasuringStages stages(bank);
  EncodingObserver unseen;
  EncodingTally tally;
  EncodingLoop loop(s.samples, 1, stages, unseen, {chunk.get(), nullptr, nullptr}, &tally);
  loop.FeedFrom(input);
  loop.Finish();
  bank.End();
  for (int i = 0; i < plans.count; ++i) plans.plans[i]->Merge(bank.Planner(i).Plan());
  return true;
}

// The delay of the quality bank of the settings' design and levels; false,
// having said why, when the bank cannot be made.
bool QualityDelay(const EncodingSettings& s, int32_t* delay) {
  PreciseCoder probe(MakeDesign(s.design, 0), s.levels, 0);
  if (!probe.Init()) {
    ReportError("Cannot create coder", nullptr);
    return false;
  }
  *delay = probe.Delay();
  return true;
}

// The plans' blocks measured by the stretch encoder's workers (one group in
// every, with every above 1); false, having said why, on a failure.
bool MeasureOnStretches(const EncodingSettings& s, const LevelPlans& plans, SoundFile& input,
                        int64_t every, StretchEncoder* stretches) {
  const EncodingFault fault = stretches->StartMeasure(s, plans, every);
  if (fault == EncodingFault::Coder) return false;
  if (fault == EncodingFault::None) {
    stretches->FeedFrom(input);
    if (stretches->Finish() == EncodingEnd::Complete) return true;
  }
  ReportNoMemory();
  return false;
}

// Every block of the input, over the plans' windows, on the stretches of
// the threads where they suit (delay is the bank's of the settings), else
// on this thread; false, having said why, on a failure.
bool PlanEveryBlock(const EncodingSettings& s, const LevelPlans& plans, int32_t delay,
                    InputSource& source) {
  const SoundFilePtr input = source.Open();
  if (!input) return false;
  if (StretchEncoder::Suits(s, delay)) {
    StretchEncoder stretches;
    return MeasureOnStretches(s, plans, *input, 1, &stretches);
  }
  if (PlanInTurn(s, plans, *input)) return true;
  ReportNoMemory();
  return false;
}

}  // namespace

bool PlanRates(const EncodingSettings& settings, const int32_t* levels, int count,
               InputSource& source, RateChoice* choices, bool sample) {
  if (count < 1 || count > kMaxPlannedLevels) return false;
  EncodingSettings s = settings;
  RatePlan plans[kMaxPlannedLevels];
  LevelPlans wanted;
  wanted.count = count;
  for (int i = 0; i < count; ++i) {
    wanted.levels[i] = levels[i];
    wanted.plans[i] = &plans[i];
    if (!plans[i].Init()) {
      ReportNoMemory();
      return false;
    }
  }
  s.levels = wanted.MostLevels();
  // The budget in whole bytes of the file, as the size is reported.
  const double raw = static_cast<double>(s.samples) * s.sampleBits / 8.0;
  const int64_t bytes = static_cast<int64_t>(raw * s.percents * 0.01);
  const int64_t allowed = bytes > kAcmHeaderSize ? 8 * (bytes - kAcmHeaderSize) : 0;
  // A little room for what the guard changes after the plan.
  const int64_t aim = allowed - allowed / 1024;

  int32_t delay = 0;
  if (!QualityDelay(s, &delay)) return false;
  const int64_t groups = StretchEncoder::Groups(s, delay);
  const int64_t every = sample ? std::min(kEvery, groups / kSampledLeast) : 0;
  if (every >= kEveryLeast) {
    RatePlan sampled[kMaxPlannedLevels];
    LevelPlans sampledPlans = wanted;
    for (int i = 0; i < count; ++i) {
      sampledPlans.plans[i] = &sampled[i];
      if (!sampled[i].Init()) {
        ReportNoMemory();
        return false;
      }
    }
    const SoundFilePtr input = source.Open();
    if (!input) return false;
    // Two groups or more a thread: a bank costs about as much to make as a
    // group to measure.
    EncodingSettings t = s;
    t.threads = static_cast<int>(std::clamp<int64_t>(s.threads, 1, (groups / every + 1) / 2));
    StretchEncoder pass;
    if (!MeasureOnStretches(t, sampledPlans, *input, every, &pass)) return false;
    for (int i = 0; i < count; ++i) {
      // The budget's share of the blocks sampled.
      const int64_t blockSize = int64_t{AcmColumns(levels[i])} * s.subblocks;
      const int64_t blocks = (int64_t{s.samples} + blockSize - 1) / blockSize;
      const double share = static_cast<double>(aim) * static_cast<double>(pass.Measured(i)) /
                           static_cast<double>(blocks);
      const auto fitting = [&](double bits) {
        const int64_t b = bits > 0.0 ? static_cast<int64_t>(bits) : -1;
        return sampled[i].ChooseWithin(b, 0, LambdaLadder::kCount).index;
      };
      wanted.from[i] = std::max(0, fitting(share * (1.0 + kSpread)) - kMargin);
      wanted.to[i] = std::min(LambdaLadder::kCount, fitting(share * (1.0 - kSpread)) + kMargin + 1);
    }
  }
  if (!PlanEveryBlock(s, wanted, delay, source)) return false;

  // Each level's lambda inside its window, unless the first there fits
  // already, or none does: then it may lie beyond, where the ladder goes
  // on, and the level's pass runs again over the whole ladder.
  const RatePlan* final[kMaxPlannedLevels];
  RatePlan::Choice chosen[kMaxPlannedLevels];
  RatePlan redone[kMaxPlannedLevels];
  LevelPlans again;
  int redoneAs[kMaxPlannedLevels];
  for (int i = 0; i < count; ++i) {
    final[i] = &plans[i];
    chosen[i] = plans[i].ChooseWithin(aim, wanted.from[i], wanted.to[i]);
    const bool below = chosen[i].fits && chosen[i].index == wanted.from[i] && wanted.from[i] > 0;
    const bool above = !chosen[i].fits && wanted.to[i] < LambdaLadder::kCount;
    redoneAs[i] = -1;
    if (below || above) {
      if (!redone[again.count].Init()) {
        ReportNoMemory();
        return false;
      }
      redoneAs[i] = again.count;
      again.levels[again.count] = levels[i];
      again.plans[again.count] = &redone[again.count];
      ++again.count;
    }
  }
  if (again.count > 0) {
    EncodingSettings t = s;
    t.levels = again.MostLevels();
    if (!QualityDelay(t, &delay) || !PlanEveryBlock(t, again, delay, source)) return false;
    for (int i = 0; i < count; ++i) {
      if (redoneAs[i] < 0) continue;
      final[i] = &redone[redoneAs[i]];
      chosen[i] = final[i]->ChooseWithin(aim, 0, LambdaLadder::kCount);
    }
  }
  for (int i = 0; i < count; ++i) {
    RateChoice& choice = choices[i];
    choice = RateChoice{};
    const int j = chosen[i].index;
    const int64_t bits = final[i]->BitsAt(j);
    choice.lambda = LambdaLadder::Lambda(j);
    choice.allowedBits = allowed;
    if (j > 0 && bits < aim) {
      // The lambda below passes the aim: blocks take its choice while the
      // room left pays for it.
      choice.finerLambda = LambdaLadder::Lambda(j - 1);
      choice.finerBits = aim - bits;
    }
  }
  return true;
}

bool PlanRate(const EncodingSettings& s, InputSource& source, RateChoice* choice) {
  return PlanRates(s, &s.levels, 1, source, choice);
}

}  // namespace tonepack::internal
