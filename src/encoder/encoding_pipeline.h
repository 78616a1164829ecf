// The one encoding loop that both encoders run: read a chunk of samples,
// analyse it into subband values, clip them to 16 bits, cut them into blocks
// and pack each block. The plain encoder and the quality encoder differ only
// in the stages they plug in.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "analysis/coder.h"
#include "analysis/precise_coder.h"
#include "coding/guarded_packer.h"
#include "coding/packer.h"
#include "io/sound_file.h"
#include "kernels/isa.h"

namespace tonepack::internal {

// Samples read and analysed at a time; bounds the memory whatever the length.
inline constexpr int32_t kEncodingChunk = 65536;

// Subband values beyond 16 bits are clipped, counted, and the extremes kept
// for the report.
struct Clipping {
  int64_t count = 0;
  int32_t largest = 0;   // the largest value clipped above, or 0
  int32_t smallest = 0;  // the smallest value clipped below, or 0

  // The extreme of the larger magnitude, the one above on a tie.
  int32_t Reported() const;
  // Takes in what other clipped.
  void Add(const Clipping& other) {
    count += other.count;
    largest = other.largest > largest ? other.largest : largest;
    smallest = other.smallest < smallest ? other.smallest : smallest;
  }
};

// Clips n values to -32768 .. 32767 into out, counting what was clipped.
void ClipValues(const int32_t* values, int32_t n, int16_t* out, Clipping* clipping);

// The rows into blocks, for every loop that cuts values into blocks: clips n
// values into block after its *fill values, handing each block that fills up
// to whole(block); false as soon as whole gives false, the rest not taken.
template <class Whole>
bool FillBlocks(const int32_t* values, int32_t n, int16_t* block, int32_t blockSize,
                int32_t* fill, Clipping* clipping, Whole&& whole) {
  for (int32_t i = 0; i < n;) {
    const int32_t span = std::min(n - i, blockSize - *fill);
    ClipValues(values + i, span, block + *fill, clipping);
    i += span;
    *fill += span;
    if (*fill == blockSize) {
      *fill = 0;
      if (!whole(block)) return false;
    }
  }
  return true;
}

// Makes up a block filled in part with zeros, *fill then 0; whether there
// was one.
inline bool CompleteBlock(int16_t* block, int32_t blockSize, int32_t* fill) {
  if (*fill == 0) return false;
  std::memset(block + *fill, 0, sizeof(int16_t) * static_cast<size_t>(blockSize - *fill));
  *fill = 0;
  return true;
}

// The loop's vector kernels, in the build for an instruction set.
struct PipelineKernels {
  // ClipValues.
  void (*clip)(const int32_t* values, int32_t n, int16_t* out, Clipping* clipping);
  // The sum of the squared differences of n samples.
  uint64_t (*squaredDifference)(const int16_t* got, const int16_t* want, int32_t n);
};
const PipelineKernels& PipelineKernelsFor(Isa isa);
// The sum of the squared differences of n samples, with this machine's.
uint64_t SquaredDifference(const int16_t* got, const int16_t* want, int32_t n);
// The AVX2 builds, in a file of their own.
extern const PipelineKernels kPipelineKernelsAvx2;

// The analysis bank of a design with levels levels: 'D' or 'O' of half
// length length, or 'C' from a taps file or, without one, from tapCount tap
// magnitudes. None when it cannot be allocated.
struct Design {
  char kind = 'D';
  int32_t length = 11;
  const char* tapsFile = nullptr;
  const double* taps = nullptr;
  int32_t tapCount = 0;
};
std::unique_ptr<CoderD> MakeDesign(const Design& design, int32_t levels);

// The settings of one encoding.
struct EncodingSettings {
  Design design;
  int32_t levels = 7;
  int32_t subblocks = 16;
  double percents = 50.0;  // of the samples' own bits; -1: no loss
  int sampleBits = 16;     // of the input, for the budget
  bool highQuality = false;
  uint16_t channels = 1;   // written to the header
  uint16_t rate = 22050;
  int32_t samples = 0;     // the count the header says
  // The plain encoder cuts the input into stretches for this many threads;
  // the bytes are the same for every count.
  int threads = 1;
  // The quality encoder under a budget: 0 or more gives every block the
  // step of the least error + lambda x bits (see RatePlan), and the stream
  // is held to bitLimit bits (none below 0).
  double lambda = -1.0;
  // Blocks may take the choice of finerLambda instead where it costs more
  // bits, until finerBits more are spent, shared out between the stretches.
  double finerLambda = -1.0;
  int64_t finerBits = 0;
  int64_t bitLimit = -1;
  // The header is in the stream already.
  bool headerWritten = false;
};

// Why an encoding could not start.
enum class EncodingFault { None, Coder, Packer, Memory };

// The 14-byte header of an encoding, in one write; a failed write shows
// when the stream is closed.
void WriteAcmHeader(std::FILE* out, int32_t samples, uint16_t channels, uint16_t rate,
                    int32_t levels, int32_t subblocks);

// The bits each block may spend: percents of the samples' own bits
// (sampleBits each), shared out equally between the blocks; -1 (no budget)
// when percents is -1.
int32_t BlockBudget(double percents, int32_t samples, int sampleBits, int32_t blockSize);

// What an encoder plugs into the loop.
class EncodingStages {
 public:
  virtual ~EncodingStages() = default;
  // Values the analysis holds back: as many zeros fed after the input bring
  // out exactly one value per sample.
  virtual int32_t Delay() const = 0;
  // Chunks of kEncodingChunk analysed at once: a wide bank needs long
  // stretches to give each of its nodes a run of values.
  virtual int32_t Rounds() const { return 1; }
  // Analyses n samples (at most Rounds() chunks) into at most n values at
  // out; returns how many.
  virtual int32_t Analyse(const int16_t* samples, int32_t n, int32_t* out) = 0;
  // Sees every chunk as it is read, before it is analysed.
  virtual void Read(const int16_t* samples, int32_t n) {
    (void)samples;
    (void)n;
  }
  // Packs one block; false on a failure, which ends the encoding.
  virtual bool PackBlock(const int16_t* block) = 0;
  // True once the encoding should end early, after the block just packed.
  virtual bool Stopped() const { return false; }
};

// What the caller is told as the loop goes.
class EncodingObserver {
 public:
  virtual ~EncodingObserver() = default;
  // After each block packed; false stops the encoding there (Halted), as
  // when its output can no longer be written.
  virtual bool BlockPacked() { return true; }
  // After each chunk: fed of total samples (the held-back zeros included).
  virtual void ChunkDone(int64_t fed, int64_t total) {
    (void)fed;
    (void)total;
  }
};

// Stopped: given up at its limit; Failed: memory ran out (or a worker could
// not be had); Halted: the observer stopped it.
enum class EncodingEnd { Complete, Stopped, Failed, Halted };

// Tells the observer of every chunk of kEncodingChunk inputs that the first
// fed of total inputs complete, and of the short last one once fed is total;
// *told counts the chunks told so far.
void TellChunks(EncodingObserver& observer, int64_t fed, int64_t total, int64_t* told);

struct EncodingBuffers {
  int16_t* samples;  // kEncodingChunk x the stages' Rounds()
  int32_t* values;   // as many
  int16_t* block;    // blockSize
};

struct EncodingTally {
  Clipping clipping;
  // Counts down from the length padded to whole blocks; 0 after a complete
  // encoding.
  int64_t leftToPack = 0;
};

// How every encoding takes its input: the caller's samples in pieces of
// any size, or a reader's a chunk at a time (ChunkReader), straight into
// the encoding's own buffer where they fit; then zeros up to the total, the
// samples and the bank's held-back values. The encoding says where the next
// inputs go (Room), takes them in (Commit), and may pass some over
// (Unwanted).
class SampleIntake {
 public:
  virtual ~SampleIntake() = default;
  // The next n samples of the count; false once the encoding has ended or
  // when more come than the count.
  bool Feed(const int16_t* samples, int64_t n);
  // Every sample of the count from input. False, taking nothing, when the
  // encoding has been fed or has ended before; an end on the way shows in
  // Ended().
  bool FeedFrom(SoundFile& input);
  bool Ended() const { return ended; }

