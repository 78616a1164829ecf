// The encoding loop and what it shares with the other passes: the portable
// builds of its kernels, the bank of a design, the ACM header and the
// block budget.
#include "encoder/encoding_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "encoder/chunk_reader.h"
#include "encoder/pipeline_kernels_body.h"
#include "format/acm_format.h"

namespace tonepack::internal {

namespace {

using namespace pipeline;

// The portable builds; pipeline_kernels_avx2.cpp has the AVX2 ones.
void ClipPortable(const int32_t* values, int32_t n, int16_t* out, Clipping* clipping) {
  ClipBody(values, n, out, clipping);
}
uint64_t SquaredDifferencePortable(const int16_t* got, const int16_t* want, int32_t n) {
  return SquaredDifferenceBody(got, want, n);
}

constexpr PipelineKernels kPortable = {ClipPortable, SquaredDifferencePortable};

const PipelineKernels& Chosen() {
  // The local static is set once, on the first call, even when several threads arrive together, so
  // the machine is asked a single time and later calls only read the reference.
  static const PipelineKernels& kernels = PipelineKernelsFor(MachineIsa());
  return kernels;
}

}  // namespace

const PipelineKernels& PipelineKernelsFor(Isa isa) {
  return isa == Isa::kAvx2 ? kPipelineKernelsAvx2 : kPortable;
}

std::unique_ptr<CoderD> MakeDesign(const Design& design, int32_t levels) {
  switch (design.kind) {
    case 'O':
      return std::unique_ptr<CoderD>(new (std::nothrow) CoderO(levels, design.length));
    case 'C':
      // A taps file takes precedence: when one is named, the tap magnitudes and their count are
      // not looked at.
      if (design.tapsFile != nullptr) {
        return std::unique_ptr<CoderD>(new (std::nothrow) CoderC(levels, 0, design.tapsFile));
      }
      return std::unique_ptr<CoderD>(new (std::nothrow) CoderC(levels, design.taps, design.tapCount));
    default:
      return std::unique_ptr<CoderD>(new (std::nothrow) CoderD(levels, design.length));
  }
}

void WriteAcmHeader(std::FILE* out, int32_t samples, uint16_t channels, uint16_t rate,
                    int32_t levels, int32_t subblocks) {
  AcmHeader header;
  header.sampleCount = static_cast<uint32_t>(samples);
  header.channels = channels;
  header.rate = rate;
  header.levels = levels;
  header.subblocks = subblocks;
  unsigned char bytes[kAcmHeaderSize];
  AcmWriteHeader(header, bytes);
  const size_t written = std::fwrite(bytes, 1, sizeof bytes, out);
  (void)written;
}

int32_t BlockBudget(double percents, int32_t samples, int sampleBits, int32_t blockSize) {
  if (percents == -1.0) return -1;
  // Without this the block count below would be 0 and the division 0 / 0.
  if (samples == 0) return 0;
  const double bits = sampleBits;
  // A partly filled last block counts as a whole one, which lowers every block's share. With
  // 100000 samples of 16 bits, blocks of 2048 and 50 percent there are 49 blocks, and 1600000 / 49
  // x 0.5 gives 16326 bits after truncation.
  const double blocks = std::ceil(static_cast<double>(samples) / blockSize);
  return static_cast<int32_t>(bits * samples / blocks * percents * 0.01);
}

int32_t Clipping::Reported() const {
  // The negation is done in 64 bits because the smallest int32_t has no positive counterpart in
  // 32. With nothing clipped both extremes are 0 and so is the result.
  return largest >= -static_cast<int64_t>(smallest) ? largest : smallest;
}

uint64_t SquaredDifference(const int16_t* got, const int16_t* want, int32_t n) {
  return Chosen().squaredDifference(got, want, n);
}

void ClipValues(const int32_t* values, int32_t n, int16_t* out, Clipping* clipping) {
  Chosen().clip(values, n, out, clipping);
}

bool SampleIntake::Take(const int16_t* from, int64_t n) {
  while (n > 0 && !ended) {
    // Each turn either passes inputs over or copies them, never both, so a piece that straddles
    // the boundary takes several turns. Room has to offer at least one place, or n would not
    // shrink and the loop would not end.
    int64_t take = std::min(n, Unwanted());
    if (take == 0) {
      int64_t room = 0;
      int16_t* to = Room(&room);
      if (to == nullptr) return false;
      take = std::min(n, room);
      if (from != nullptr) {
        std::memcpy(to, from, sizeof(int16_t) * static_cast<size_t>(take));
      } else {
        std::memset(to, 0, sizeof(int16_t) * static_cast<size_t>(take));
      }
      // Counted before Commit, because Commit may run a whole batch at once and finds these inputs
      // already included.
      received += take;
      Commit(take);
    } else {
      received += take;
    }
    if (from != nullptr) from += take;
    n -= take;
  }
  // An end brought about by the last Commit also gives false, even though all n inputs were taken.
  return !ended;
}

bool SampleIntake::Feed(const int16_t* from, int64_t n) {
  // A piece that is too long is refused whole, before anything is counted or copied. Subtracting
  // from samples keeps the comparison free of the overflow that given + n could have.
  if (ended || n > samples - given) return false;
  given += n;
  return Take(from, n);
}

bool SampleIntake::FeedFrom(SoundFile& input) {
  if (ended || given != 0) return false;
  ChunkReader chunks(input, samples);
  // Reading stops where the encoding wants no more.
  for (int32_t n; (n = chunks.Next()) > 0 && !ended && Unwanted() < total - received;) {
    given += n;
    int64_t room = 0;
    // Reading straight into the encoding's buffer needs two things: nothing to pass over first,
    // and room for the entire chunk. Otherwise the chunk goes through scratch, where Take can
    // split it.
    int16_t* to = Unwanted() == 0 ? Room(&room) : nullptr;
    if (to != nullptr && room >= n) {
      chunks.ReadTo(to);
      received += n;
      Commit(n);
      continue;
    }
    // The loop condition saw the encoding still running, so an end found here came from Room.
    if (ended) break;
    if (!scratch) scratch.reset(new (std::nothrow) int16_t[kEncodingChunk]);
    if (!scratch) {
      OutOfMemory();
      break;
    }
    // A chunk that is unwanted as a whole is skipped and only counted, with no Commit. One that is
    // wanted in part is read, and Take drops its front.
    if (Unwanted() >= n) {
      chunks.Skip(scratch.get());
      received += n;
    } else {
      chunks.ReadTo(scratch.get());
      Take(scratch.get(), n);
    }
  }
  return true;
}

EncodingLoop::EncodingLoop(int32_t samples, int32_t blockSize, EncodingStages& stages,
                           EncodingObserver& observer, const EncodingBuffers& buffers,
                           EncodingTally* tally)
    : SampleIntake(samples, static_cast<int64_t>(stages.Delay()) + samples),
      blockSize(blockSize),
      stages(stages),
      observer(observer),
      buffers(buffers),
      tally(tally),
      batch(kEncodingChunk * stages.Rounds()) {
  // The delay is left out because the held-back values only make the output as long as the input.
  // For 5000 samples in blocks of 2048 this is 3 blocks, so leftToPack starts at 6144.
  const int64_t blocks = static_cast<int64_t>(std::ceil(static_cast<double>(samples) / blockSize));
  tally->leftToPack = blocks * blockSize;
}

void EncodingLoop::RunChunk() {
  const int32_t n = gathered;
  gathered = 0;
  // The stages must see the samples before any block is packed, since PreciseStages measures
  // decoded blocks against what Read stored.
  stages.Read(buffers.samples, n);
  const int32_t m = stages.Analyse(buffers.samples, n, buffers.values);
  if (!FillBlocks(buffers.values, m, buffers.block, blockSize, &blockFill, &tally->clipping,
                  [this](const int16_t* block) { return PackWhole(block); })) {
    // The encoding ended inside this batch: fed stays where it was, and the observer hears nothing
    // of the batch's chunks.
    return;
  }
  fed += n;
  TellChunks(observer, fed, total, &marked);
}

bool EncodingLoop::PackWhole(const int16_t* block) {
  // Taken as ended until proved otherwise, so each early return below only has to set the reason.
  // Only a block that passes all three checks clears the flag again.
  ended = true;
  if (!stages.PackBlock(block)) {
    end = EncodingEnd::Failed;
    return false;
  }
  // Counted once packed, before the observer and the limit are asked, so a halted or stopped
  // encoding still includes this block. When both would end it, Halted wins.
  tally->leftToPack -= blockSize;
  if (!observer.BlockPacked()) {
    end = EncodingEnd::Halted;
    return false;
  }
  if (stages.Stopped()) {
    end = EncodingEnd::Stopped;
    return false;
  }
  ended = false;
  return true;
}

void TellChunks(EncodingObserver& observer, int64_t fed, int64_t total, int64_t* told) {
  // A loop, because one batch may complete several chunks. With fed and total both 150000 and none
  // told, it reports 65536 and 131072, and the short last chunk then reports 150000. A total of
  // exactly 131072 has no short chunk and is not told twice.
  while ((*told + 1) * kEncodingChunk <= fed) {
    ++*told;
    observer.ChunkDone(*told * kEncodingChunk, total);
  }
  // The last chunk may be short.
  if (fed == total && *told * kEncodingChunk < fed) {
    ++*told;
    observer.ChunkDone(fed, total);
  }
}

int16_t* EncodingLoop::Room(int64_t* room) {
  *room = batch - gathered;
  return ended ? nullptr : buffers.samples + gathered;
}

void EncodingLoop::Commit(int64_t n) {
  gathered += static_cast<int32_t>(n);
  if (gathered == batch) RunChunk();
}

void EncodingLoop::OutOfMemory() {
  ended = true;
  end = EncodingEnd::Failed;
}

EncodingEnd EncodingLoop::Finish() {
  // Missing samples are zeros, as a reader gives past its data; then the
  // zeros that bring out the held-back values.
  if (!ended) FeedZeros();
  // The total is seldom a multiple of the batch, so what Commit left waiting is run here.
  if (!ended && gathered > 0) RunChunk();
  if (ended) return end;
  if (CompleteBlock(buffers.block, blockSize, &blockFill) && !PackWhole(buffers.block)) return end;
  // Makes a further Feed fail and a further Finish return the same end without packing again.
  ended = true;
  return end = EncodingEnd::Complete;
}

bool SampleRing::Init(int64_t atLeast) {
  // A power of two lets a mask replace the remainder: 70000 samples asked for give 131072 places
  // and the mask 131071.
  size_t size = 1;
  while (static_cast<int64_t>(size) < atLeast) size <<= 1;
  samples.reset(new (std::nothrow) int16_t[size]);
  mask = size - 1;
  return samples != nullptr;
}

void SampleRing::Put(const int16_t* from, int32_t n) {
  const size_t at = static_cast<size_t>(written & mask);
  // The part up to the end of the ring, the rest going to its start. In a ring of 8 with 6
  // written, 5 samples split into 2 and 3. n may not exceed the ring, and samples still unread
  // must fit beside it.
  const size_t first = std::min(static_cast<size_t>(n), mask + 1 - at);
  std::memcpy(samples.get() + at, from, sizeof(int16_t) * first);
  std::memcpy(samples.get(), from + first, sizeof(int16_t) * (n - first));
  written += static_cast<uint64_t>(n);
}

uint64_t SampleRing::Measure(const int16_t* decoded, int32_t n, int32_t blockSize) {
  const size_t at = static_cast<size_t>(read & mask);
  const size_t first = std::min(static_cast<size_t>(n), mask + 1 - at);
  // Moves on by a whole block even when n is shorter, which keeps the read position on block
  // boundaries.
  read += static_cast<uint64_t>(blockSize);
  const auto squaredDifference = Chosen().squaredDifference;
  return squaredDifference(decoded, samples.get() + at, static_cast<int32_t>(first)) +
         squaredDifference(decoded + first, samples.get(), n - static_cast<int32_t>(first));
}

bool PreciseStages::Measure(const std::atomic<uint64_t>* errorLimit) {
  // What has been read waits to be measured against: at most a chunk, the
  // coder's delay and two blocks.
  measuring = true;
  // Kept as a pointer and read again by Stopped after each block, so it must not be null and must
  // outlive these stages.
  limit = errorLimit;
  return ring.Init(int64_t{kEncodingChunk} + coder.Delay() + 2 * int64_t{blockSize});
}

int32_t AnalysePrecisely(PreciseCoder& coder, const int16_t* samples, int32_t n, int32_t* out) {
  int32_t m = 0;
  for (int32_t at = 0; at < n; at += kPreciseChunk) {
    const int32_t piece = n - at < kPreciseChunk ? n - at : kPreciseChunk;
    // Values are appended at m, not at the sample position, because the bank holds some back and m
    // can lag behind.
    m += coder.Process(samples + at, piece, out + m);
  }
  return m;
}

int32_t PreciseStages::Analyse(const int16_t* samples, int32_t n, int32_t* out) {
  return AnalysePrecisely(coder, samples, n, out);
}

void PreciseStages::Read(const int16_t* samples, int32_t n) {
  if (measuring) ring.Put(samples, n);
}

bool PreciseStages::Init() {
  decoded.reset(new (std::nothrow) int16_t[static_cast<size_t>(blockSize)]);
  return decoded != nullptr;
}

bool PreciseStages::PackBlock(const int16_t* block) {
  return PackQuantised(packer.Quantise(block, nullptr), nullptr);
}

bool PreciseStages::PackQuantised(int32_t step, const int16_t* quantised) {
  if (!packer.PackQuantised(step, quantised, decoded.get())) return false;
  if (measuring) {
    // The zeros that pad the last block are not measured: 5000 samples in blocks of 2048 are
    // compared as 2048, 2048 and 904.
    const int32_t n = samplesToMeasure < blockSize ? static_cast<int32_t>(samplesToMeasure) : blockSize;
    squaredError += ring.Measure(decoded.get(), n, blockSize);
    samplesToMeasure -= n;
  }
  return true;
}

}  // namespace tonepack::internal
