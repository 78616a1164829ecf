// The guarded packer: rounding to the step, pricing the rounded values, and
// running each block through the decoder's synthesis to lower the rows
// whose samples would leave the 16-bit range.
#include "coding/guarded_packer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "coding/guard_kernels.h"
#include "coding/quantiser.h"
#include "format/acm_format.h"
#include "format/subband_synthesis.h"

namespace tonepack::internal {

namespace {

// A row lowered to level k keeps 1 - 2^(k - kTopLevel) of each value; at the
// top level it is all zeros.
constexpr int kTopLevel = 12;
// A sample depends on the values of its own row and the three rows before.
constexpr int32_t kReachRows = 3;
// The rows after a block that its values reach.
constexpr int32_t kTailRows = kReachRows;

}  // namespace

GuardedPacker::GuardedPacker(std::FILE* output, int32_t levels, int32_t rows, int32_t budget)
    : Packer(output, int32_t{1} << levels, rows, budget),
      levels(levels) {}

GuardedPacker::~GuardedPacker() = default;

bool GuardedPacker::Init() {
  if (!Packer::Init()) return false;
  maxNegative.reset(new (std::nothrow) int32_t[columns]);
  rounded.reset(new (std::nothrow) int16_t[blockSize]);
  rowLevel.reset(new (std::nothrow) uint8_t[rows]);
  rowMarked.reset(new (std::nothrow) uint8_t[rows]);
  // Room for the two rows replayed before a block of one row, too.
  synthesised.reset(new (std::nothrow) int32_t[rows >= 2 ? blockSize : 2 * columns]);
  tail.reset(new (std::nothrow) int32_t[static_cast<size_t>(kTailRows) * columns]);
  history.reset(new (std::nothrow) int32_t[2 * static_cast<size_t>(columns)]);
  replay.reset(new (std::nothrow) SubbandSynthesis(levels));
  candidates.reset(new (std::nothrow) Candidates);
  candidateCosts.reset(new (std::nothrow) CandidateCosts(*this));
  quotients.reset(new (std::nothrow) int16_t[blockSize]);
  zeroBefore.reset(new (std::nothrow) int32_t[columns]);
  columnError.reset(new (std::nothrow) double[columns]);
  columnBitsOf.reset(new (std::nothrow) int32_t[columns]);
  return maxNegative && rounded && rowLevel && rowMarked && synthesised && tail && history &&
         replay && replay->Init() && candidates && candidateCosts && quotients &&
         zeroBefore && columnError && columnBitsOf;
}

int64_t GuardedPacker::SixthsPerRow(int32_t step) const {
  return kernels.sumOfSixths(maxPositive.get(), maxNegative.get(), columns, step);
}

int32_t GuardedPacker::RoundedQuotient(int32_t v, int32_t step) const {
  if (v >= 0) {
    const int32_t q = (v + step / 2) / step;
    const int32_t limit = 32767 / step;
    return q < limit ? q : limit;
  }
  const int32_t q = (-v + step / 2) / step;
  const int32_t limit = 32768 / step;
  return -(q < limit ? q : limit);
}

double GuardedPacker::EstimateBits(int32_t step) const {
  double sum = 0.0;
  if (step < 32768) {
    const RoundedMaxima rounded(step);
    for (int32_t j = 0; j < columns; ++j) {
      int32_t m;
      int32_t p;
      rounded.Of(maxPositive[j], maxNegative[j], &m, &p);
      sum += BitsPerValue(m, p);
    }
    return sum * rows;
  }
  for (int32_t j = 0; j < columns; ++j) {
    const int32_t p = RoundedQuotient(maxPositive[j], step);
    const int32_t n = -RoundedQuotient(-maxNegative[j], step);
    sum += BitsPerValue(n > p ? n : p, p);
  }
  return sum * rows;
}

bool GuardedPacker::Synthesise(int32_t step) {
  SubbandSynthesis* synthesis = replay.get();
  std::unique_ptr<SubbandSynthesis> fresh;
  int32_t replayed = 2;
  if (rowsWritten < 2) {
    // Near the start the decoder's state still holds its zero beginning.
    fresh.reset(new (std::nothrow) SubbandSynthesis(levels));
    if (!fresh || !fresh->Init()) return false;
    synthesis = fresh.get();
    replayed = static_cast<int32_t>(rowsWritten);
  }
  int32_t* out = synthesised.get();
  if (replayed > 0) {
    std::memcpy(out, history.get() + (2 - replayed) * columns,
                sizeof(int32_t) * static_cast<size_t>(replayed * columns));
    synthesis->Synthesize(out, replayed);
  }
  kernels.amplitudes(block.get(), blockSize, step, out);
  synthesis->Synthesize(out, rows);
  std::memset(tail.get(), 0, sizeof(int32_t) * static_cast<size_t>(kTailRows * columns));
  synthesis->Synthesize(tail.get(), kTailRows);
  return true;
}

bool GuardedPacker::LowerRow(int32_t r) {
  const int level = ++rowLevel[r];
  bool changed = false;
  for (int32_t i = r * columns; i < (r + 1) * columns; ++i) {
    const int32_t q = rounded[i];
    const int32_t m = q < 0 ? -q : q;
    const int32_t kept = m - (((m << level) + (1 << (kTopLevel - 1))) >> kTopLevel);
    const int32_t lowered = q < 0 ? -kept : kept;
    changed |= lowered != block[i];
    block[i] = static_cast<int16_t>(lowered);
  }
  return changed;
}

bool GuardedPacker::PackBlock(const int16_t* values, int16_t* decoded) {
  const int32_t step = Quantise(values, nullptr);
  return PackQuantised(step, nullptr, decoded);
}

StepColumns GuardedPacker::Columns() {
  return {statM.get(), statP.get(),      statU.get(),      statZ.get(),
          statD.get(), zeroBefore.get(), statPaired.get(), columnError.get()};
}

// The row pass's statistics are those a measured step leaves.
int64_t GuardedPacker::BlockBits() {
  GatherAllColumnStats();
  return kAcmPowerBits + kAcmStepBits +
         kernels.columnBits(Columns(), columns, rows, columnBitsOf.get());
}

void GuardedPacker::FindCandidates(const int16_t* values, Candidates* c) {
  kernels.takeMaxima(values, block.get(), columns, blockSize, maxPositive.get(), maxNegative.get(),
                     maxMagnitude.get());
  const int32_t divisor = GcdOfValues(block.get(), blockSize);
  int32_t positive = 0;
  int32_t negative = 0;
  for (int32_t j = 0; j < columns; ++j) {
    positive = maxPositive[j] > positive ? maxPositive[j] : positive;
    negative = maxNegative[j] > negative ? maxNegative[j] : negative;
  }
  // From this step up every value goes to 0.
  const auto silentAt = [&](int32_t step) {
    return RoundedQuotient(positive, step) == 0 && RoundedQuotient(-negative, step) == 0;
  };
  int count = 0;
  bool divisorOnLadder = divisor <= 1;
  for (int i = 0; i < StepLadder::kCount - 1; ++i) {
    const int32_t step = StepLadder::Step(i);
    if (silentAt(step)) break;
    divisorOnLadder |= step == divisor;
    c->steps[count++] = step;
  }
  c->ladder = count;
  if (!divisorOnLadder && !silentAt(divisor)) c->steps[count++] = divisor;
  c->steps[count++] = kSilentStep;
  c->count = count;
}

namespace {

// The sum of the squares of n values, in vector lanes where the compiler
// can: 2^15 squared a value, 2^31 over a pair, so each pair's sum fits.
uint64_t SumOfSquares(const int16_t* v, int32_t n) {
  uint64_t sum = 0;
  int32_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const uint32_t a = static_cast<uint32_t>(v[i] * v[i]);
    const uint32_t b = static_cast<uint32_t>(v[i + 1] * v[i + 1]);
    sum += static_cast<uint64_t>(a) + b;
  }
  for (; i < n; ++i) sum += static_cast<uint64_t>(v[i] * v[i]);
  return sum;
}

}  // namespace

