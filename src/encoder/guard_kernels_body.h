// The bodies of the guarded packer's kernels, plain loops that read like
// the algorithm; guard_kernels.cpp compiles them portably and
// guard_kernels_avx2.cpp for AVX2.
#pragma once

#include <cstdint>

#include "encoder/guard_kernels.h"
#include "encoder/packer_kernels_body.h"
#include "encoder/quantiser.h"

namespace tonepack::internal::guard {

// GuardedPacker::SixthsPerRow over the columns' maxima.
[[gnu::always_inline]] inline int32_t SumOfSixthsBody(const int16_t* __restrict positiveOf,
                                                      const int32_t* __restrict negativeOf,
                                                      int32_t columns, int32_t step) {
  const RoundedMaxima rounded(step);
  int32_t sum = 0;
  for (int32_t j = 0; j < columns; ++j) {
    int32_t m;
    int32_t p;
    rounded.Of(positiveOf[j], negativeOf[j], &m, &p);
    sum += SixthsPerValue(m, p);
  }
  return sum;
}

// Copies the block and takes each column's largest positive value, largest
// magnitude below 0 and largest magnitude.
[[gnu::always_inline]] inline void TakeMaximaBody(const int16_t* __restrict from,
                                                  int16_t* __restrict quantised, int32_t width,
                                                  int32_t size, int16_t* __restrict positiveOf,
                                                  int32_t* __restrict negativeOf,
                                                  int32_t* __restrict magnitudeOf) {
  for (int32_t j = 0; j < width; ++j) {
    magnitudeOf[j] = 0;
    positiveOf[j] = 0;
    negativeOf[j] = 0;
  }
  for (int32_t at = 0; at < size; at += width) {
    for (int32_t j = 0; j < width; ++j) {
      const int32_t v = from[at + j];
      quantised[at + j] = static_cast<int16_t>(v);
      const int32_t p = positiveOf[j];
      positiveOf[j] = static_cast<int16_t>(v > p ? v : p);
      const int32_t n = negativeOf[j];
      negativeOf[j] = -v > n ? -v : n;
      const int32_t m = v < 0 ? -v : v;
      const int32_t mm = magnitudeOf[j];
      magnitudeOf[j] = m > mm ? m : mm;
    }
  }
}

// GuardedPacker::RoundedQuotient of every value at a step of 2 or more, with
// the division done as an exact multiplication: the magnitudes plus half
// the step stay below 2^16.
[[gnu::always_inline]] inline void RoundToStepsBody(int16_t* __restrict values, int32_t size,
                                                    int32_t step) {
  const StepDivider divider(step);
  const int32_t half = step / 2;
  const int32_t positiveLimit = 32767 / step;
  const int32_t negativeLimit = 32768 / step;
  for (int32_t i = 0; i < size; ++i) {
    const int32_t v = values[i];
    const int32_t q = divider.Divide((v < 0 ? -v : v) + half);
    const int32_t limit = v < 0 ? negativeLimit : positiveLimit;
    const int32_t held = q < limit ? q : limit;
    values[i] = static_cast<int16_t>(v < 0 ? -held : held);
  }
}

// Whether a sample of the synthesised row, value >> levels, leaves the
// 16-bit range; without branches within the row, as wraps are rare.
[[gnu::always_inline]] inline bool RowWrapsBody(const int32_t* __restrict row, int32_t columns,
                                                int32_t levels) {
  uint32_t outside = 0;
  for (int32_t j = 0; j < columns; ++j) {
    outside |= static_cast<uint32_t>((row[j] >> levels) + 32768) > 65535u;
  }
  return outside != 0;
}

// The block's power follows from the plain packer's measure.
using packing::PowerNeedBody;

// The samples the decoder delivers: the low 16 bits of value >> levels.
[[gnu::always_inline]] inline void DeliverBody(const int32_t* __restrict synthesised, int32_t size,
                                               int32_t levels, int16_t* __restrict decoded) {
  for (int32_t i = 0; i < size; ++i) {
    decoded[i] = static_cast<int16_t>(static_cast<uint16_t>(synthesised[i] >> levels));
  }
}

// to[i] = from[i] x step, the amplitudes of quantised values.
[[gnu::always_inline]] inline void AmplitudesBody(const int16_t* __restrict from, int32_t size,
                                                  int32_t step, int32_t* __restrict to) {
  for (int32_t i = 0; i < size; ++i) to[i] = from[i] * step;
}

}  // namespace tonepack::internal::guard
