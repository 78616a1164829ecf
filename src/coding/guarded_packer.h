// A Packer for the decoder as it is, tuned for quality: values go to the
// nearest multiple of the step instead of being truncated, the estimate
// prices the rounded values, and before a block is written it is run through
// the decoder's own synthesis, its values lowered wherever a decoded sample
// would leave the 16-bit range (the decoder keeps only a sample's low 16
// bits, so such a sample would come out wrapped around).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "coding/guard_kernels.h"
#include "coding/packer.h"
#include "rate/budget.h"

namespace tonepack::internal {

class SubbandSynthesis;
class CandidateCosts;

class GuardedPacker : public Packer {
 public:
  // As Packer, with 2^levels columns (levels 0 to 15).
  GuardedPacker(std::FILE* output, int32_t levels, int32_t rows, int32_t budget);
  ~GuardedPacker() override;

  // Makes all storage; false when an allocation fails.
  bool Init();
  // Quantises, guards and writes one block of blockSize values in row-major
  // order; decoded receives the blockSize samples the decoder will deliver
  // for it. False, with nothing written, when the storage for a synthesis
  // cannot be obtained.
  bool PackBlock(const int16_t* values, int16_t* decoded);
  // PackBlock in two parts. Quantise depends on the block alone: it chooses
  // the step and puts the rounded values in quantised (blockSize), so any
  // packer of the shape and budget may do it, on any thread. PackQuantised
  // does the rest, the blocks in order: the guard, the header and the
  // columns.
  // index: the block's place in the stream, or -1 for the one after the
  // block quantised before.
  int32_t Quantise(const int16_t* values, int16_t* quantised, int64_t index = -1);
  bool PackQuantised(int32_t step, const int16_t* quantised, int16_t* decoded);
  // A block's bits written elsewhere: bits [from, from + count) of data
  // (size bytes).
  struct Written {
    const unsigned char* data = nullptr;
    size_t size = 0;
    int64_t from = 0;
    int64_t count = 0;
  };

  // From now on Quantise gives each block the candidate step that
  // ChooseCandidate chooses at lambda, instead of the smallest step whose
  // estimate fits the budget. With a finer lambda, a block takes its
  // choice instead where that costs more bits while the stretch of
  // stretchBlocks blocks it lies in has room left of its share of
  // finerBits, shared out by blocks; the blocks of a stretch are quantised
  // in order.
  void SetLambda(double value, double finer = -1.0, int64_t finerBits = 0,
                 int64_t stretchBlocks = 1, int64_t blocks = 1) {
    lambda = value;
    finerLambda = finer;
    roomBits = finer >= 0.0 ? finerBits : 0;
    blocksPerStretch = stretchBlocks > 0 ? stretchBlocks : 1;
    streamBlocks = blocks > 0 ? blocks : 1;
    roomStretch = -1;
  }
  // The block's candidate steps.
  void FindCandidates(const int16_t* values, Candidates* c);
  // What the block would cost and lose at step; after FindCandidates of
  // the block.
  StepCost CostAt(const int16_t* values, int32_t step);
  // The decoder's state as the guard follows it: the amplitudes of the
  // stream's last two rows, oldest first (2 x columns), after rowsWritten
  // rows.
  const int32_t* History() const { return history.get(); }
  int64_t RowsWritten() const { return rowsWritten; }
  // Takes the stream up after rows rows whose last two had these
  // amplitudes, as if this packer had written them: from any decoder state,
  // the synthesis of those two rows restores it.
  void Resume(const int32_t* amplitudes, int64_t rows);
  // Whether blocks of these bits, guarded elsewhere from the state this
  // packer is in, go out as they are under its limit, one after another.
  bool KeepsUnderLimit(const int64_t* bits, int64_t count) const;
  // Writes such a block (its bits as PackQuantised would write them),
  // counting it against the limit.
  void PutGuarded(const Written& written);
  // Holds the whole stream to at most bits, over blocks blocks: a block
  // whose bits would leave too few for the blocks after it, at the least
  // a block can take, goes as zeros instead.
  void LimitBits(int64_t bits, int64_t blocks);

