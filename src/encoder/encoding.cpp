#include "encoder/encoding.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "analysis/coder.h"
#include "analysis/precise_coder.h"
#include "encoder/guarded_packer.h"
#include "encoder/level_planner.h"
#include "encoder/packer.h"
#include "encoder/rate_control.h"
#include "format/acm_format.h"
#include "io/messages.h"

namespace tonepack::internal {

struct Encoding::Parts {
  std::unique_ptr<Coder> coder;             // plain
  std::unique_ptr<PreciseCoder> precise;    // quality
  std::unique_ptr<Packer> packer;
  GuardedPacker* guarded = nullptr;         // packer, with quality
  std::unique_ptr<EncodingStages> stages;
  PreciseStages* measured = nullptr;        // stages, with quality
  std::unique_ptr<int16_t[]> samples;
  std::unique_ptr<int32_t[]> values;
  std::unique_ptr<int16_t[]> block;
};

Encoding::Encoding() = default;

// The packer goes before the stream's owner closes it: it may still write.
Encoding::~Encoding() {
  stretches.reset();
  loop.reset();
  parts.reset();
}

namespace {

EncodingFault Fault(EncodingFault fault) {
  switch (fault) {
    case EncodingFault::Coder:
      ReportError("Cannot create coder", nullptr);
      break;
    case EncodingFault::Packer:
      ReportError("Cannot create packer", nullptr);
      break;
    case EncodingFault::Memory:
      ReportNoMemory();
      break;
    case EncodingFault::None:
      break;
  }
  return fault;
}

}  // namespace

EncodingFault Encoding::Start(const EncodingSettings& s, std::FILE* out,
                              EncodingObserver& observer,
                              const std::atomic<uint64_t>* limit) {
  parts.reset(new (std::nothrow) Parts);
  if (!parts) return Fault(EncodingFault::Memory);
  Parts& p = *parts;
  const int32_t columns = AcmColumns(s.levels);
  const int32_t blockSize = columns * s.subblocks;
  // The quality bank is built at no levels and split by the precise coder.
  if (s.highQuality) {
    p.precise.reset(new (std::nothrow) PreciseCoder(MakeDesign(s.design, 0), s.levels, kPreciseChunk));
    if (!p.precise || !p.precise->Init()) return Fault(EncodingFault::Coder);
  } else {
    p.coder = MakeDesign(s.design, s.levels);
    if (!p.coder || !p.coder->Init()) return Fault(EncodingFault::Coder);
  }
  if (!s.headerWritten) WriteAcmHeader(out, s.samples, s.channels, s.rate, s.levels, s.subblocks);
  const bool inStretches =
      StretchEncoder::Suits(s, s.highQuality ? p.precise->Delay() : p.coder->Delay());
  if (inStretches && !s.highQuality) {
    // The workers pack, each with a bank of its own.
    stretches.reset(new (std::nothrow) StretchEncoder);
    if (!stretches) return Fault(EncodingFault::Memory);
    const EncodingFault fault = stretches->Start(s, out, observer);
    return fault == EncodingFault::Memory ? Fault(fault) : fault;
  }

  const int32_t budget = BlockBudget(s.percents, s.samples, s.sampleBits, blockSize);
  if (s.highQuality) {
    p.guarded = new (std::nothrow) GuardedPacker(out, s.levels, s.subblocks, budget);
    p.packer.reset(p.guarded);
  } else {
    p.packer.reset(new (std::nothrow) Packer(out, columns, s.subblocks, budget));
  }
  // Init is the packer's own, not virtual.
  const bool packerMade = s.highQuality ? p.guarded != nullptr && p.guarded->Init()
                                        : p.packer && p.packer->Init();
  if (!packerMade) return Fault(EncodingFault::Packer);

  if (s.highQuality && s.lambda >= 0.0) {
    p.guarded->SetLambda(s.lambda, s.finerLambda, s.finerBits,
                         StretchEncoder::StretchBlocks(s, p.precise->Delay()),
                         (static_cast<int64_t>(s.samples) + blockSize - 1) / blockSize);
    if (s.bitLimit >= 0) {
      p.guarded->LimitBits(s.bitLimit, (static_cast<int64_t>(s.samples) + blockSize - 1) / blockSize);
    }
  }
  if (s.highQuality) {
    p.measured = new (std::nothrow) PreciseStages(*p.precise, *p.guarded, blockSize, s.samples);
    p.stages.reset(p.measured);
    if (!p.measured || !p.measured->Init() || (limit != nullptr && !p.measured->Measure(limit))) {
      return Fault(EncodingFault::Memory);
    }
  } else {
    p.stages.reset(new (std::nothrow) PlainStages(*p.coder, *p.packer));
    if (!p.stages) return Fault(EncodingFault::Memory);
  }
  if (inStretches) {
    // The workers analyse; the stages pack and measure here, in order.
    stretches.reset(new (std::nothrow) StretchEncoder);
    if (!stretches) return Fault(EncodingFault::Memory);
    const EncodingFault fault = stretches->Start(s, out, observer, p.measured);
    return fault == EncodingFault::Memory ? Fault(fault) : fault;
  }
  // A plain bank of many levels takes several chunks at once.
  const size_t batch = static_cast<size_t>(kEncodingChunk) * static_cast<size_t>(p.stages->Rounds());
  p.samples.reset(new (std::nothrow) int16_t[batch]);
  p.values.reset(new (std::nothrow) int32_t[batch]);
  p.block.reset(new (std::nothrow) int16_t[static_cast<size_t>(blockSize)]);
  if (!p.samples || !p.values || !p.block) return Fault(EncodingFault::Memory);
  loop.reset(new (std::nothrow) EncodingLoop(s.samples, blockSize, *p.stages, observer,
                                             {p.samples.get(), p.values.get(), p.block.get()},
                                             &tally));
  if (!loop) return Fault(EncodingFault::Memory);
  return EncodingFault::None;
}

int32_t Encoding::FilterLength() const {
  return parts->precise ? parts->precise->FilterLength() : parts->coder->FilterLength();
}

uint64_t Encoding::SquaredError() const {
  return parts && parts->measured != nullptr ? parts->measured->SquaredError() : 0;
}

bool Encoding::Feed(const int16_t* samples, int64_t n) {
  return stretches ? stretches->Feed(samples, n) : loop->Feed(samples, n);
}

bool Encoding::FeedFrom(SoundFile& input) {
  return stretches ? stretches->FeedFrom(input) : loop->FeedFrom(input);
}

EncodingEnd Encoding::FinishLoop() { return stretches ? stretches->Finish() : loop->Finish(); }

bool Encoding::Ended() const { return stretches ? stretches->Ended() : loop->Ended(); }

int64_t Encoding::Given() const { return stretches ? stretches->Given() : loop->Given(); }

const EncodingTally& Encoding::Tally() const { return stretches ? stretches->Tally() : tally; }

int64_t Encoding::Finish() {
  if (stretches && stretches->PacksItself()) return stretches->Bytes() + kAcmHeaderSize;
  const int64_t bytes = parts->packer->Finish() + kAcmHeaderSize;
  parts->packer.reset();
  return bytes;
}

}  // namespace tonepack::internal

