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
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "analysis/precise_coder.h"
#include "encoder/chunk_reader.h"
#include "encoder/encoding.h"
#include "encoder/segments.h"
#include "encoder/stretch_encoder.h"
#include "encoder/thread_pool.h"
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

// Every block of the input, one bank of the most levels through every
// planner, on this thread.
bool PlanInTurn(const EncodingSettings& s, const LevelPlans& plans, SoundFile& input) {
  PlanningBank bank(s, plans);
  std::unique_ptr<int16_t[]> chunk(new (std::nothrow) int16_t[kEncodingChunk]);
  if (!chunk || bank.Init() != EncodingFault::None) return false;
  bank.Begin(0, 0, INT64_MAX);
  ChunkReader chunks(input, s.samples);
  for (int32_t n; (n = chunks.Next()) > 0;) {
    chunks.ReadTo(chunk.get());
    bank.Feed(chunk.get(), n);
  }
  // The zeros that bring the held-back values out.
  std::memset(chunk.get(), 0, sizeof(int16_t) * kEncodingChunk);
  for (int64_t left = bank.Delay(); left > 0; left -= kEncodingChunk) {
    bank.Feed(chunk.get(), static_cast<int32_t>(std::min<int64_t>(left, kEncodingChunk)));
  }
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

// Every block of the input, over the plans' windows, on the stretches of
// the threads where they suit (delay is the bank's of the settings), else
// on this thread; false, having said why, on a failure.
bool PlanEveryBlock(const EncodingSettings& s, const LevelPlans& plans, int32_t delay,
                    InputSource& source) {
  const SoundFilePtr input = source.Open();
  if (!input) return false;
  if (StretchEncoder::Suits(s, delay)) {
    // Stretches measured on the threads, their sums added in any order.
    EncodingObserver unseen;
    StretchEncoder stretches;
    const EncodingFault fault = stretches.Start(s, nullptr, unseen, nullptr, &plans);
    if (fault == EncodingFault::Coder) return false;
    if (fault == EncodingFault::None) {
      stretches.FeedFrom(*input);
      if (stretches.Finish() == EncodingEnd::Complete) return true;
    }
  } else if (PlanInTurn(s, plans, *input)) {
    return true;
  }
  ReportNoMemory();
  return false;
}

// The groups of blocks the sampled pass measures: the input cut into
// segments, every every-th of them from the middle of the first every.
struct Sampling {
  Segments groups;
  int64_t every = 0;
  int64_t count = 0;  // groups sampled; 0: the input is too short

  int64_t Group(int64_t k) const { return (k * every + every / 2) * groups.length; }
  int64_t InputFrom(int64_t k) const { return groups.InputFrom(Group(k)); }
  int64_t InputTo(int64_t k) const { return groups.InputTo(Group(k)); }
};

Sampling SamplingFor(const EncodingSettings& s, int32_t delay) {
  Sampling p;
  p.groups = Segments(s, delay);
  // A group at least twice its bank's warm-up.
  p.groups.SetLength(std::max(4 * int64_t{p.groups.blockSize}, 2 * (p.groups.window + delay)));
  const int64_t groups = (int64_t{s.samples} + p.groups.length - 1) / p.groups.length;
  p.every = std::min(kEvery, groups / kSampledLeast);
  if (p.every < kEveryLeast) return p;
  p.count = groups / p.every;
  return p;
}

// Measures the sampled groups, coarsely, into the plans, on up to threads
// threads; false when memory ran out.
class SampledPass {
 public:
  SampledPass(const EncodingSettings& s, const LevelPlans& plans, const Sampling& sampling)
      : s(s), plans(plans), sampling(sampling) {}

  bool Run(SoundFile& input) {
    // Two groups or more a thread: a bank costs about as much to make as
    // a group to measure.
    const int64_t threads = std::clamp<int64_t>(s.threads, 1, (sampling.count + 1) / 2);
    const size_t jobs = static_cast<size_t>(threads == 1 ? 1 : 2 * threads);
    const size_t inputs = static_cast<size_t>(sampling.groups.MostInputs());
    try {
      workers.resize(static_cast<size_t>(threads));
      slots.resize(jobs);
    } catch (...) {
      return false;
    }
    for (Worker& w : workers) {
      w.bank.reset(new (std::nothrow) PlanningBank(s, plans));
      // The groups only tell about where the lambda lies.
      if (!w.bank || w.bank->Init(true) != EncodingFault::None) return false;
    }
    for (Slot& slot : slots) {
      slot.input.reset(new (std::nothrow) int16_t[inputs]);
      if (!slot.input) return false;
    }
    std::unique_ptr<int16_t[]> chunk(new (std::nothrow) int16_t[kEncodingChunk]);
    if (!chunk) return false;
    // Those started do the work, or this one.
    auto measure = [this](int w, int slot) { Measured(w, slot); };
    if (!pool.Start(threads > 1 ? static_cast<int>(threads) : 0, static_cast<int>(jobs), measure)) {
      return false;
    }
    int64_t k = 0;  // the group being gathered
    Slot* slot = Acquire(k);
    // The chunks of the one-thread loop, those before a group passed over.
    ChunkReader chunks(input, s.samples);
    for (int32_t n; (n = chunks.Next()) > 0 && slot != nullptr;) {
      const int64_t at = chunks.At();
      if (at + n <= sampling.InputFrom(k)) {
        chunks.Skip(chunk.get());
        continue;
      }
      chunks.ReadTo(chunk.get());
      const int16_t* c = chunk.get();
      while (slot != nullptr) {
        const int64_t from = sampling.InputFrom(k);
        const int64_t to = std::min<int64_t>(sampling.InputTo(k), s.samples);
        const int64_t lo = std::max(from, at);
        const int64_t hi = std::min(to, at + n);
        if (lo < hi) {
          std::memcpy(slot->input.get() + (lo - from), c + (lo - at),
                      sizeof(int16_t) * static_cast<size_t>(hi - lo));
        }
        if (to > at + n) break;  // the group needs more of the input
        pool.Queue(static_cast<int>(slot - slots.data()));
        slot = ++k < sampling.count ? Acquire(k) : nullptr;
      }
    }
    pool.Finish();
    for (int i = 0; i < plans.count; ++i) {
      for (Worker& w : workers) plans.plans[i]->Merge(w.bank->Planner(i).Plan());
    }
    return true;
  }

  // The blocks of plan i measured.
  int64_t Blocks(int i) const {
    int64_t n = 0;
    for (const Worker& w : workers) n += w.bank->Planner(i).Blocks();
    return n;
  }

 private:
  struct Slot {
    std::unique_ptr<int16_t[]> input;
    int64_t group = -1;
    bool busy = false;
  };
  struct Worker {
    std::unique_ptr<PlanningBank> bank;
  };

  void Measure(Worker& w, Slot& slot) {
    const int64_t k = slot.group;
    const int64_t from = sampling.InputFrom(k);
    const int64_t to = sampling.InputTo(k);
    // Past the samples, the zeros that bring the held-back values out.
    const int64_t read = std::min<int64_t>(to, s.samples) - from;
    std::memset(slot.input.get() + read, 0, sizeof(int16_t) * static_cast<size_t>(to - from - read));
    const int64_t first = sampling.Group(k);
    w.bank->Begin(from, first, first + sampling.groups.length);
    w.bank->Feed(slot.input.get(), static_cast<int32_t>(to - from));
    w.bank->End();
  }
  Slot* Acquire(int64_t k) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      for (Slot& slot : slots) {
        if (!slot.busy) {
          slot.busy = true;
          slot.group = k;
          return &slot;
        }
      }
      done.wait(lock);
    }
  }
  // A job of the pool: the slot's group measured on worker w, the slot
  // then free again.
  void Measured(int w, int k) {
    Slot& slot = slots[static_cast<size_t>(k)];
    Measure(workers[static_cast<size_t>(w)], slot);
    {
      const std::lock_guard<std::mutex> lock(mutex);
      slot.busy = false;
    }
    done.notify_all();
  }

  const EncodingSettings& s;
  const LevelPlans& plans;
  const Sampling& sampling;
  std::vector<Worker> workers;
  std::vector<Slot> slots;
  std::mutex mutex;
  std::condition_variable done;
  ThreadPool pool;  // last: its threads end before what they use goes
};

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
  const Sampling sampling = sample ? SamplingFor(s, delay) : Sampling{};
  if (sampling.count > 0) {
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
    SampledPass pass(s, sampledPlans, sampling);
    if (!pass.Run(*input)) {
      ReportNoMemory();
      return false;
    }
    for (int i = 0; i < count; ++i) {
      // The budget's share of the blocks sampled.
      const int64_t blockSize = int64_t{AcmColumns(levels[i])} * s.subblocks;
      const int64_t blocks = (int64_t{s.samples} + blockSize - 1) / blockSize;
      const double share = static_cast<double>(aim) * static_cast<double>(pass.Blocks(i)) /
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