 protected:
  double EstimateBits(int32_t step) const override;
  // Six times the sum over the columns of BitsPerValue of the rounded
  // maxima: EstimateBits(step) / rows but exact, at a step from 2 to 32767.
  int64_t SixthsPerRow(int32_t step) const override;
  bool SixthsHold(int32_t step) const override { return step >= 2 && step < 32768; }
  // Divides the block by step to the nearest whole number, halves away from
  // zero, held so that the value times step stays within -32768 .. 32767.
  int32_t RoundedQuotient(int32_t v, int32_t step) const;
  // Synthesises the block's amplitudes (values times step) after the
  // blocks already written, as the decoder will, into synthesised, and
  // rows of zeros after it into tail.
  bool Synthesise(int32_t step);
  // Lowers the magnitude of every value of row r by the fraction of its
  // level; true when a value changed.
  bool LowerRow(int32_t r);

  int32_t levels;
  const GuardKernels& kernels = GuardKernelsFor(MachineIsa());
  std::unique_ptr<int32_t[]> maxNegative;  // per column, the largest magnitude below 0
  std::unique_ptr<int16_t[]> rounded;      // the block as quantised, before any lowering
  std::unique_ptr<uint8_t[]> rowLevel;     // per row, how far it has been lowered
  std::unique_ptr<uint8_t[]> rowMarked;
  std::unique_ptr<int32_t[]> synthesised;  // blockSize values, at least two rows
  // The rows that would follow the block if the next one were all zeros.
  std::unique_ptr<int32_t[]> tail;
  // The amplitudes of the last two rows written, oldest first: the
  // decoder's state after a row depends on that row and the one before
  // alone, so synthesising them from any state restores it.
  std::unique_ptr<int32_t[]> history;
  int64_t rowsWritten = 0;
  std::unique_ptr<SubbandSynthesis> replay;
  double lambda = -1.0;  // below 0: the budget's step
  double finerLambda = -1.0;
  int64_t roomBits = 0;
  int64_t blocksPerStretch = 1;
  int64_t streamBlocks = 1;
  int64_t roomStretch = -1;  // the stretch whose room is left below
  int64_t roomLeft = 0;
  std::unique_ptr<int16_t[]> quotients;      // a block held to the limit, as it was
  int64_t nextIndex = 0;  // of the block Quantise takes without one
  std::unique_ptr<Candidates> candidates;
  std::unique_ptr<CandidateCosts> candidateCosts;  // of the block being quantised
  std::unique_ptr<int32_t[]> zeroBefore;  // per column, for measuring a step
  std::unique_ptr<double[]> columnError;
  std::unique_ptr<int32_t[]> columnBitsOf;
  int64_t silentBits = -1;  // of a block at kSilentStep, once measured
  int64_t bitLimit = -1;  // below 0: none
  int64_t blocksLeft = 0;
  int64_t bitsPut = 0;  // the stream's bits so far, with a limit

 private:
  // Lowers rows of the block at step until no decoded sample wraps; true
  // when something was lowered, false in *made when no storage could be had.
  bool Guard(int32_t step, bool* made);
  // The block's power, step and columns, into this packer's own stream.
  void WriteBlock(int32_t step);
  // With a limit: whether a block of bits, after put bits and with left
  // blocks to go (this one included), would leave too few for the rest at
  // the least a block can take; and the count of a block written.
  bool PassesLimit(int64_t put, int64_t left, int64_t bits) const;
  void CountBits(int64_t bits);
  // The bits of the block's header and columns as they stand.
  int64_t BlockBits();
  // The per-column arrays as a measured step fills them.
  StepColumns Columns();
  int32_t QuantiseByLambda(const int16_t* values, int64_t index);
};

// A block's cost at each of its candidate steps, as a packer of its shape
// measures it, when first asked for.
class CandidateCosts : public BlockCosts {
 public:
  explicit CandidateCosts(GuardedPacker& packer) : packer(packer) {}
  // From now on the costs of values, whose candidates are candidates; the
  // candidates and the values stay in place meanwhile.
  void Begin(const int16_t* block, const Candidates& c) {
    values = block;
    candidates = &c;
    Reset(c.count);
  }

 protected:
  StepCost Measure(int i) override { return packer.CostAt(values, candidates->steps[i]); }

 private:
  GuardedPacker& packer;
  const int16_t* values = nullptr;
  const Candidates* candidates = nullptr;
};

}  // namespace tonepack::internal
