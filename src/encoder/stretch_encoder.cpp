// The stretches of the threads: cut, analysed and packed on the workers,
// joined or packed in order here.
#include "encoder/stretch_encoder.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "analysis/coder.h"
#include "analysis/precise_coder.h"
#include "coding/guarded_packer.h"
#include "coding/packer.h"
#include "encoder/chunk_reader.h"
#include "encoder/segments.h"
#include "encoder/thread_pool.h"
#include "format/acm_format.h"
#include "io/messages.h"
#include "rate/block_measure.h"

namespace tonepack::internal {

namespace {

// Stretches of about this many values at least, so that the window a bank
// warms up on costs little.
constexpr int64_t kStretchValues = int64_t{1} << 17;
// The stretches in memory at once, in bytes; a shape that does not give two
// stays on one thread.
constexpr int64_t kStretchMemory = int64_t{48} << 20;
// With encodings side by side, their stretches in memory at once, which
// hold every trial's values and bits as well.
constexpr int64_t kSharedMemory = int64_t{28} << 20;
// Blocks beyond this many values stay on one thread.
constexpr int64_t kLargestBlock = int64_t{1} << 22;

// The stretches of an encoding, and the bytes a slot holds for one.
// Stretch k starts k x every + offset lengths in: every one for an
// encoding, or one in every for a sampled first pass.
struct Plan : Segments {
  using Segments::Segments;
  int64_t slotBytes = 0;
  int64_t every = 1;
  int64_t offset = 0;
  int64_t count = 0;  // stretches
};

// A sampled group: at least four blocks and twice its bank's warm-up.
int64_t GroupLength(const Segments& p) {
  return std::max(4 * int64_t{p.blockSize}, 2 * (p.window + p.delay));
}

// With planning, the stretches only measure: their sums are the same
// however the input is cut, so short inputs are cut finer, for every
// thread to have some. With every above 1, they are the sampled groups.
Plan MakePlan(const EncodingSettings& s, int32_t delay, bool planning = false,
              int64_t every = 1) {
  Plan p(s, delay);
  int64_t values = kStretchValues;
  if (planning) {
    const int64_t shared = int64_t{s.samples} / (4 * std::max(1, s.threads)) + 1;
    values = std::min(values, shared);
  }
  p.SetLength(every > 1 ? GroupLength(p) : std::max(values, 4 * p.window));
  const int64_t stretches = (RoundUp(s.samples, p.blockSize) + p.length - 1) / p.length;
  p.every = every;
  p.offset = every / 2;
  p.count = every > 1 ? stretches / every : stretches;
  // Input, and about as much again for the packed bits or twice that for
  // the values.
  p.slotBytes = p.MostInputs() * 2 + p.length * (s.highQuality ? 4 : 3);
  return p;
}

}  // namespace

// What the workers do with a stretch, and so what is done with it in order.
enum class StretchWork {
  Pack,      // the plain encoder: analysed and packed; the streams joined
  Quantise,  // the quality encoder: analysed and quantised for each trial,
             // which packs them in order with its stages
  Measure,   // the first pass: every block measured into the planners
};

// Its input taken as every encoding takes it (SampleIntake; Ended() is
// read under the mutex with several trials).
struct StretchEncoder::State : SampleIntake {
  // The stream of a stretch (allocated with malloc) of bitCount bits, its
  // partial byte last.
  struct Stream {
    unsigned char* bytes = nullptr;
    size_t byteCount = 0;
    int64_t bitCount = 0;

    ~Stream() { std::free(bytes); }
    void Free() {
      std::free(bytes);
      bytes = nullptr;
    }
  };
  // What a trial's blocks of a stretch come to: per block, its step, its
  // quantised values and what its clipping came to. Their bits are written
  // where they are guarded.
  struct Quantised {
    std::unique_ptr<int16_t[]> values;
    std::unique_ptr<int32_t[]> steps;
    std::unique_ptr<Clipping[]> clips;
    // Guarded ahead, on a worker, from the decoder's state that the
    // stretch before leaves when the guard lowers none of its last rows
    // (tail: its amplitudes, 2 x columns): the blocks' bits as the packer in
    // order would write them from that state (guardedFrom, guardedBits),
    // their squared errors, and the state after them.
    std::unique_ptr<int32_t[]> tail;
    std::unique_ptr<int32_t[]> after;
    std::unique_ptr<int64_t[]> guardedFrom;
    std::unique_ptr<int64_t[]> guardedBits;
    std::unique_ptr<uint64_t[]> errors;
    Stream guarded;
    bool guardedOk = false;
  };
  struct Slot {
    std::unique_ptr<int16_t[]> input;
    Quantised trials[kMaxTrials];  // with packing stages
    int64_t index = -1;  // of the stretch it holds
    int64_t filled = 0;  // inputs so far
    Stream stream;       // the plain encoder's
    Clipping clipping;
    bool failed = false;
    bool done = false;
    // With guarding ahead, under the mutex: the tails are in place, the
    // guarding is queued, and done.
    bool tailReady = false;
    bool guardQueued = false;
    bool guardDone = false;
  };
  // A quality encoding packed in order.
  struct TrialState {
    Trial setup;
    int32_t columns = 0;
    int32_t blockSize = 0;
    int32_t delay = 0;   // of its own bank, for its marks
    int32_t budget = 0;
    int64_t padded = 0;  // values: the samples in whole blocks
    int64_t total = 0;   // inputs its own loop would take
    std::unique_ptr<int16_t[]> blockInput;  // the samples of a block cut short
    int64_t packed = 0;  // blocks
    int64_t marked = 0;  // chunks reported to the observer
    EncodingTally tally;
    // With several trials, under the mutex: the stretches packed, and
    // whether and how the trial has ended.
    int64_t next = 0;
    bool ended = false;
    EncodingEnd end = EncodingEnd::Complete;
    // The workers quantise no more for it.
    std::atomic<bool> over{false};
  };
  struct Worker {
    std::unique_ptr<Coder> coder;          // plain
    std::unique_ptr<PreciseCoder> precise;  // packing: the bank of the most levels
    // Packing, per trial: its Quantise alone, its values from the bank, and
    // its block being gathered.
    std::unique_ptr<GuardedPacker> quantisers[kMaxTrials];
    std::unique_ptr<int32_t[]> trialValues[kMaxTrials];
    std::unique_ptr<int16_t[]> blocks[kMaxTrials];
    std::unique_ptr<int16_t[]> decoded[kMaxTrials];  // a block, guarding ahead
    std::unique_ptr<PlanningBank> planning;    // measuring: its bank and the blocks measured here
    std::unique_ptr<int32_t[]> values;
    std::unique_ptr<int16_t[]> block;
  };

