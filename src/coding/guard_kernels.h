// The per-value passes of the guarded packer over a block, as plain loops,
// each with a portable and an AVX2 build. They are pure integer work, so the
// builds give exactly the same results.
#pragma once

#include <cstdint>

#include "coding/quantiser.h"
#include "kernels/isa.h"

namespace tonepack::internal {

// A column's largest quantised magnitude m and largest positive value p at
// a step of 2 to 32767, from its largest positive value and largest
// magnitude below 0 as RoundedQuotient leaves them, the division an exact
// multiplication: a magnitude plus half the step stays below 2^16.
class RoundedMaxima {
 public:
  explicit RoundedMaxima(int32_t step)
      : divider(step), half(step / 2), positiveLimit(32767 / step), negativeLimit(32768 / step) {}
  void Of(int32_t maxPositive, int32_t maxNegative, int32_t* m, int32_t* p) const {
    const int32_t p0 = divider.Divide(maxPositive + half);
    *p = p0 < positiveLimit ? p0 : positiveLimit;
    const int32_t n0 = divider.Divide(maxNegative + half);
    const int32_t n = n0 < negativeLimit ? n0 : negativeLimit;
    *m = n > *p ? n : *p;
  }

 private:
  StepDivider divider;
  int32_t half;
  int32_t positiveLimit;
  int32_t negativeLimit;
};

// Per-column statistics of a block quantised at a step (ColumnStats as
// arrays), and the state the pass keeps per column between rows.
struct StepColumns {
  int32_t* m;
  int32_t* p;
  int32_t* u;
  int32_t* z;
  int32_t* d;
  int32_t* zeroBefore;   // the row before was 0
  // The row before was the second of a counted pair; at the end, whether
  // the last row was paired with the zero row after the block.
  int32_t* pairedBefore;
  double* error;  // of each column's values
};

struct GuardKernels {
  // GuardedPacker::SixthsPerRow over the columns' maxima.
  int32_t (*sumOfSixths)(const int16_t* positiveOf, const int32_t* negativeOf, int32_t columns,
                         int32_t step);
  // Copies the block and takes each column's largest positive value, largest
  // magnitude below 0 and largest magnitude.
  void (*takeMaxima)(const int16_t* from, int16_t* quantised, int32_t width, int32_t size,
                     int16_t* positiveOf, int32_t* negativeOf, int32_t* magnitudeOf);
  // GuardedPacker::RoundedQuotient of every value, at a step of 2 or more.
  void (*roundToSteps)(int16_t* values, int32_t size, int32_t step);
  // The block RoundedQuotient would make at a step of 1 to 65535, measured
  // without being made: its columns' statistics into columns, and the sum of
  // the squared differences between the values and the quotients times the
  // step returned.
  uint64_t (*measureStep)(const int16_t* values, int32_t width, int32_t rows, int32_t step,
                          const StepColumns& columns);
  // The bits the packer writes for the columns measureStep measured, their
  // modes included, summed; bitsOf takes each column's.
  int64_t (*columnBits)(const StepColumns& columns, int32_t width, int32_t rows, int32_t* bitsOf);
  // Whether a sample of the synthesised row, value >> levels, leaves the
  // 16-bit range.
  bool (*rowWraps)(const int32_t* row, int32_t columns, int32_t levels);
  // The largest of -q over negative q and of q + 1 over the others.
  int32_t (*powerNeed)(const int16_t* values, int32_t size);
  // The samples the decoder delivers: the low 16 bits of value >> levels.
  void (*deliver)(const int32_t* synthesised, int32_t size, int32_t levels, int16_t* decoded);
  // to[i] = from[i] x step, the amplitudes of quantised values.
  void (*amplitudes)(const int16_t* from, int32_t size, int32_t step, int32_t* to);
};

const GuardKernels& GuardKernelsFor(Isa isa);

// The AVX2 builds, in a file of their own.
extern const GuardKernels kGuardKernelsAvx2;

}  // namespace tonepack::internal
