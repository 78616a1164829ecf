#include "encoder/stretch_encoder.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "analysis/coder.h"
#include "analysis/precise_coder.h"
#include "encoder/guarded_packer.h"
#include "encoder/level_planner.h"
#include "encoder/packer.h"
#include "format/acm_format.h"
#include "io/messages.h"

namespace tonepack::internal {

namespace {

// Stretches of about this many values at least, so that the window a bank
// warms up on costs little.
constexpr int64_t kStretchValues = int64_t{1} << 17;
// The stretches in memory at once, in bytes; a shape that does not give two
// stays on one thread.
constexpr int64_t kStretchMemory = int64_t{48} << 20;
// Blocks beyond this many values stay on one thread.
constexpr int64_t kLargestBlock = int64_t{1} << 22;

int64_t RoundUp(int64_t n, int64_t to) { return (n + to - 1) / to * to; }

// The shape of the stretches of an encoding.
struct Plan {
  int32_t columns = 0;
  int32_t blockSize = 0;
  int32_t delay = 0;
  int64_t window = 0;   // inputs a bank takes before a stretch's first value
  int64_t stretch = 0;  // values, a multiple of blockSize
  int64_t slotBytes = 0;
};

// With planning, the stretches only measure: their sums are the same
// however the input is cut, so short inputs are cut finer, for every
// thread to have some.
Plan MakePlan(const EncodingSettings& s, int32_t delay, bool planning = false) {
  Plan p;
  p.columns = AcmColumns(s.levels);
  p.blockSize = p.columns * s.subblocks;
  p.delay = delay;
  // Twice the delay covers every node's warm-up; a multiple of the columns
  // keeps every node and phase of the fresh bank where the first one's are.
  p.window = RoundUp(2 * static_cast<int64_t>(delay), p.columns);
  int64_t values = kStretchValues;
  if (planning) {
    const int64_t shared = int64_t{s.samples} / (2 * std::max(1, s.threads)) + 1;
    values = std::min(values, shared);
  }
  p.stretch = RoundUp(std::max(values, 4 * p.window), p.blockSize);
  // Input, and about as much again for the packed bits or twice that for
  // the values.
  p.slotBytes = (p.stretch + p.window + delay) * 2 + p.stretch * (s.highQuality ? 4 : 3);
  return p;
}

}  // namespace

struct StretchEncoder::State {
  struct Slot {
    std::unique_ptr<int16_t[]> input;
    // With packing stages: per block, its step, its quantised values and
    // what its clipping came to.
    std::unique_ptr<int16_t[]> quantised;
    std::unique_ptr<int32_t[]> steps;
    std::unique_ptr<Clipping[]> clips;
    // and its bits as written when the guard lowers nothing: bits
    // bitFrom[b] to bitFrom[b + 1] of the stretch's stream, which bytes
    // holds with its partial byte last.
    std::unique_ptr<int64_t[]> bitFrom;
    int64_t index = -1;  // of the stretch it holds
    int64_t filled = 0;  // inputs so far
    // The stretch's stream of bitCount bits (allocated with malloc), its
    // partial byte last.
    unsigned char* bytes = nullptr;
    size_t byteCount = 0;
    int64_t bitCount = 0;
    Clipping clipping;
    bool failed = false;
    bool done = false;

    ~Slot() { std::free(bytes); }
  };
  struct Worker {
    std::unique_ptr<Coder> coder;          // plain
    std::unique_ptr<PreciseCoder> precise;  // packing
    std::unique_ptr<GuardedPacker> quantiser;  // packing: its Quantise alone
    std::unique_ptr<PlanningBank> planning;    // planning: its bank and the blocks measured here
    std::unique_ptr<int32_t[]> kept;           // packing: the stretch's values
    std::unique_ptr<int32_t[]> values;
    std::unique_ptr<int16_t[]> block;
    std::thread thread;
  };

  EncodingSettings settings;
  Plan plan;
  EncodingObserver* observer = nullptr;
  PreciseStages* packing = nullptr;  // none: the workers pack
  const LevelPlans* planned = nullptr;  // planning: the workers measure, into these at the end
  std::unique_ptr<int16_t[]> blockInput;  // with packing: the samples of the block packed
  int64_t packed = 0;                     // blocks
  int32_t budget = 0;
  int64_t samples = 0;
  int64_t total = 0;   // inputs: the samples, then the delay's zeros
  int64_t padded = 0;  // values: the samples in whole blocks