  EncodingSettings settings;
  StretchWork work = StretchWork::Pack;
  Plan plan;
  EncodingObserver* observer = nullptr;
  EncodingObserver unseen;  // a measure's: it has nothing to tell
  // With packing stages; several side by side are packed each on a thread
  // of its own, one alone by the thread that feeds it.
  TrialState trials[kMaxTrials];
  int trialCount = 0;
  bool Shared() const { return trialCount > 1; }
  // Packing with workers: they also guard each stretch ahead, as a job of
  // its own once it and the one before are quantised, and the packing in
  // order takes what they found wherever the state they assumed holds.
  bool workersGuard = false;
  const LevelPlans* planned = nullptr;  // measuring: the workers measure, into these at the end
  int64_t every = 1;                    // measuring: one group in every
  int32_t budget = 0;
  int64_t padded = 0;  // values: the samples in whole blocks

  std::unique_ptr<Slot[]> slots;
  size_t slotCount = 0;
  std::vector<Worker> workers;

  std::mutex mutex;
  std::condition_variable jobDone;

  int64_t filling = 0;   // the stretch being filled
  int64_t joined = 0;    // stretches written
  int64_t marked = 0;    // chunks reported to the observer
  EncodingEnd end = EncodingEnd::Complete;
  EncodingTally tally;
  std::unique_ptr<BitWriter> joiner;  // the stretches' streams, in order
  int64_t bytes = 0;
  // Its jobs: a slot's number to analyse it, or slotCount more to guard it
  // ahead. With no thread started the stretches are packed here. Last, so
  // that its threads end before what they use goes.
  ThreadPool pool;

  int64_t First(int64_t k) const { return (k * plan.every + plan.offset) * plan.length; }
  int64_t Last(int64_t k) const { return std::min(First(k) + plan.length, padded); }
  int64_t LastOf(const TrialState& trial, int64_t k) const {
    return std::min(First(k) + plan.length, trial.padded);
  }
  int64_t InputFrom(int64_t k) const { return plan.InputFrom(First(k)); }
  int64_t InputTo(int64_t k) const { return plan.InputTo(First(k)); }
  int64_t Stretches() const { return plan.count; }
  Slot& SlotOf(int64_t k) { return slots[static_cast<size_t>(k % static_cast<int64_t>(slotCount))]; }

  void Pack(Worker& w, Slot& slot);
  // Takes the stream the writer holds into the stream; false when it was
  // lost.
  static bool TakeStream(BitWriter& bits, Stream* stream);
  void Analyse(Worker& w, Slot& slot);
  // Planning: every level's blocks of the stretch measured.
  void Measure(Worker& w, Slot& slot);
  // Guarding ahead: every trial's blocks of the stretch guarded, decoded and
  // measured from the state its tail gives.
  void GuardAhead(Worker& w, Slot& slot);
  // Under the mutex: the tails of stretch k, from the quantised end of the
  // one before, once both slots hold theirs; then the guarding ahead of k
  // queued once k is quantised too.
  void TailFor(int64_t k);
  void QueueGuard(int64_t k);
  // Packs stretch k as guarded ahead: false once the trial ends.
  bool PackGuarded(TrialState& trial, int64_t k, const Slot& slot);
  void Work(Worker& w, Slot& slot) {
    switch (work) {
      case StretchWork::Pack:
        return Pack(w, slot);
      case StretchWork::Quantise:
        return Analyse(w, slot);
      case StretchWork::Measure:
        return Measure(w, slot);
    }
  }
  // Packs stretch k's blocks of the trial with its stages, in order; false
  // once the trial ends, which says how.
  bool PackInOrder(TrialState& trial, int64_t k, const Slot& slot);
  // The marks of the trial's one-thread loop: a chunk is marked once every
  // block its values complete is packed.
  static void MarkChunks(TrialState& trial);
  // A block of the trial packed: told, counted and its chunks marked; false
  // once the trial's limit or its observer stops it.
  static bool BlockDone(TrialState& trial);
  // With several trials, under the mutex.
  void End(EncodingEnd how) {
    ended = true;
    end = how;
  }
  // End from the feeding thread, for the several trials to see.
  void EndNow(EncodingEnd how) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      End(how);
    }
    jobDone.notify_all();
  }
  // A job of the pool on worker w: the work, then what it completes.
  void RunJob(int w, int job);
  void Submit(int64_t k);
  bool JoinOldest();
  // With several trials: whether every trial is done with stretch k.
  bool Released(int64_t k) const;
  bool Acquire(int64_t k);
  // The intake's: into the stretch being filled, passing over the inputs
  // before the next sampled group and past the last.
  int16_t* Room(int64_t* room) override;
  void Commit(int64_t n) override;
  int64_t Unwanted() const override {
    return filling < Stretches() ? std::max<int64_t>(0, InputFrom(filling) - received)
                                 : total - received;
  }
  void OutOfMemory() override {
    if (!ended) EndNow(EncodingEnd::Failed);
  }
  using SampleIntake::FeedZeros;
  void Stop();
  // The workers' banks and buffers, the slots and the threads, once the
  // settings, the trials and the plan are known.
  EncodingFault MakeWorkers(std::FILE* out);
};