StepCost GuardedPacker::CostAt(const int16_t* values, int32_t step) {
  StepCost cost;
  cost.step = step;
  if (step == kSilentStep) {
    // Every value goes to 0, and its square is lost; a block of zeros
    // costs the same whatever it was.
    if (silentBits < 0) {
      std::memset(quotients.get(), 0, sizeof(int16_t) * static_cast<size_t>(blockSize));
      const StepColumns zeros = Columns();
      kernels.measureStep(quotients.get(), columns, rows, step, zeros);
      silentBits = kAcmPowerBits + kAcmStepBits + kernels.columnBits(zeros, columns, rows, columnBitsOf.get());
    }
    cost.error = SumOfSquares(values, blockSize);
    cost.bits = silentBits;
    return cost;
  }
  const StepColumns stats = Columns();
  cost.error = kernels.measureStep(values, columns, rows, step, stats);
  cost.bits = kAcmPowerBits + kAcmStepBits + kernels.columnBits(stats, columns, rows, columnBitsOf.get());
  return cost;
}

int32_t GuardedPacker::QuantiseByLambda(const int16_t* values, int64_t index) {
  FindCandidates(values, candidates.get());
  CandidateCosts& costs = *candidateCosts;
  costs.Begin(values, *candidates);
  const auto costOf = [&costs](int i) -> const StepCost& { return costs(i); };
  int chosen = ChooseCandidate(*candidates, lambda, costOf);
  if (roomBits > 0) {
    const int64_t stretch = index / blocksPerStretch;
    if (stretch != roomStretch) {
      // The stretch's share of the room: its blocks' share of the stream's.
      const auto upTo = [&](int64_t k) {
        const int64_t blocks = std::min(k * blocksPerStretch, streamBlocks);
        return static_cast<int64_t>(static_cast<unsigned __int128>(roomBits) *
                                    static_cast<unsigned __int128>(blocks) /
                                    static_cast<unsigned __int128>(streamBlocks));
      };
      roomStretch = stretch;
      roomLeft = upTo(stretch + 1) - upTo(stretch);
    }
    const int finer = ChooseCandidate(*candidates, finerLambda, costOf);
    const int64_t more = costs(finer).bits - costs(chosen).bits;
    if (more > 0 && more <= roomLeft) {
      chosen = finer;
      roomLeft -= more;
    }
  }
  const int32_t step = candidates->steps[chosen];
  std::memcpy(block.get(), values, sizeof(int16_t) * static_cast<size_t>(blockSize));
  if (step > 1) kernels.roundToSteps(block.get(), blockSize, step);
  return step;
}

