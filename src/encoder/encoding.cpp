// One encoding put together: the bank, the header, the packer and the
// stages of the settings, run by the one-thread loop or the stretch encoder.
#include "encoder/encoding.h"

#include <new>

#include "analysis/coder.h"
#include "analysis/precise_coder.h"
#include "coding/guarded_packer.h"
#include "coding/packer.h"
#include "format/acm_format.h"
#include "io/messages.h"
#include "rate/budget.h"

namespace tonepack::internal {

// What one encoding owns. Either coder or precise is set, by the quality setting, while guarded
// and measured are unowned views of packer and stages that reach the calls of the derived types.
// Members are destroyed from last to first, so the stages go before the packer and the bank they
// were built on.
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
  // The stretch encoder and the loop were given the stages and, for the loop, the buffers inside
  // parts, so both go before parts does.
  stretches.reset();
  loop.reset();
  parts.reset();
}

namespace {

// Reports the fault and hands it back, so that a failing step can report and return in one
// statement.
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

// Begin relies on the parts that Prepare makes, so it runs only when Prepare found no fault.
EncodingFault Encoding::Start(const EncodingSettings& s, std::FILE* out,
                              EncodingObserver& observer,
                              const std::atomic<uint64_t>* limit) {
  const EncodingFault fault = Prepare(s, out, observer, limit);
  return fault == EncodingFault::None ? Begin() : fault;
}

// Needs a successful Prepare before it, since it reads parts; measured is null without quality.
StretchEncoder::Trial Encoding::AsTrial() const {
  return StretchEncoder::Trial{settings, parts->measured, observer};
}

EncodingFault Encoding::Prepare(const EncodingSettings& s, std::FILE* out,
                                EncodingObserver& observer,
                                const std::atomic<uint64_t>* limit) {
  settings = s;
  // Only the address is kept, so the observer must outlive its use here.
  this->observer = &observer;
  parts.reset(new (std::nothrow) Parts);
  if (!parts) return Fault(EncodingFault::Memory);
  Parts& p = *parts;
  const int32_t columns = AcmColumns(s.levels);
  const int32_t blockSize = columns * s.subblocks;
  // The quality bank is built at no levels and split by the precise coder.
  if (s.highQuality) {
    p.precise.reset(new (std::nothrow) PreciseCoder(MakeDesign(s.design, 0), s.levels, kPreciseChunk));
    if (!p.precise) return Fault(EncodingFault::Memory);
    if (!p.precise->Init()) {
      return Fault(p.precise->OutOfMemory() ? EncodingFault::Memory : EncodingFault::Coder);
    }
  } else {
    p.coder = MakeDesign(s.design, s.levels);
    // A design that could not be made and a failed Init both count as a coder fault here; only the
    // precise coder tells lack of memory apart.
    if (!p.coder || !p.coder->Init()) return Fault(EncodingFault::Coder);
  }
  // Written once the bank is ready, so a bank that fails leaves out without a header, and before
  // any packer exists, so the header precedes the packed blocks.
  if (!s.headerWritten) WriteAcmHeader(out, s.samples, s.channels, s.rate, s.levels, s.subblocks);
  output = out;
  // The plain workers pack, each with a bank of its own.
  if (!s.highQuality && StretchEncoder::Suits(s, p.coder->Delay())) return EncodingFault::None;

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
    // The last argument is the number of blocks, rounded up: 1001 samples in blocks of 1000 give
    // (1001 + 999) / 1000 = 2. The sum is taken in 64 bits so that adding blockSize cannot
    // overflow. A negative lambda skips this and the bit limit as well.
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
    // Without a limit nothing is measured; a failure of any of these steps is reported as lack of
    // memory.
    if (!p.measured || !p.measured->Init() || (limit != nullptr && !p.measured->Measure(limit))) {
      return Fault(EncodingFault::Memory);
    }
  } else {
    p.stages.reset(new (std::nothrow) PlainStages(*p.coder, *p.packer));
    if (!p.stages) return Fault(EncodingFault::Memory);
  }
  return EncodingFault::None;
}

// Sets up either stretches or loop, never both; the calls below choose between them by whether
// stretches is set.
EncodingFault Encoding::Begin() {
  const EncodingSettings& s = settings;
  Parts& p = *parts;
  if (StretchEncoder::Suits(s, s.highQuality ? p.precise->Delay() : p.coder->Delay())) {
    // The workers analyse; with quality the stages pack and measure here,
    // in order.
    stretches.reset(new (std::nothrow) StretchEncoder);
    if (!stretches) return Fault(EncodingFault::Memory);
    const EncodingFault fault = stretches->Start(s, output, *observer, p.measured);
    // Only a memory fault is reported here; any other goes back to the caller without a message
    // from this class.
    return fault == EncodingFault::Memory ? Fault(fault) : fault;
  }
  const int32_t blockSize = AcmColumns(s.levels) * s.subblocks;
  // A plain bank of many levels takes several chunks at once.
  const size_t batch = static_cast<size_t>(kEncodingChunk) * static_cast<size_t>(p.stages->Rounds());
  p.samples.reset(new (std::nothrow) int16_t[batch]);
  p.values.reset(new (std::nothrow) int32_t[batch]);
  p.block.reset(new (std::nothrow) int16_t[static_cast<size_t>(blockSize)]);
  if (!p.samples || !p.values || !p.block) return Fault(EncodingFault::Memory);
  // The loop gets plain pointers to the buffers, which parts keeps, and to tally, which Tally
  // reads when there is no stretch encoder.
  loop.reset(new (std::nothrow) EncodingLoop(s.samples, blockSize, *p.stages, *observer,
                                             {p.samples.get(), p.values.get(), p.block.get()},
                                             &tally));
  if (!loop) return Fault(EncodingFault::Memory);
  return EncodingFault::None;
}

int32_t Encoding::FilterLength() const {
  return parts->precise ? parts->precise->FilterLength() : parts->coder->FilterLength();
}

// Gives 0 before Prepare and for plain encodings, which have no measured stages.
uint64_t Encoding::SquaredError() const {
  return parts && parts->measured != nullptr ? parts->measured->SquaredError() : 0;
}

// Needs a successful Begin: with neither stretches nor loop set, the call would go through a null
// pointer.
bool Encoding::Feed(const int16_t* samples, int64_t n) {
  return stretches ? stretches->Feed(samples, n) : loop->Feed(samples, n);
}

bool Encoding::FeedFrom(SoundFile& input) {
  return stretches ? stretches->FeedFrom(input) : loop->FeedFrom(input);
}

EncodingEnd Encoding::FinishLoop() { return stretches ? stretches->Finish() : loop->Finish(); }

bool Encoding::Ended() const { return stretches ? stretches->Ended() : loop->Ended(); }

const EncodingTally& Encoding::Tally() const { return stretches ? stretches->Tally() : tally; }

int64_t Encoding::Finish() {
  // When the workers pack, a plain encoding has no packer here, so this must return before the
  // packer is touched. The header counts in both totals, even if the settings say it was already
  // written.
  if (stretches && stretches->WorkersPack()) return stretches->Bytes() + kAcmHeaderSize;
  const int64_t bytes = parts->packer->Finish() + kAcmHeaderSize;
  // The packer is gone after this, so on this path Finish can be called only once.
  parts->packer.reset();
  return bytes;
}

}  // namespace tonepack::internal