void StretchEncoder::State::Pack(Worker& w, Slot& slot) {
  const int64_t k = slot.index;
  const int64_t from = InputFrom(k);
  const int64_t keepFrom = First(k) - from;  // bank outputs before are warm-up
  const int64_t keepTo = std::min(Last(k), samples) - from;
  slot.clipping = Clipping{};
  // The stretch's stream stays in the packer's writer, for the join.
  Packer packer(nullptr, plan.columns, settings.subblocks, budget);
  if (!packer.Init()) {
    slot.failed = true;
    return;
  }
  w.coder->Reset();
  const int64_t piece = int64_t{kEncodingChunk} * PlainStages::RoundsFor(settings.levels);
  int16_t* block = w.block.get();
  int32_t fill = 0;
  int64_t produced = 0;
  for (int64_t at = 0; at < slot.filled;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(piece, slot.filled - at));
    const int32_t m = w.coder->Process(slot.input.get() + at, n, w.values.get());
    at += n;
    const int64_t lo = std::max(produced, keepFrom);
    const int64_t hi = std::min(produced + m, keepTo);
    if (lo < hi) {
      FillBlocks(w.values.get() + (lo - produced), static_cast<int32_t>(hi - lo), block,
                 plan.blockSize, &fill, &slot.clipping, [&packer](const int16_t* whole) {
                   packer.PackBlock(whole);
                   return true;
                 });
    }
    produced += m;
  }
  // The last block is made up with zeros.
  if (CompleteBlock(block, plan.blockSize, &fill)) packer.PackBlock(block);
  if (!TakeStream(packer.Bits(), &slot.stream)) slot.failed = true;
}

bool StretchEncoder::State::TakeStream(BitWriter& bits, Stream* stream) {
  uint32_t tail = 0;
  int tailCount = 0;
  const bool lost = bits.Lost();
  stream->bytes = bits.Release(&stream->byteCount, &tail, &tailCount);
  if (lost || stream->bytes == nullptr) return false;
  // The writer's buffer always has room past its bytes.
  stream->bitCount = static_cast<int64_t>(stream->byteCount) * 8 + tailCount;
  stream->bytes[stream->byteCount++] = static_cast<unsigned char>(tail);
  return true;
}

void StretchEncoder::State::Analyse(Worker& w, Slot& slot) {
  const int64_t k = slot.index;
  const int64_t from = InputFrom(k);
  const int64_t keepFrom = First(k) - from;
  w.precise->Reset();
  int32_t* outputs[Coder::kMaxLevels + 1] = {};
  int32_t counts[Coder::kMaxLevels + 1] = {};
  bool wanted[kMaxTrials] = {};
  int64_t produced[kMaxTrials] = {};
  int64_t keepTo[kMaxTrials] = {};
  int32_t fill[kMaxTrials] = {};
  int64_t blocks[kMaxTrials] = {};  // quantised
  Clipping clipping[kMaxTrials];    // of the block being gathered
  for (int i = 0; i < trialCount; ++i) {
    // A trial that has ended takes nothing more.
    wanted[i] = !trials[i].over.load(std::memory_order_relaxed);
    outputs[trials[i].setup.settings.levels] = wanted[i] ? w.trialValues[i].get() : nullptr;
    // The bank of the most levels brings out values of fewer past the
    // samples' end; the blocks are made up with zeros from there.
    keepTo[i] = std::min(LastOf(trials[i], k), samples) - from;
  }
  // Each whole block is quantised, with its clipping kept beside it.
  const auto quantise = [&](int i, const int16_t* block) {
    Quantised& q = slot.trials[i];
    const int64_t bs = trials[i].blockSize;
    const int64_t b = blocks[i]++;
    q.clips[b] = clipping[i];
    clipping[i] = Clipping{};
    q.steps[b] = w.quantisers[i]->Quantise(block, q.values.get() + b * bs, First(k) / bs + b);
    return true;
  };
  for (int64_t at = 0; at < slot.filled;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kPreciseChunk, slot.filled - at));
    w.precise->ProcessLevels(slot.input.get() + at, n, outputs, counts);
    at += n;
    for (int i = 0; i < trialCount; ++i) {
      if (!wanted[i]) continue;
      const int32_t m = counts[trials[i].setup.settings.levels];
      const int64_t lo = std::max(produced[i], keepFrom);
      const int64_t hi = std::min(produced[i] + m, keepTo[i]);
      if (lo < hi) {
        FillBlocks(w.trialValues[i].get() + (lo - produced[i]), static_cast<int32_t>(hi - lo),
                   w.blocks[i].get(), trials[i].blockSize, &fill[i], &clipping[i],
                   [&](const int16_t* block) { return quantise(i, block); });
      }
      produced[i] += m;
    }
  }
  for (int i = 0; i < trialCount; ++i) {
    int16_t* block = w.blocks[i].get();
    if (wanted[i] && CompleteBlock(block, trials[i].blockSize, &fill[i])) quantise(i, block);
  }
}