int32_t GuardedPacker::Quantise(const int16_t* values, int16_t* quantised, int64_t index) {
  if (index < 0) index = nextIndex;
  nextIndex = index + 1;
  int32_t step;
  if (lambda >= 0.0) {
    step = QuantiseByLambda(values, index);
  } else {
    kernels.takeMaxima(values, block.get(), columns, blockSize, maxPositive.get(),
                       maxNegative.get(), maxMagnitude.get());
    step = ChooseStep();
    if (step > 1) kernels.roundToSteps(block.get(), blockSize, step);
  }
  if (quantised != nullptr) {
    std::memcpy(quantised, block.get(), sizeof(int16_t) * static_cast<size_t>(blockSize));
  }
  return step;
}

void GuardedPacker::WriteBlock(int32_t step) {
  const int32_t x = kernels.powerNeed(block.get(), blockSize);
  const int power = std::bit_width(static_cast<uint32_t>(x - 1));
  bitWriter->Put(static_cast<uint32_t>(power), kAcmPowerBits);
  bitWriter->Put(static_cast<uint32_t>(step), kAcmStepBits);
  PackColumns();
}

bool GuardedPacker::Guard(int32_t step, bool* made) {
  std::memcpy(rounded.get(), block.get(), sizeof(int16_t) * static_cast<size_t>(blockSize));
  bool lowered = false;
  std::memset(rowLevel.get(), 0, static_cast<size_t>(rows));
  *made = true;

  // Lower the rows that reach a sample which would leave the 16-bit range, a
  // little more each round, until none does or they are all zeros. The rows
  // that follow the block are checked as if they were zeros: whatever the
  // next block holds, it can then still be lowered until no sample wraps.
  for (;;) {
    if (!Synthesise(step)) {
      *made = false;
      return lowered;
    }
    std::memset(rowMarked.get(), 0, static_cast<size_t>(rows));
    bool wrapped = false;
    auto mark = [&](int32_t row) {
      for (int32_t r = row >= kReachRows ? row - kReachRows : 0; r <= row && r < rows; ++r) {
        rowMarked[r] = 1;
      }
      wrapped = true;
    };
    for (int32_t r = 0; r < rows; ++r) {
      if (kernels.rowWraps(synthesised.get() + static_cast<size_t>(r) * columns, columns, levels)) mark(r);
    }
    for (int32_t r = 0; r < kTailRows; ++r) {
      if (kernels.rowWraps(tail.get() + static_cast<size_t>(r) * columns, columns, levels)) mark(rows + r);
    }
    if (!wrapped) break;
    bool changed = false;
    lowered = true;
    bool raised = true;
    while (!changed && raised) {
      raised = false;
      for (int32_t r = 0; r < rows; ++r) {
        if (rowMarked[r] != 0 && rowLevel[r] < kTopLevel) {
          changed |= LowerRow(r);
          raised = true;
        }
      }
    }
    if (!changed) break;  // what is left comes from the blocks already written
  }
  return lowered;
}