 protected:
  SampleIntake() = default;
  SampleIntake(int64_t samples, int64_t total) : samples(samples), total(total) {}
  // The zeros that make up the total.
  void FeedZeros() { Take(nullptr, total - received); }
  // Where the next inputs go, with room for *room of them; none once the
  // encoding has ended.
  virtual int16_t* Room(int64_t* room) = 0;
  // The next n inputs are in place (received counts them already).
  virtual void Commit(int64_t n) = 0;
  // How many of the next inputs the encoding passes over.
  virtual int64_t Unwanted() const { return 0; }
  // Memory for a read ran out: the encoding ends.
  virtual void OutOfMemory() = 0;

  int64_t samples = 0;   // the count the encoding is for
  int64_t total = 0;     // inputs
  int64_t received = 0;  // inputs taken, zeros and those passed over among them
  int64_t given = 0;     // samples handed over
  bool ended = false;

 private:
  bool Take(const int16_t* from, int64_t n);
  std::unique_ptr<int16_t[]> scratch;  // a chunk, for a read that does not fit
};

// The loop on one thread: the stream of the samples, then Delay zeros, goes
// through the stages in chunks of kEncodingChunk (several at once where the
// stages ask), the last block completed with zeros. The observer hears of
// every chunk, and every byte is the same however the samples are handed
// over.
class EncodingLoop : public SampleIntake {
 public:
  // samples is the count the encoding is for (the header says it).
  EncodingLoop(int32_t samples, int32_t blockSize, EncodingStages& stages,
               EncodingObserver& observer, const EncodingBuffers& buffers, EncodingTally* tally);