  std::unique_ptr<Slot[]> slots;
  size_t slotCount = 0;
  std::vector<Worker> workers;
  int started = 0;  // threads running; 0: the stretches are packed here

  std::mutex mutex;
  std::condition_variable jobReady;
  std::condition_variable jobDone;
  std::vector<int> queue;  // slot numbers, a ring of slotCount
  size_t queueHead = 0;
  size_t queueCount = 0;
  bool stopping = false;

  int64_t received = 0;  // inputs taken, zeros included
  int64_t given = 0;     // samples the caller handed over
  int64_t filling = 0;   // the stretch being filled
  int64_t joined = 0;    // stretches written
  int64_t marked = 0;    // chunks reported to the observer
  bool ended = false;
  EncodingEnd end = EncodingEnd::Complete;
  EncodingTally tally;
  std::unique_ptr<BitWriter> joiner;  // the stretches' streams, in order
  int64_t bytes = 0;

  int64_t First(int64_t k) const { return k * plan.stretch; }
  int64_t Last(int64_t k) const { return std::min(First(k) + plan.stretch, padded); }
  int64_t InputFrom(int64_t k) const { return k == 0 ? 0 : First(k) - plan.window; }
  int64_t InputTo(int64_t k) const { return std::min(Last(k), samples) + plan.delay; }
  Slot& SlotOf(int64_t k) { return slots[static_cast<size_t>(k % static_cast<int64_t>(slotCount))]; }

  void Pack(Worker& w, Slot& slot);
  // Takes the stream the writer holds into the slot.
  static void TakeStream(BitWriter& bits, Slot& slot);
  void Analyse(Worker& w, Slot& slot);
  // Planning: every level's blocks of the stretch measured.
  void Measure(Worker& w, Slot& slot);
  void Work(Worker& w, Slot& slot) {
    if (planned != nullptr) {
      Measure(w, slot);
    } else {
      packing != nullptr ? Analyse(w, slot) : Pack(w, slot);
    }
  }
  // Packs stretch k's blocks with the stages, in order; false once the
  // encoding ends.
  bool PackInOrder(int64_t k, const Slot& slot);
  // The marks of the one-thread loop: a chunk is marked once every block
  // its values complete is packed.
  void MarkChunks();
  void End(EncodingEnd how) {
    ended = true;
    end = how;
  }
  void Run(Worker& w);
  void Submit(int64_t k);
  bool JoinOldest();
  bool Acquire(int64_t k);
  bool Take(const int16_t* from, int64_t n);
  // Where the next inputs go in the stretch being filled, with room for
  // *room of them; none once the encoding has ended.
  int16_t* Room(int64_t* room);
  // The next n inputs are in place.
  void Commit(int64_t n);
  void Stop();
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
    int64_t lo = std::max(produced, keepFrom);
    const int64_t hi = std::min(produced + m, keepTo);
    while (lo < hi) {
      const int32_t span = static_cast<int32_t>(std::min<int64_t>(hi - lo, plan.blockSize - fill));
      ClipValues(w.values.get() + (lo - produced), span, block + fill, &slot.clipping);
      lo += span;
      fill += span;
      if (fill == plan.blockSize) {
        packer.PackBlock(block);
        fill = 0;
      }
    }
    produced += m;
  }
  // The last block is made up with zeros.
  if (fill > 0) {
    std::memset(block + fill, 0, sizeof(int16_t) * static_cast<size_t>(plan.blockSize - fill));
    packer.PackBlock(block);
  }
  TakeStream(packer.Bits(), slot);
}

void StretchEncoder::State::TakeStream(BitWriter& bits, Slot& slot) {
  uint32_t tail = 0;
  int tailCount = 0;
  const bool lost = bits.Lost();
  slot.bytes = bits.Release(&slot.byteCount, &tail, &tailCount);
  if (lost || slot.bytes == nullptr) {
    slot.failed = true;
    return;
  }
  // The writer's buffer always has room past its bytes.
  slot.bitCount = static_cast<int64_t>(slot.byteCount) * 8 + tailCount;
  slot.bytes[slot.byteCount++] = static_cast<unsigned char>(tail);
}

