// The bodies of the guarded packer's kernels, plain loops that read like
// the algorithm; guard_kernels.cpp compiles them portably and
// guard_kernels_avx2.cpp for AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coding/guard_kernels.h"
#include "coding/packer_kernels_body.h"
#include "coding/quantiser.h"
#include "format/acm_format.h"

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

// The block at a step measured row by row, the division in floats (exact
// for a dividend and a step below 2^16: a quotient that is no whole number
// lies at least 1/step from one, far more than a float's rounding).
// width columns of rows rows, a row stride apart.
[[gnu::always_inline]] inline uint64_t MeasureStepStrided(const int16_t* __restrict values,
                                                          int32_t width, int32_t stride,
                                                          int32_t rows, int32_t step,
                                                          const StepColumns& c) {
  int32_t* __restrict m = c.m;
  int32_t* __restrict p = c.p;
  int32_t* __restrict u = c.u;
  int32_t* __restrict z = c.z;
  int32_t* __restrict d = c.d;
  int32_t* __restrict zeroBefore = c.zeroBefore;
  int32_t* __restrict pairedBefore = c.pairedBefore;
  for (int32_t j = 0; j < width; ++j) {
    m[j] = p[j] = u[j] = z[j] = d[j] = zeroBefore[j] = pairedBefore[j] = 0;
  }
  const float divisor = static_cast<float>(step);
  const int32_t half = step / 2;
  const int32_t positiveLimit = 32767 / step;
  const int32_t negativeLimit = 32768 / step;
  // Per column in doubles, which hold every sum exactly: a square is below
  // 2^31 and a column at most 4095 rows long.
  double* __restrict error = c.error;
  for (int32_t j = 0; j < width; ++j) error[j] = 0.0;
  for (int32_t r = 0; r < rows; ++r) {
    const int16_t* __restrict row = values + static_cast<size_t>(r) * stride;
    for (int32_t j = 0; j < width; ++j) {
      const int32_t v = row[j];
      const int32_t magnitude = v < 0 ? -v : v;
      const int32_t q0 = static_cast<int32_t>(static_cast<float>(magnitude + half) / divisor);
      const int32_t limit = v < 0 ? negativeLimit : positiveLimit;
      const int32_t held = q0 < limit ? q0 : limit;
      const int32_t off = magnitude - held * step;
      error[j] += static_cast<double>(off * off);
      const int32_t q = v < 0 ? -held : held;
      m[j] = held > m[j] ? held : m[j];
      p[j] = q > p[j] ? q : p[j];
      u[j] += held == 1;
      const int32_t zero = held == 0;
      z[j] += zero;
      // The row before pairs with this one where both are 0 and it was
      // not itself the second of a pair.
      const int32_t pair = zeroBefore[j] & zero & (pairedBefore[j] ^ 1);
      d[j] += pair;
      pairedBefore[j] = pair;
      zeroBefore[j] = zero;
    }
  }
  // The last row pairs with the zero row after the block; pairedBefore is
  // left saying whether it did.
  for (int32_t j = 0; j < width; ++j) {
    const int32_t last = zeroBefore[j] & (pairedBefore[j] ^ 1);
    d[j] += last;
    pairedBefore[j] = last;
  }
  uint64_t total = 0;
  for (int32_t j = 0; j < width; ++j) total += static_cast<uint64_t>(error[j]);
  return total;
}

[[gnu::always_inline]] inline uint64_t MeasureStepBody(const int16_t* __restrict values,
                                                       int32_t width, int32_t rows, int32_t step,
                                                       const StepColumns& c) {
  return MeasureStepStrided(values, width, width, rows, step, c);
}

// One column of a block width wide.
inline uint64_t MeasureStepColumn(const int16_t* values, int32_t width, int32_t rows,
                                  int32_t step, const StepColumns& c) {
  return MeasureStepStrided(values, 1, width, rows, step, c);
}

// The bits the packer writes for every column, its mode included, from
// the statistics MeasureStepBody leaves, summed: the packer's choice of
// mode and the mode's prices as arithmetic and selections, so that the
// columns go through vector lanes. A code's length is the same for v and
// -v; in a pair mode a lone bit codes each counted pair of zeros, and the
// last row's pair with the zero row after the block takes one zero.
[[gnu::always_inline]] inline int64_t ColumnBitsBody(const StepColumns& c, int32_t width,
                                                     int32_t rows, int32_t* __restrict bitsOf) {
  const int32_t* __restrict m = c.m;
  const int32_t* __restrict p = c.p;
  const int32_t* __restrict u = c.u;
  const int32_t* __restrict z = c.z;
  const int32_t* __restrict d = c.d;
  const int32_t* __restrict lastPaired = c.pairedBefore;
  const int32_t r = rows;
  const int32_t threes = (r + 2) / 3;  // groups of three rows
  const int32_t twos = (r + 1) / 2;
  for (int32_t j = 0; j < width; ++j) {
    const int32_t mj = m[j];
    const int32_t uj = u[j];
    const int32_t zj = z[j];
    const int32_t dj = d[j];
    const int32_t nonzero = r - zj;
    // a where c holds, else b: masks, with no branch for the vectoriser.
    const auto pick = [](int32_t c, int32_t a, int32_t b) { return b ^ ((a ^ b) & -c); };
    const int32_t manyPairs = 3 * dj > r;
    // Pair modes: a bit a pair of zeros, two a lone zero.
    const int32_t paired = dj + 2 * (zj - 2 * dj + lastPaired[j]);
    const int32_t manyZeros = 3 * zj > r;
    const int32_t one = pick(manyPairs, paired + 3 * uj, pick(manyZeros, zj + 2 * uj, 5 * threes));
    const int32_t two =
        pick(manyPairs, paired + 4 * nonzero, pick(manyZeros, zj + 3 * nonzero, 7 * threes));
    const int32_t three = pick(manyPairs, paired + 4 * uj + 5 * (nonzero - uj),
                               pick(3 * zj + uj > r, zj + 3 * uj + 4 * (nonzero - uj), 3 * r));
    const int32_t four =
        pick(manyPairs, paired + 5 * nonzero,
             pick(p[j] <= 3, pick(manyZeros, zj + 4 * nonzero, 3 * r),
                  pick(6 * zj > r, zj + 4 * nonzero, 7 * twos)));
    const int32_t linear = r * LinearWidth(mj, p[j]);
    const int32_t coded =
        pick(mj == 0, 0,
             pick(mj == 1, one,
                  pick(mj == 2, two,
                       pick(mj == 3, three, pick(mj == 4, four, pick(mj == 5, 7 * twos, linear))))));
    bitsOf[j] = kAcmModeBits + coded;
  }
  int64_t sum = 0;
  for (int32_t j = 0; j < width; ++j) sum += bitsOf[j];
  return sum;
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