void GuardedPacker::Resume(const int32_t* amplitudes, int64_t rows) {
  std::memcpy(history.get(), amplitudes, sizeof(int32_t) * 2 * static_cast<size_t>(columns));
  rowsWritten = rows;
}

bool GuardedPacker::PassesLimit(int64_t put, int64_t left, int64_t bits) const {
  const int64_t least = kAcmPowerBits + kAcmStepBits + int64_t{kAcmModeBits} * columns;
  const int64_t after = left > 1 ? (left - 1) * least : 0;
  return put + bits + after > bitLimit && bits > least;
}

void GuardedPacker::CountBits(int64_t bits) {
  bitsPut += bits;
  --blocksLeft;
}

bool GuardedPacker::KeepsUnderLimit(const int64_t* bits, int64_t count) const {
  if (bitLimit < 0) return true;
  int64_t put = bitsPut;
  for (int64_t i = 0; i < count; ++i) {
    if (PassesLimit(put, blocksLeft - i, bits[i])) return false;
    put += bits[i];
  }
  return true;
}

void GuardedPacker::PutGuarded(const Written& written) {
  bitWriter->PutBits(written.data, written.size, written.from, written.count);
  if (bitLimit >= 0) CountBits(written.count);
}

void GuardedPacker::LimitBits(int64_t bits, int64_t blocks) {
  bitLimit = bits;
  blocksLeft = blocks;
  bitsPut = 0;
}

// quantised none: the block Quantise left in place.
bool GuardedPacker::PackQuantised(int32_t step, const int16_t* quantised, int16_t* decoded) {
  if (quantised != nullptr) {
    std::memcpy(block.get(), quantised, sizeof(int16_t) * static_cast<size_t>(blockSize));
  }
  bool made;
  Guard(step, &made);
  if (!made) return false;
  if (bitLimit >= 0) {
    int64_t bits = BlockBits();
    if (PassesLimit(bitsPut, blocksLeft, bits)) {
      // Too few bits are left for the rest: the block goes at twice the
      // step, four times, ... as the room asks, at worst as zeros.
      std::memcpy(quotients.get(), block.get(), sizeof(int16_t) * static_cast<size_t>(blockSize));
      const int32_t first = step;
      for (int32_t times = 2; PassesLimit(bitsPut, blocksLeft, bits); times *= 2) {
        const bool silent = static_cast<int64_t>(first) * times > 32767;
        step = silent ? kSilentStep : first * times;
        for (int32_t i = 0; i < blockSize; ++i) {
          // The values as multiples of the first step, rounded to the new.
          block[i] = silent ? 0 : static_cast<int16_t>(RoundedQuotient(quotients[i] * first, step));
        }
        Guard(step, &made);
        if (!made) return false;
        bits = BlockBits();
      }
    }
    CountBits(bits);
  }
  WriteBlock(step);

  kernels.deliver(synthesised.get(), blockSize, levels, decoded);
  // The last two rows of the stream, which for one-row blocks span two.
  const int16_t* end = block.get() + blockSize;
  if (rows == 1) std::memmove(history.get(), history.get() + columns, sizeof(int32_t) * columns);
  const int32_t taken = rows == 1 ? 1 : 2;
  int32_t* into = history.get() + (2 - taken) * columns;
  for (int32_t i = 0; i < taken * columns; ++i) into[i] = end[i - taken * columns] * step;
  rowsWritten += rows;
  return true;
}

}  // namespace tonepack::internal