void StretchEncoder::State::Analyse(Worker& w, Slot& slot) {
  const int64_t k = slot.index;
  const int64_t from = InputFrom(k);
  const int64_t keepFrom = First(k) - from;
  const int64_t keepTo = std::min(Last(k), samples) - from;
  w.precise->Reset();
  int32_t* kept = w.kept.get();
  int64_t produced = 0;
  for (int64_t at = 0; at < slot.filled;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kPreciseChunk, slot.filled - at));
    const int32_t m = w.precise->Process(slot.input.get() + at, n, w.values.get());
    at += n;
    const int64_t lo = std::max(produced, keepFrom);
    const int64_t hi = std::min(produced + m, keepTo);
    if (lo < hi) {
      std::memcpy(kept + (lo - keepFrom), w.values.get() + (lo - produced),
                  sizeof(int32_t) * static_cast<size_t>(hi - lo));
    }
    produced += m;
  }
  // The blocks clipped, quantised and written, each on its own.
  const int64_t bs = plan.blockSize;
  int16_t* block = w.block.get();
  BitWriter& bits = w.quantiser->Bits();
  const int64_t start = bits.totalBits;
  int64_t b = 0;
  for (int64_t at = First(k); at < Last(k); at += bs, ++b) {
    const int64_t values = std::clamp<int64_t>(samples - at, 0, bs);
    Clipping clipping;
    ClipValues(kept + (at - First(k)), static_cast<int32_t>(values), block, &clipping);
    std::memset(block + values, 0, sizeof(int16_t) * static_cast<size_t>(bs - values));
    slot.steps[b] =
        w.quantiser->Quantise(block, slot.quantised.get() + (at - First(k)), at / bs);
    slot.clips[b] = clipping;
    slot.bitFrom[b] = bits.totalBits - start;
    w.quantiser->WriteBlock(slot.steps[b]);
  }
  slot.bitFrom[b] = bits.totalBits - start;
  TakeStream(bits, slot);
}

void StretchEncoder::State::Measure(Worker& w, Slot& slot) {
  const int64_t k = slot.index;
  PlanningBank& bank = *w.planning;
  // The level's own blocks: the last stretch ends with the stream's last.
  bank.Begin(InputFrom(k), First(k), Last(k));
  bank.Feed(slot.input.get(), static_cast<int32_t>(slot.filled));
  bank.End();
}

void StretchEncoder::State::MarkChunks() {
  const int64_t chunks = (total + kEncodingChunk - 1) / kEncodingChunk;
  while (marked < chunks) {
    const int64_t fed = std::min((marked + 1) * kEncodingChunk, total);
    // The bank gives one value an input once it has swallowed its delay.
    const int64_t completes = std::max<int64_t>(0, fed - plan.delay) / plan.blockSize;
    if (completes > packed) return;
    ++marked;
    observer->ChunkDone(fed, total);
  }
}

bool StretchEncoder::State::PackInOrder(int64_t k, const Slot& slot) {
  const int64_t bs = plan.blockSize;
  const int64_t from = InputFrom(k);
  const int64_t to = InputTo(k);
  int16_t* in = blockInput.get();
  MarkChunks();
  for (int64_t at = First(k), i = 0; at < Last(k); at += bs, ++i) {
    tally.clipping.Add(slot.clips[i]);
    // The block's samples, zeros past those read: copied only then.
    const int64_t have = std::clamp<int64_t>(to - at, 0, bs);
    const int16_t* samples = slot.input.get() + (at - from);
    if (have < bs) {
      std::memcpy(in, samples, sizeof(int16_t) * static_cast<size_t>(have));
      std::memset(in + have, 0, sizeof(int16_t) * static_cast<size_t>(bs - have));
      samples = in;
    }
    packing->Read(samples, static_cast<int32_t>(bs));
    const GuardedPacker::Written written{slot.bytes, slot.byteCount, slot.bitFrom[i],
                                         slot.bitFrom[i + 1] - slot.bitFrom[i]};
    if (!packing->PackQuantised(slot.steps[i], slot.quantised.get() + (at - First(k)),
                                &written)) {
      End(EncodingEnd::Failed);
      return false;
    }
    observer->BlockPacked();
    tally.leftToPack -= bs;
    ++packed;
    if (packing->Stopped()) {
      End(EncodingEnd::Stopped);
      return false;
    }
    MarkChunks();
  }
  return true;
}