void StretchEncoder::State::Measure(Worker& w, Slot& slot) {
  const int64_t k = slot.index;
  PlanningBank& bank = *w.planning;
  // The level's own blocks: the last stretch ends with the stream's last.
  bank.Begin(InputFrom(k), First(k), Last(k));
  bank.Feed(slot.input.get(), static_cast<int32_t>(slot.filled));
  bank.End();
}

void StretchEncoder::State::GuardAhead(Worker& w, Slot& slot) {
  const int64_t k = slot.index;
  const int64_t from = InputFrom(k);
  for (int i = 0; i < trialCount; ++i) {
    TrialState& trial = trials[i];
    if (trial.over.load(std::memory_order_relaxed)) continue;
    Quantised& q = slot.trials[i];
    q.guardedOk = false;
    const int64_t bs = trial.blockSize;
    const int64_t blocks = (LastOf(trial, k) - First(k)) / bs;
    // The quantiser's guard is free between its stretches.
    GuardedPacker& guard = *w.quantisers[i];
    guard.Resume(q.tail.get(), First(k) / bs * trial.setup.settings.subblocks);
    BitWriter& bits = guard.Bits();
    const int64_t start = bits.totalBits;
    const bool measuring = trial.setup.packing->Measuring();
    int16_t* decoded = w.decoded[i].get();
    bool made = true;
    int64_t b = 0;
    for (int64_t at = First(k); b < blocks && made; at += bs, ++b) {
      q.guardedFrom[b] = bits.totalBits - start;
      made = guard.PackQuantised(q.steps[b], q.values.get() + b * bs, decoded);
      q.guardedBits[b] = bits.totalBits - start - q.guardedFrom[b];
      const int64_t n = std::clamp<int64_t>(samples - at, 0, bs);
      q.errors[b] = measuring && made ? SquaredDifference(decoded, slot.input.get() + (at - from),
                                                          static_cast<int32_t>(n))
                                      : 0;
    }
    q.guardedFrom[b] = bits.totalBits - start;
    // Kept only whole: the packing in order guards itself otherwise.
    const bool taken = TakeStream(bits, &q.guarded);
    if (!made || !taken) {
      q.guarded.Free();
      continue;
    }
    std::memcpy(q.after.get(), guard.History(), sizeof(int32_t) * 2 * static_cast<size_t>(trial.columns));
    q.guardedOk = true;
  }
}

void StretchEncoder::State::TailFor(int64_t k) {
  Slot& slot = SlotOf(k);
  if (slot.tailReady || slot.index != k) return;
  if (k > 0) {
    const Slot& before = SlotOf(k - 1);
    if (before.index != k - 1 || !before.done) return;
    for (int i = 0; i < trialCount; ++i) {
      const TrialState& trial = trials[i];
      const Quantised& q = before.trials[i];
      const int64_t rows = trial.setup.settings.subblocks;
      const int64_t columns = trial.columns;
      const int64_t blocks = plan.length / trial.blockSize;  // a whole stretch: not the last
      int32_t* tail = slot.trials[i].tail.get();
      // As the packer keeps it: the last two rows, which for blocks of one
      // row are of the last two blocks, each at its step.
      for (int64_t r = 0; r < 2; ++r) {
        const int64_t row = blocks * rows - 2 + r;  // of the stretch
        const int32_t step = q.steps[row / rows];
        const int16_t* values = q.values.get() + row * columns;
        for (int64_t j = 0; j < columns; ++j) tail[r * columns + j] = values[j] * step;
      }
    }
  }
  slot.tailReady = true;
  QueueGuard(k);
}

void StretchEncoder::State::QueueGuard(int64_t k) {
  Slot& slot = SlotOf(k);
  if (slot.index != k || !slot.done || !slot.tailReady || slot.guardQueued) return;
  slot.guardQueued = true;
  if (slot.failed) {
    slot.guardDone = true;  // the packing in order fails it
    return;
  }
  // Before the jobs waiting: the packing in order and the slots' release
  // wait for it.
  pool.Queue(static_cast<int>(k % static_cast<int64_t>(slotCount) + static_cast<int64_t>(slotCount)),
             true);
}

bool StretchEncoder::State::PackGuarded(TrialState& trial, int64_t k, const Slot& slot) {
  const int64_t bs = trial.blockSize;
  const Quantised& q = slot.trials[&trial - trials];
  PreciseStages& packing = *trial.setup.packing;
  int64_t b = 0;
  for (int64_t at = First(k); at < LastOf(trial, k); at += bs, ++b) {
    trial.tally.clipping.Add(q.clips[b]);
    packing.PutGuarded({q.guarded.bytes, q.guarded.byteCount, q.guardedFrom[b], q.guardedBits[b]},
                       q.errors[b]);
    if (!BlockDone(trial)) return false;
  }
  packing.Packer().Resume(q.after.get(), (First(k) + b * bs) / bs * trial.setup.settings.subblocks);
  return true;
}