namespace tonepack::internal {

namespace {

// One bank of the most levels through every planner, on this thread: the
// input read in the loop's chunks, then the zeros that bring the held-back
// values out.
bool PlanInTurn(const EncodingSettings& s, PreciseCoder& coder, const LevelPlans& plans,
                SoundFile& input) {
  std::unique_ptr<LevelPlanner> planners[kMaxPlannedLevels];
  std::unique_ptr<int32_t[]> values[kMaxPlannedLevels];
  int32_t* outputs[Coder::kMaxLevels + 1] = {};
  int32_t counts[Coder::kMaxLevels + 1] = {};
  int64_t produced[kMaxPlannedLevels] = {};
  for (int i = 0; i < plans.count; ++i) {
    planners[i].reset(new (std::nothrow) LevelPlanner(plans.levels[i], s.subblocks));
    values[i].reset(new (std::nothrow) int32_t[kPreciseChunk]);
    if (!planners[i] || !planners[i]->Init() || !values[i]) return false;
    const int64_t bs = planners[i]->BlockSize();
    planners[i]->Begin(0, (int64_t{s.samples} + bs - 1) / bs * bs, s.samples);
    outputs[plans.levels[i]] = values[i].get();
  }
  std::unique_ptr<int16_t[]> chunk(new (std::nothrow) int16_t[kEncodingChunk]);
  if (!chunk) return false;
  const int64_t total = int64_t{s.samples} + coder.Delay();
  for (int64_t fed = 0; fed < total;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kEncodingChunk, total - fed));
    // The reads are the encoding's, a chunk each, so that a damaged file
    // gives the same samples.
    const int32_t read = static_cast<int32_t>(std::clamp<int64_t>(s.samples - fed, 0, n));
    if (read > 0) input.Read(chunk.get(), read);
    std::memset(chunk.get() + read, 0, sizeof(int16_t) * static_cast<size_t>(n - read));
    for (int32_t at = 0; at < n; at += kPreciseChunk) {
      const int32_t piece = std::min(n - at, kPreciseChunk);
      coder.ProcessLevels(chunk.get() + at, piece, outputs, counts);
      for (int i = 0; i < plans.count; ++i) {
        const int32_t m = counts[plans.levels[i]];
        planners[i]->Take(values[i].get(), m, produced[i]);
        produced[i] += m;
      }
    }
    fed += n;
  }
  for (int i = 0; i < plans.count; ++i) {
    planners[i]->End();
    plans.plans[i]->Merge(planners[i]->Plan());
  }
  return true;
}

}  // namespace