void StretchEncoder::State::Run(Worker& w) {
  for (;;) {
    int number;
    {
      std::unique_lock<std::mutex> lock(mutex);
      jobReady.wait(lock, [&] { return stopping || queueCount > 0; });
      // Stopping drops what is queued: the encoding has ended.
      if (stopping) return;
      number = queue[queueHead];
      queueHead = (queueHead + 1) % queue.size();
      --queueCount;
    }
    Slot& slot = slots[static_cast<size_t>(number)];
    Work(w, slot);
    {
      const std::lock_guard<std::mutex> lock(mutex);
      slot.done = true;
    }
    jobDone.notify_all();
  }
}

void StretchEncoder::State::Submit(int64_t k) {
  Slot& slot = SlotOf(k);
  if (started == 0) {
    Work(workers[0], slot);
    slot.done = true;
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    queue[(queueHead + queueCount) % queue.size()] =
        static_cast<int>(k % static_cast<int64_t>(slotCount));
    ++queueCount;
  }
  jobReady.notify_one();
}

bool StretchEncoder::State::JoinOldest() {
  const int64_t k = joined;
  Slot& slot = SlotOf(k);
  {
    std::unique_lock<std::mutex> lock(mutex);
    jobDone.wait(lock, [&] { return slot.done; });
  }
  bool ok = !slot.failed;
  if (ok && packing != nullptr) {
    ok = PackInOrder(k, slot);
  } else if (ok && planned == nullptr) {
    // Written behind, a stretch at a time.
    joiner->PutBits(slot.bytes, slot.byteCount, 0, slot.bitCount);
    joiner->Drain();
  }
  std::free(slot.bytes);
  slot.bytes = nullptr;
  slot.index = -1;
  slot.done = false;
  ++joined;
  if (!ok) {
    if (!ended) End(EncodingEnd::Failed);
    return false;
  }
  if (packing != nullptr) return true;
  tally.clipping.Add(slot.clipping);
  tally.leftToPack -= Last(k) - First(k);
  observer->BlockPacked();
  // The marks of the one-thread loop, for the chunks of input taken.
  TellChunks(*observer, InputTo(k), total, &marked);
  return true;
}

bool StretchEncoder::State::Acquire(int64_t k) {
  while (k - joined >= static_cast<int64_t>(slotCount)) {
    if (!JoinOldest()) return false;
  }
  Slot& slot = SlotOf(k);
  slot.index = k;
  slot.filled = 0;
  slot.failed = false;
  if (k > 0) {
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
    if (!ended) End(EncodingEnd::Failed);
    return nullptr;
  }
  *room = InputTo(filling) - InputFrom(filling) - slot.filled;
  return slot.input.get() + slot.filled;
}

void StretchEncoder::State::Commit(int64_t n) {
  Slot& slot = SlotOf(filling);
  slot.filled += n;
  received += n;
  if (slot.filled == InputTo(filling) - InputFrom(filling)) {
    Submit(filling);
    ++filling;
  }
}

bool StretchEncoder::State::Take(const int16_t* from, int64_t n) {
  while (n > 0 && !ended) {
    int64_t room = 0;
    int16_t* to = Room(&room);
    if (to == nullptr) return false;
    const int64_t take = std::min(n, room);
    if (from != nullptr) {
      std::memcpy(to, from, sizeof(int16_t) * static_cast<size_t>(take));
      from += take;
    } else {
      std::memset(to, 0, sizeof(int16_t) * static_cast<size_t>(take));
    }
    Commit(take);
    n -= take;
  }
  return !ended;
}

void StretchEncoder::State::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  jobReady.notify_all();
  for (Worker& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  started = 0;
}