bool StretchEncoder::State::BlockDone(TrialState& trial) {
  const bool going = trial.setup.observer->BlockPacked();
  trial.tally.leftToPack -= trial.blockSize;
  ++trial.packed;
  if (!going) {
    trial.end = EncodingEnd::Halted;
    return false;
  }
  if (trial.setup.packing->Stopped()) {
    trial.end = EncodingEnd::Stopped;
    return false;
  }
  MarkChunks(trial);
  return true;
}

void StretchEncoder::State::MarkChunks(TrialState& trial) {
  const int64_t chunks = (trial.total + kEncodingChunk - 1) / kEncodingChunk;
  while (trial.marked < chunks) {
    const int64_t fed = std::min((trial.marked + 1) * kEncodingChunk, trial.total);
    // The bank gives one value an input once it has swallowed its delay.
    const int64_t completes = std::max<int64_t>(0, fed - trial.delay) / trial.blockSize;
    if (completes > trial.packed) return;
    ++trial.marked;
    trial.setup.observer->ChunkDone(fed, trial.total);
  }
}

bool StretchEncoder::State::PackInOrder(TrialState& trial, int64_t k, const Slot& slot) {
  const int64_t bs = trial.blockSize;
  const int64_t from = InputFrom(k);
  const int64_t to = InputTo(k);
  const Quantised& q = slot.trials[&trial - trials];
  PreciseStages& packing = *trial.setup.packing;
  int16_t* in = trial.blockInput.get();
  MarkChunks(trial);
  if (workersGuard && q.guardedOk) {
    // The stretch as guarded ahead, where the packer is in the state that
    // assumed and no block meets the limit.
    const GuardedPacker& packer = packing.Packer();
    const size_t state = 2 * static_cast<size_t>(trial.columns);
    const bool same = k == 0 || std::memcmp(packer.History(), q.tail.get(), sizeof(int32_t) * state) == 0;
    if (same && packer.KeepsUnderLimit(q.guardedBits.get(), (LastOf(trial, k) - First(k)) / bs)) {
      return PackGuarded(trial, k, slot);
    }
  }
  for (int64_t at = First(k), i = 0; at < LastOf(trial, k); at += bs, ++i) {
    trial.tally.clipping.Add(q.clips[i]);
    // The block's samples, zeros past those read: copied only then.
    const int64_t have = std::clamp<int64_t>(to - at, 0, bs);
    const int16_t* samples = slot.input.get() + (at - from);
    if (have < bs) {
      std::memcpy(in, samples, sizeof(int16_t) * static_cast<size_t>(have));
      std::memset(in + have, 0, sizeof(int16_t) * static_cast<size_t>(bs - have));
      samples = in;
    }
    packing.Read(samples, static_cast<int32_t>(bs));
    if (!packing.PackQuantised(q.steps[i], q.values.get() + (at - First(k)))) {
      trial.end = EncodingEnd::Failed;
      return false;
    }
    if (!BlockDone(trial)) return false;
  }
  return true;
}

void StretchEncoder::State::RunJob(int w, int job) {
  const bool guarding = job >= static_cast<int>(slotCount);
  Slot& slot = slots[static_cast<size_t>(guarding ? job - static_cast<int>(slotCount) : job)];
  Worker& worker = workers[static_cast<size_t>(w)];
  if (guarding) {
    GuardAhead(worker, slot);
  } else {
    Work(worker, slot);
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (guarding) {
      slot.guardDone = true;
    } else {
      slot.done = true;
      if (workersGuard) {
        // This stretch's guarding, and the next one's tails.
        TailFor(slot.index);
        QueueGuard(slot.index);
        TailFor(slot.index + 1);
      }
    }
  }
  jobDone.notify_all();
}

void StretchEncoder::State::Submit(int64_t k) {
  pool.Queue(static_cast<int>(k % static_cast<int64_t>(slotCount)));
}

bool StretchEncoder::State::Released(int64_t k) const {
  for (int i = 0; i < trialCount; ++i) {
    if (!trials[i].ended && trials[i].next <= k) return false;
  }
  return true;
}

bool StretchEncoder::State::JoinOldest() {
  const int64_t k = joined;
  Slot& slot = SlotOf(k);
  bool ok;
  if (Shared()) {
    // Each trial packs on its own thread; the slot is free once every trial
    // is done with it.
    std::unique_lock<std::mutex> lock(mutex);
    jobDone.wait(lock, [&] { return slot.done && (!workersGuard || slot.guardDone) && Released(k); });
    ok = !slot.failed;
    bool any = false;
    for (int i = 0; i < trialCount; ++i) any = any || !trials[i].ended;
    if (!ok) {
      End(EncodingEnd::Failed);
    } else if (!any) {
      End(EncodingEnd::Stopped);  // no trial takes more
    }
    lock.unlock();
    if (ended) jobDone.notify_all();
  } else {
    {
      std::unique_lock<std::mutex> lock(mutex);
      jobDone.wait(lock, [&] { return slot.done && (!workersGuard || slot.guardDone); });
    }
    ok = !slot.failed;
    if (ok && work == StretchWork::Quantise) {
      ok = PackInOrder(trials[0], k, slot);
      if (!ok) End(trials[0].end);
    } else if (ok && work == StretchWork::Pack) {
      // Written behind, a stretch at a time.
      joiner->PutBits(slot.stream.bytes, slot.stream.byteCount, 0, slot.stream.bitCount);
      joiner->Drain();
    }
  }
  slot.stream.Free();
  for (Quantised& q : slot.trials) q.guarded.Free();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    slot.index = -1;
    slot.done = false;
  }
  ++joined;
  if (!ok) {
    if (!ended) EndNow(EncodingEnd::Failed);
    return false;
  }
  if (work == StretchWork::Quantise) return !ended;
  tally.clipping.Add(slot.clipping);
  tally.leftToPack -= Last(k) - First(k);
  if (!observer->BlockPacked()) {
    EndNow(EncodingEnd::Halted);
    return false;
  }
  // The marks of the one-thread loop, for the chunks of input taken.
  TellChunks(*observer, InputTo(k), total, &marked);
  return true;
}

