// The per-value passes of the plain packer over a block, as plain loops,
// each with a portable and an AVX2 build. Pure integer work: the builds give
// exactly the same results.
#pragma once

#include <cstdint>

#include "kernels/isa.h"

namespace tonepack::internal {

struct PackerKernels {
  // Copies a block of size values in rows of width and takes each column's
  // largest positive value (0 when none) and largest magnitude.
  void (*takeMaxima)(const int16_t* from, int16_t* to, int32_t width, int32_t size,
                     int16_t* positiveOf, int32_t* magnitudeOf);
  // Divides every value by step (2 or more), truncating toward zero, and
  // returns the largest of -q over negative q and of q + 1 over the others.
  int32_t (*divide)(int16_t* values, int32_t size, int32_t step);
  // The largest of -q over negative q and of q + 1 over the others.
  int32_t (*powerNeed)(const int16_t* values, int32_t size);
  // The sum over the columns of SixthsPerValue of the maxima divided by
  // step (truncating): six times the estimate of a row, exactly.
  int64_t (*sumOfSixths)(const int32_t* magnitudeOf, const int16_t* positiveOf, int32_t columns,
                         int32_t step);
  // Every column's statistics (see ColumnStats), from a block of rows rows
  // of width followed by zero guard rows, into the per-column arrays.
  void (*gatherRows)(const int16_t* block, int32_t rows, int32_t width, int32_t* m, int32_t* p,
                     int32_t* u, int32_t* z, int32_t* d, int32_t* paired);
};

const PackerKernels& PackerKernelsFor(Isa isa);

// The AVX2 builds, in a file of their own.
extern const PackerKernels kPackerKernelsAvx2;

}  // namespace tonepack::internal