bool PlanRates(const EncodingSettings& settings, const int32_t* levels, int count,
               SoundFile& input, RateChoice* choices) {
  if (count < 1 || count > kMaxPlannedLevels) return false;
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
  EncodingSettings s = settings;
  s.levels = wanted.MostLevels();
  PreciseCoder coder(MakeDesign(s.design, 0), s.levels, kPreciseChunk);
  if (!coder.Init()) {
    ReportError("Cannot create coder", nullptr);
    return false;
  }
  if (StretchEncoder::Suits(s, coder.Delay())) {
    // Stretches measured on the threads, their sums added in any order.
    EncodingObserver unseen;
    StretchEncoder stretches;
    const EncodingFault fault = stretches.Start(s, nullptr, unseen, nullptr, &wanted);
    if (fault == EncodingFault::Coder) return false;
    if (fault != EncodingFault::None) {
      ReportNoMemory();
      return false;
    }
    stretches.FeedFrom(input);
    if (stretches.Finish() != EncodingEnd::Complete) {
      ReportNoMemory();
      return false;
    }
  } else if (!PlanInTurn(s, coder, wanted, input)) {
    ReportNoMemory();
    return false;
  }
  // The budget in whole bytes of the file, as the size is reported.
  const double raw = static_cast<double>(s.samples) * s.sampleBits / 8.0;
  const int64_t bytes = static_cast<int64_t>(raw * s.percents * 0.01);
  const int64_t allowed = bytes > kAcmHeaderSize ? 8 * (bytes - kAcmHeaderSize) : 0;
  // A little room for what the guard changes after the plan.
  const int64_t aim = allowed - allowed / 1024;
  for (int i = 0; i < count; ++i) {
    const RatePlan& plan = plans[i];
    RateChoice& choice = choices[i];
    choice = RateChoice{};
    const int j = plan.Choose(aim);
    const int64_t bits = plan.BitsAt(j);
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

bool PlanRate(const EncodingSettings& s, SoundFile& input, RateChoice* choice) {
  return PlanRates(s, &s.levels, 1, input, choice);
}

}  // namespace tonepack::internal