bool StretchEncoder::State::Acquire(int64_t k) {
  while (k - joined >= static_cast<int64_t>(slotCount)) {
    if (!JoinOldest()) return false;
  }
  Slot& slot = SlotOf(k);
  {
    // The several trials look for their stretch.
    const std::lock_guard<std::mutex> lock(mutex);
    slot.index = k;
    slot.failed = false;
    slot.tailReady = false;
    slot.guardQueued = false;
    slot.guardDone = false;
    if (workersGuard) TailFor(k);
  }
  slot.filled = 0;
  if (k > 0 && plan.every == 1) {
    // The window before the stretch is the end of the one before, which is
    // only read while its worker packs it.
    const Slot& before = SlotOf(k - 1);
    const int64_t overlap = InputTo(k - 1) - InputFrom(k);
    std::memcpy(slot.input.get(), before.input.get() + (InputFrom(k) - InputFrom(k - 1)),
                sizeof(int16_t) * static_cast<size_t>(overlap));
    slot.filled = overlap;
  }
  return true;
}

int16_t* StretchEncoder::State::Room(int64_t* room) {
  Slot& slot = SlotOf(filling);
  if (slot.index != filling && !Acquire(filling)) {
    if (!ended) EndNow(EncodingEnd::Failed);
    return nullptr;
  }
  *room = InputTo(filling) - InputFrom(filling) - slot.filled;
  return slot.input.get() + slot.filled;
}

void StretchEncoder::State::Commit(int64_t n) {
  Slot& slot = SlotOf(filling);
  slot.filled += n;
  if (slot.filled == InputTo(filling) - InputFrom(filling)) {
    Submit(filling);
    ++filling;
  }
}

void StretchEncoder::State::Stop() {
  // What is still queued is dropped: the encoding has ended.
  pool.Stop();
}

StretchEncoder::StretchEncoder() = default;

StretchEncoder::~StretchEncoder() {
  if (state) state->Stop();
}

int64_t StretchEncoder::StretchBlocks(const EncodingSettings& s, int32_t delay) {
  const Plan p = MakePlan(s, delay);
  return p.length / p.blockSize;
}

bool StretchEncoder::Suits(const EncodingSettings& s, int32_t delay) {
  if (s.threads < 2) return false;
  const Plan p = MakePlan(s, delay);
  return p.blockSize <= kLargestBlock && 2 * p.slotBytes <= kStretchMemory &&
         s.samples > p.length;
}

bool StretchEncoder::CanShare(int count, const Trial* trials) {
  if (count < 1 || count > kMaxTrials) return false;
  const Trial& most = trials[count - 1];
  const Plan shared = MakePlan(most.settings, most.packing->Delay());
  for (int i = 0; i < count; ++i) {
    // The trial's own threads aside: the bank's are shared.
    EncodingSettings s = trials[i].settings;
    s.threads = 2;
    const int32_t delay = trials[i].packing->Delay();
    const Plan own = MakePlan(s, delay);
    // The shared bank's window warms every trial's bank up and keeps its
    // nodes and phases; each trial's blocks fill the stretches.
    if (!Suits(s, delay) || s.levels > most.settings.levels || own.length != shared.length ||
        2 * int64_t{delay} > shared.window || shared.window % own.columns != 0 ||
        s.samples != most.settings.samples || s.subblocks != most.settings.subblocks) {
      return false;
    }
  }
  return true;
}