  // Makes up the count with zeros, feeds the held-back values out and packs
  // the last block; after an early end (stopped or failed), only tells how
  // it ended.
  EncodingEnd Finish();
  EncodingEnd End() const { return end; }

 private:
  int16_t* Room(int64_t* room) override;
  void Commit(int64_t n) override;
  void OutOfMemory() override;
  // Analyses the chunk gathered so far and packs the blocks it fills.
  void RunChunk();
  // Packs a whole block, tells of it and counts it; false once that ends
  // the encoding, which End then says.
  bool PackWhole(const int16_t* block);

  int32_t blockSize;
  EncodingStages& stages;
  EncodingObserver& observer;
  EncodingBuffers buffers;
  EncodingTally* tally;
  int64_t fed = 0;   // of total, chunks run
  int32_t gathered = 0;
  int32_t blockFill = 0;
  int32_t batch;         // inputs analysed at once
  int64_t marked = 0;    // chunks the observer heard of
  EncodingEnd end = EncodingEnd::Complete;
};

// The plain encoder: the bank's truncated values, packed.
class PlainStages : public EncodingStages {
 public:
  PlainStages(Coder& coder, Packer& packer) : coder(coder), packer(packer) {}
  int32_t Delay() const override { return coder.Delay(); }
  int32_t Rounds() const override { return RoundsFor(coder.Levels()); }
  // At least 32 values for each node of the widest level of a bank of
  // levels levels.
  static int32_t RoundsFor(int32_t levels) { return levels > 12 ? 1 << (levels - 12) : 1; }
  int32_t Analyse(const int16_t* samples, int32_t n, int32_t* out) override {
    return coder.Process(samples, n, out);
  }
  bool PackBlock(const int16_t* block) override {
    packer.PackBlock(block);
    return true;
  }

 private:
  Coder& coder;
  Packer& packer;
};

// The samples read, kept until the decoded blocks are measured against
// them, in a ring of a power of two samples.
class SampleRing {
 public:
  // Room for at least atLeast samples; false when it cannot be had.
  bool Init(int64_t atLeast);
  void Put(const int16_t* from, int32_t n);
  // The squared difference of n decoded samples from the oldest ones kept,
  // which are then let go with the rest of their block of blockSize.
  uint64_t Measure(const int16_t* decoded, int32_t n, int32_t blockSize);

 private:
  std::unique_ptr<int16_t[]> samples;
  size_t mask = 0;
  uint64_t written = 0;
  uint64_t read = 0;
};

// The quality encoder: the precise bank's rounded values, guarded packing,
// and optionally the squared error of what the decoder will deliver against
// the input, the encoding stopped as soon as it passes a limit.
class PreciseStages : public EncodingStages {
 public:
  PreciseStages(PreciseCoder& coder, GuardedPacker& packer, int32_t blockSize, int32_t samples)
      : coder(coder), packer(packer), blockSize(blockSize), samplesToMeasure(samples) {}
  // Makes the storage; false when it cannot be had.
  bool Init();
  // Measures every block from now on, stopping once the error passes
  // *limit, which may be lowered meanwhile from another thread; false when
  // the storage cannot be had.
  bool Measure(const std::atomic<uint64_t>* limit);

  int32_t Delay() const override { return coder.Delay(); }
  int32_t Analyse(const int16_t* samples, int32_t n, int32_t* out) override;
  void Read(const int16_t* samples, int32_t n) override;
  bool PackBlock(const int16_t* block) override;
  // PackBlock of a block another packer has quantised (GuardedPacker::
  // Quantise).
  bool PackQuantised(int32_t step, const int16_t* quantised);
  bool Stopped() const override {
    return measuring && squaredError > limit->load(std::memory_order_relaxed);
  }

  // Over every sample measured.
  uint64_t SquaredError() const { return squaredError; }
  bool Measuring() const { return measuring; }
  GuardedPacker& Packer() { return packer; }
  // The next block, guarded and decoded elsewhere from the state of this
  // packer: its bits, and with measuring its squared error over its samples
  // (those of the count left).
  void PutGuarded(const GuardedPacker::Written& written, uint64_t error) {
    packer.PutGuarded(written);
    if (!measuring) return;
    squaredError += error;
    samplesToMeasure -= samplesToMeasure < blockSize ? samplesToMeasure : blockSize;
  }

 private:
  PreciseCoder& coder;
  GuardedPacker& packer;
  int32_t blockSize;
  int64_t samplesToMeasure;
  std::unique_ptr<int16_t[]> decoded;
  SampleRing ring;
  bool measuring = false;
  const std::atomic<uint64_t>* limit = nullptr;
  uint64_t squaredError = 0;
};

// The precise bank's values are doubles, filtered level after level: in
// pieces of this many they stay in the cache between levels.
inline constexpr int32_t kPreciseChunk = 8192;

// n samples through the precise bank in pieces of kPreciseChunk; the
// values it gives out.
int32_t AnalysePrecisely(PreciseCoder& coder, const int16_t* samples, int32_t n, int32_t* out);

}  // namespace tonepack::internal