StretchEncoder::StretchEncoder() = default;

StretchEncoder::~StretchEncoder() {
  if (state) state->Stop();
}

int64_t StretchEncoder::StretchBlocks(const EncodingSettings& s, int32_t delay) {
  const Plan p = MakePlan(s, delay);
  return p.stretch / p.blockSize;
}

bool StretchEncoder::Suits(const EncodingSettings& s, int32_t delay) {
  if (s.threads < 2) return false;
  const Plan p = MakePlan(s, delay);
  return p.blockSize <= kLargestBlock && 2 * p.slotBytes <= kStretchMemory &&
         s.samples > p.stretch;
}

EncodingFault StretchEncoder::Start(const EncodingSettings& s, std::FILE* out,
                                    EncodingObserver& observer, PreciseStages* packing,
                                    const LevelPlans* plans) {
  state.reset(new (std::nothrow) State);
  if (!state) return EncodingFault::Memory;
  State& st = *state;
  st.settings = s;
  st.observer = &observer;
  st.packing = packing;
  st.planned = plans;
  const int threads = std::max(1, s.threads);
  try {
    st.workers.resize(static_cast<size_t>(threads));
  } catch (...) {
    return EncodingFault::Memory;
  }
  for (State::Worker& w : st.workers) {
    bool made;
    if (plans != nullptr) {
      w.planning.reset(new (std::nothrow) PlanningBank(s, *plans));
      const EncodingFault fault = w.planning ? w.planning->Init() : EncodingFault::Memory;
      if (fault == EncodingFault::Memory) return fault;
      made = fault == EncodingFault::None;
    } else if (packing != nullptr) {
      w.precise.reset(new (std::nothrow) PreciseCoder(MakeDesign(s.design, 0), s.levels, kPreciseChunk));
      made = w.precise && w.precise->Init();
    } else {
      w.coder = MakeDesign(s.design, s.levels);
      made = w.coder && w.coder->Init();
    }
    if (!made) {
      ReportError("Cannot create coder", nullptr);
      return EncodingFault::Coder;
    }
  }
  const State::Worker& first = st.workers[0];
  st.plan = MakePlan(s,
                     plans != nullptr     ? first.planning->Delay()
                     : packing != nullptr ? first.precise->Delay()
                                          : first.coder->Delay(),
                     plans != nullptr);
  st.samples = s.samples;
  st.total = st.samples + st.plan.delay;
  st.padded = RoundUp(st.samples, st.plan.blockSize);
  st.budget = BlockBudget(s.percents, s.samples, s.sampleBits, st.plan.blockSize);
  st.tally.leftToPack = st.padded;
  const int64_t fit = std::max<int64_t>(2, kStretchMemory / st.plan.slotBytes);
  const size_t slotCount = static_cast<size_t>(std::min<int64_t>(fit, 2 * threads));
  st.joiner.reset(new (std::nothrow) BitWriter(out));
  if (!st.joiner || !st.joiner->Init()) return EncodingFault::Memory;
  st.slots.reset(new (std::nothrow) State::Slot[slotCount]);
  if (!st.slots) return EncodingFault::Memory;
  st.slotCount = slotCount;
  try {
    st.queue.resize(slotCount);
  } catch (...) {
    return EncodingFault::Memory;
  }
  const size_t inputs = static_cast<size_t>(st.plan.stretch + st.plan.window + st.plan.delay);
  for (size_t i = 0; i < slotCount; ++i) {
    State::Slot& slot = st.slots[i];
    slot.input.reset(new (std::nothrow) int16_t[inputs]);
    if (!slot.input) return EncodingFault::Memory;
    // What the blocks come to, for the packing in order.
    if (packing != nullptr) {
      const size_t blocks = static_cast<size_t>(st.plan.stretch / st.plan.blockSize);
      slot.quantised.reset(new (std::nothrow) int16_t[static_cast<size_t>(st.plan.stretch)]);
      slot.steps.reset(new (std::nothrow) int32_t[blocks]);
      slot.clips.reset(new (std::nothrow) Clipping[blocks]);
      slot.bitFrom.reset(new (std::nothrow) int64_t[blocks + 1]);
      if (!slot.quantised || !slot.steps || !slot.clips || !slot.bitFrom) {
        return EncodingFault::Memory;
      }
    }
  }
  for (State::Worker& w : st.workers) {
    if (plans != nullptr) continue;  // the planning bank has its own
    w.values.reset(new (std::nothrow) int32_t[packing != nullptr
                                                  ? kPreciseChunk
                                                  : kEncodingChunk * PlainStages::RoundsFor(s.levels)]);
    w.block.reset(new (std::nothrow) int16_t[static_cast<size_t>(st.plan.blockSize)]);
    if (!w.values || !w.block) return EncodingFault::Memory;
    if (packing != nullptr) {
      w.kept.reset(new (std::nothrow) int32_t[static_cast<size_t>(st.plan.stretch)]);
      w.quantiser.reset(new (std::nothrow) GuardedPacker(nullptr, s.levels, s.subblocks, st.budget));
      if (!w.kept || !w.quantiser || !w.quantiser->Init()) return EncodingFault::Memory;
      if (s.lambda >= 0.0) {
        w.quantiser->SetLambda(s.lambda, s.finerLambda, s.finerBits,
                               st.plan.stretch / st.plan.blockSize, st.padded / st.plan.blockSize);
      }
    }
  }
  if (packing != nullptr) {
    st.blockInput.reset(new (std::nothrow) int16_t[static_cast<size_t>(st.plan.blockSize)]);
    if (!st.blockInput) return EncodingFault::Memory;
  }
  // Threads that cannot be had leave the work to those that started, or to
  // this one.
  for (State::Worker& w : st.workers) {
    try {
      w.thread = std::thread([&st, &w] { st.Run(w); });
      ++st.started;
    } catch (...) {
      break;
    }
  }
  return EncodingFault::None;
}