EncodingFault StretchEncoder::State::MakeWorkers(std::FILE* out) {
  const EncodingSettings& s = settings;
  const int threads = std::max(1, s.threads);
  try {
    workers.resize(static_cast<size_t>(threads));
  } catch (...) {
    return EncodingFault::Memory;
  }
  for (Worker& w : workers) {
    bool made;
    if (work == StretchWork::Measure) {
      w.planning.reset(new (std::nothrow) PlanningBank(s, *planned));
      // Sampled groups only tell about where the lambda lies.
      const EncodingFault fault = w.planning ? w.planning->Init(every > 1) : EncodingFault::Memory;
      if (fault == EncodingFault::Memory) return fault;
      made = fault == EncodingFault::None;
    } else if (work == StretchWork::Quantise) {
      w.precise.reset(new (std::nothrow) PreciseCoder(MakeDesign(s.design, 0), s.levels, kPreciseChunk));
      made = w.precise && w.precise->Init();
    } else {
      w.coder = MakeDesign(s.design, s.levels);
      made = w.coder && w.coder->Init();
    }
    if (made) continue;
    // The caller made a bank of this design and levels already, so one
    // that cannot be made here wants memory.
    if (work != StretchWork::Measure) return EncodingFault::Memory;
    ReportError("Cannot create coder", nullptr);
    return EncodingFault::Coder;
  }
  const Worker& first = workers[0];
  plan = MakePlan(s,
                  work == StretchWork::Measure    ? first.planning->Delay()
                  : work == StretchWork::Quantise ? first.precise->Delay()
                                                  : first.coder->Delay(),
                  work == StretchWork::Measure, every);
  samples = s.samples;
  total = samples + plan.delay;
  padded = RoundUp(samples, plan.blockSize);
  budget = BlockBudget(s.percents, s.samples, s.sampleBits, plan.blockSize);
  tally.leftToPack = padded;
  for (int i = 0; i < trialCount; ++i) {
    TrialState& trial = trials[i];
    const EncodingSettings& own = trial.setup.settings;
    trial.columns = AcmColumns(own.levels);
    trial.blockSize = trial.columns * own.subblocks;
    trial.delay = trial.setup.packing->Delay();
    trial.padded = RoundUp(samples, trial.blockSize);
    trial.total = samples + trial.delay;
    trial.budget = BlockBudget(own.percents, own.samples, own.sampleBits, trial.blockSize);
    trial.tally.leftToPack = trial.padded;
    trial.blockInput.reset(new (std::nothrow) int16_t[static_cast<size_t>(trial.blockSize)]);
    if (!trial.blockInput) return EncodingFault::Memory;
  }
  // Each trial keeps its quantised values and up to half as much again for
  // its bits, as the one trial does.
  int64_t slotBytes = plan.slotBytes;
  for (int i = 1; i < trialCount; ++i) slotBytes += 3 * plan.length;
  const int64_t fit = std::max<int64_t>(2, (Shared() ? kSharedMemory : kStretchMemory) / slotBytes);
  const size_t count = static_cast<size_t>(std::min<int64_t>(fit, 2 * threads));
  joiner.reset(new (std::nothrow) BitWriter(out));
  if (!joiner || !joiner->Init()) return EncodingFault::Memory;
  slots.reset(new (std::nothrow) Slot[count]);
  if (!slots) return EncodingFault::Memory;
  slotCount = count;
  const size_t inputs = static_cast<size_t>(plan.MostInputs());
  for (size_t n = 0; n < slotCount; ++n) {
    Slot& slot = slots[n];
    slot.input.reset(new (std::nothrow) int16_t[inputs]);
    if (!slot.input) return EncodingFault::Memory;
    // What the blocks come to, for the packing in order.
    for (int i = 0; i < trialCount; ++i) {
      Quantised& q = slot.trials[i];
      const size_t blocks = static_cast<size_t>(plan.length / trials[i].blockSize);
      q.values.reset(new (std::nothrow) int16_t[static_cast<size_t>(plan.length)]);
      q.steps.reset(new (std::nothrow) int32_t[blocks]);
      q.clips.reset(new (std::nothrow) Clipping[blocks]);
      if (!q.values || !q.steps || !q.clips) return EncodingFault::Memory;
      const size_t state = 2 * static_cast<size_t>(trials[i].columns);
      q.tail.reset(new (std::nothrow) int32_t[state]());
      q.after.reset(new (std::nothrow) int32_t[state]);
      q.guardedFrom.reset(new (std::nothrow) int64_t[blocks + 1]);
      q.guardedBits.reset(new (std::nothrow) int64_t[blocks]);
      q.errors.reset(new (std::nothrow) uint64_t[blocks]);
      if (!q.tail || !q.after || !q.guardedFrom || !q.guardedBits || !q.errors) {
        return EncodingFault::Memory;
      }
    }
  }
  for (Worker& w : workers) {
    if (work == StretchWork::Measure) continue;  // the planning bank has its own
    if (work == StretchWork::Pack) {
      w.values.reset(new (std::nothrow) int32_t[kEncodingChunk * PlainStages::RoundsFor(s.levels)]);
      w.block.reset(new (std::nothrow) int16_t[static_cast<size_t>(plan.blockSize)]);
      if (!w.values || !w.block) return EncodingFault::Memory;
    }
    for (int i = 0; i < trialCount; ++i) {
      const TrialState& trial = trials[i];
      const EncodingSettings& own = trial.setup.settings;
      w.trialValues[i].reset(new (std::nothrow) int32_t[kPreciseChunk]);
      w.blocks[i].reset(new (std::nothrow) int16_t[static_cast<size_t>(trial.blockSize)]);
      w.decoded[i].reset(new (std::nothrow) int16_t[static_cast<size_t>(trial.blockSize)]);
      w.quantisers[i].reset(new (std::nothrow) GuardedPacker(nullptr, own.levels, own.subblocks, trial.budget));
      if (!w.trialValues[i] || !w.blocks[i] || !w.decoded[i] || !w.quantisers[i] ||
          !w.quantisers[i]->Init()) {
        return EncodingFault::Memory;
      }
      if (own.lambda >= 0.0) {
        w.quantisers[i]->SetLambda(own.lambda, own.finerLambda, own.finerBits,
                                   plan.length / trial.blockSize, trial.padded / trial.blockSize);
      }
    }
  }
  // Threads that cannot be had leave the work to those that started, or to
  // this one; one worker alone runs here from the start.
  const auto run = [](void* state, int w, int job) { static_cast<State*>(state)->RunJob(w, job); };
  if (!pool.Start(threads > 1 ? threads : 0, static_cast<int>(2 * slotCount), run, this)) {
    return EncodingFault::Memory;
  }
  // On this thread alone each stretch is guarded in order instead.
  workersGuard = work == StretchWork::Quantise && pool.Threads() > 0;
  return EncodingFault::None;
}

EncodingFault StretchEncoder::Start(const EncodingSettings& s, std::FILE* out,
                                    EncodingObserver& observer, PreciseStages* packing) {
  state.reset(new (std::nothrow) State);
  if (!state) return EncodingFault::Memory;
  State& st = *state;
  st.settings = s;
  st.observer = &observer;
  if (packing != nullptr) {
    st.work = StretchWork::Quantise;
    st.trials[0].setup = Trial{s, packing, &observer};
    st.trialCount = 1;
  }
  return st.MakeWorkers(out);
}

int64_t StretchEncoder::Groups(const EncodingSettings& s, int32_t delay) {
  const Plan p = MakePlan(s, delay, true, 2);
  return (int64_t{s.samples} + p.length - 1) / p.length;
}

EncodingFault StretchEncoder::StartMeasure(const EncodingSettings& s, const LevelPlans& plans,
                                           int64_t every) {
  state.reset(new (std::nothrow) State);
  if (!state) return EncodingFault::Memory;
  State& st = *state;
  st.settings = s;
  st.observer = &st.unseen;
  st.work = StretchWork::Measure;
  st.planned = &plans;
  st.every = every;
  return st.MakeWorkers(nullptr);
}

int64_t StretchEncoder::Measured(int i) const {
  int64_t n = 0;
  for (const State::Worker& w : state->workers) n += w.planning->Planner(i).Blocks();
  return n;
}

EncodingFault StretchEncoder::StartTrials(int threads, int count, const Trial* trials) {
  if (!CanShare(count, trials)) return EncodingFault::Coder;
  state.reset(new (std::nothrow) State);
  if (!state) return EncodingFault::Memory;
  State& st = *state;
  // The bank and the stretches are those of the most levels.
  st.settings = trials[count - 1].settings;
  st.settings.threads = threads;
  st.observer = trials[count - 1].observer;
  for (int i = 0; i < count; ++i) st.trials[i].setup = trials[i];
  st.trialCount = count;
  st.work = StretchWork::Quantise;
  return st.MakeWorkers(nullptr);
}

EncodingEnd StretchEncoder::Consume(int i) {
  State& st = *state;
  State::TrialState& trial = st.trials[i];
  const int64_t count = st.Stretches();
  bool ok = true;
  for (int64_t k = 0; k < count && ok; ++k) {
    State::Slot& slot = st.SlotOf(k);
    {
      std::unique_lock<std::mutex> lock(st.mutex);
      const auto ready = [&] {
        return slot.index == k && slot.done && (!st.workersGuard || slot.guardDone);
      };
      st.jobDone.wait(lock, [&] { return ready() || st.Ended(); });
      if (!ready()) {
        trial.end = st.end == EncodingEnd::Failed ? EncodingEnd::Failed : EncodingEnd::Stopped;
        ok = false;
      } else if (slot.failed) {
        trial.end = EncodingEnd::Failed;
        ok = false;
      }
    }
    if (ok) ok = st.PackInOrder(trial, k, slot);
    slot.trials[i].guarded.Free();
    {
      const std::lock_guard<std::mutex> lock(st.mutex);
      trial.next = k + 1;
      if (!ok) trial.ended = true;
    }
    st.jobDone.notify_all();
  }
  trial.over.store(true, std::memory_order_relaxed);
  {
    const std::lock_guard<std::mutex> lock(st.mutex);
    trial.ended = true;
  }
  st.jobDone.notify_all();
  return trial.end;
}

const EncodingTally& StretchEncoder::TrialTally(int i) const { return state->trials[i].tally; }

bool StretchEncoder::Feed(const int16_t* samples, int64_t n) { return state->Feed(samples, n); }
bool StretchEncoder::FeedFrom(SoundFile& input) { return state->FeedFrom(input); }

EncodingEnd StretchEncoder::Finish() {
  State& st = *state;
  if (!st.Ended()) st.FeedZeros();
  while (!st.Ended() && st.joined < st.filling) st.JoinOldest();
  if (st.Ended()) return st.end;
  st.EndNow(EncodingEnd::Complete);
  if (st.work == StretchWork::Measure) {
    for (const State::Worker& w : st.workers) {
      for (int i = 0; i < st.planned->count; ++i) {
        st.planned->plans[i]->Merge(w.planning->Planner(i).Plan());
      }
    }
    return st.end;
  }
  if (st.work == StretchWork::Quantise) return st.end;
  st.joiner->Flush();
  st.bytes = st.joiner->bytesWritten;
  return st.end;
}

bool StretchEncoder::Ended() const { return state->Ended(); }
const EncodingTally& StretchEncoder::Tally() const {
  return state->trialCount == 1 ? state->trials[0].tally : state->tally;
}
int64_t StretchEncoder::Bytes() const { return state->bytes; }
bool StretchEncoder::WorkersPack() const { return state->work != StretchWork::Quantise; }

}  // namespace tonepack::internal