bool StretchEncoder::Feed(const int16_t* samples, int64_t n) {
  State& st = *state;
  if (st.ended || n > st.samples - st.given) return false;
  st.given += n;
  return st.Take(samples, n);
}

bool StretchEncoder::FeedFrom(SoundFile& input) {
  State& st = *state;
  if (st.ended || st.given != 0) return false;
  std::unique_ptr<int16_t[]> chunk(new (std::nothrow) int16_t[kEncodingChunk]);
  if (!chunk) {
    st.ended = true;
    st.end = EncodingEnd::Failed;
    return true;
  }
  // The reads are the one-thread loop's, a chunk each (a damaged file may
  // deliver less in one read than the next would), straight into the
  // stretch where the chunk fits there.
  while (st.given < st.samples && !st.ended) {
    const int64_t left = st.samples - st.given;
    const int32_t n = left < kEncodingChunk ? static_cast<int32_t>(left) : kEncodingChunk;
    int64_t room = 0;
    int16_t* to = st.Room(&room);
    if (to == nullptr) break;
    st.given += n;
    if (room >= n) {
      input.Read(to, n);
      st.Commit(n);
    } else {
      input.Read(chunk.get(), n);
      st.Take(chunk.get(), n);
    }
  }
  return true;
}

EncodingEnd StretchEncoder::Finish() {
  State& st = *state;
  if (!st.ended) st.Take(nullptr, st.total - st.received);
  while (!st.ended && st.joined < st.filling) st.JoinOldest();
  if (st.ended) return st.end;
  st.End(EncodingEnd::Complete);
  if (st.planned != nullptr) {
    for (const State::Worker& w : st.workers) {
      for (int i = 0; i < st.planned->count; ++i) {
        st.planned->plans[i]->Merge(w.planning->Planner(i).Plan());
      }
    }
    return st.end;
  }
  if (st.packing != nullptr) return st.end;
  st.joiner->Flush();
  st.bytes = st.joiner->bytesWritten;
  return st.end;
}

bool StretchEncoder::Ended() const { return state->ended; }
int64_t StretchEncoder::Given() const { return state->given; }
const EncodingTally& StretchEncoder::Tally() const { return state->tally; }
int64_t StretchEncoder::Bytes() const { return state->bytes; }
bool StretchEncoder::PacksItself() const { return state->packing == nullptr; }

}  // namespace tonepack::internal
