// The bodies of the plain packer's kernels; packer_kernels.cpp compiles them
// portably and packer_kernels_avx2.cpp for AVX2.
#pragma once

#include <cstdint>

#include "coding/quantiser.h"

namespace tonepack::internal::packing {

// Row by row, so that the column maxima are updated side by side.
[[gnu::always_inline]] inline void TakeMaximaBody(const int16_t* __restrict from,
                                                  int16_t* __restrict to, int32_t width,
                                                  int32_t size, int16_t* __restrict positiveOf,
                                                  int32_t* __restrict magnitudeOf) {
  for (int32_t j = 0; j < width; ++j) {
    positiveOf[j] = 0;
    magnitudeOf[j] = 0;
  }
  for (int32_t at = 0; at < size; at += width) {
    const int16_t* __restrict row = from + at;
    for (int32_t j = 0; j < width; ++j) {
      const int16_t v = row[j];
      to[at + j] = v;
      // positiveOf starts at 0, so only a positive value can raise it.
      positiveOf[j] = v > positiveOf[j] ? v : positiveOf[j];
      const int32_t m = v < 0 ? -int32_t{v} : v;
      magnitudeOf[j] = m > magnitudeOf[j] ? m : magnitudeOf[j];
    }
  }
}

// The largest of -q over negative q and of q + 1 over the others, from
// which the block's power follows.
[[gnu::always_inline]] inline int32_t PowerNeedBody(const int16_t* __restrict values,
                                                    int32_t size) {
  int32_t x = 1;
  for (int32_t i = 0; i < size; ++i) {
    const int32_t q = values[i];
    const int32_t need = q < 0 ? -q : q + 1;
    x = need > x ? need : x;
  }
  return x;
}

// Truncating division of -32768 .. 32768 by a step of 1 or more in floats,
// eight lanes to a vector. The quotient is correctly rounded: a whole one
// comes out exact, and the error of any other, below 2^-24 of at most
// 32768 / step, is under 2^-9 / step, while it lies at least 1 / step from
// the next whole number, so the truncation never crosses one. (A
// multiplication by the reciprocal could land a whole quotient just below
// itself.)
class FloatDivider {
 public:
  explicit FloatDivider(int32_t step) : divisor(static_cast<float>(step)) {}
  int32_t Divide(int32_t v) const { return static_cast<int32_t>(static_cast<float>(v) / divisor); }

 private:
  float divisor;
};

[[gnu::always_inline]] inline int32_t DivideBody(int16_t* __restrict values, int32_t size,
                                                 int32_t step) {
  const FloatDivider divider(step);
  int32_t x = 1;
  for (int32_t i = 0; i < size; ++i) {
    const int32_t q = divider.Divide(values[i]);
    values[i] = static_cast<int16_t>(q);
    const int32_t need = q < 0 ? -q : q + 1;
    x = need > x ? need : x;
  }
  return x;
}

[[gnu::always_inline]] inline int64_t SumOfSixthsBody(const int32_t* __restrict magnitudeOf,
                                                     const int16_t* __restrict positiveOf,
                                                     int32_t columns, int32_t step) {
  const FloatDivider divider(step);
  // At most 96 sixths a column: a 32-bit sum holds 2^24 columns.
  int32_t sum = 0;
  for (int32_t j = 0; j < columns; ++j) {
    sum += SixthsPerValue(divider.Divide(magnitudeOf[j]), divider.Divide(positiveOf[j]));
  }
  return sum;
}

// Row by row, each statement over all the columns at once, where a walk
// down a column strides through memory.
[[gnu::always_inline]] inline void GatherRowsBody(const int16_t* __restrict block, int32_t rows,
                                                  int32_t n, int32_t* __restrict m,
                                                  int32_t* __restrict p, int32_t* __restrict u,
                                                  int32_t* __restrict z, int32_t* __restrict d,
                                                  int32_t* __restrict paired) {
  for (int32_t j = 0; j < n; ++j) m[j] = p[j] = u[j] = z[j] = d[j] = paired[j] = 0;
  const int16_t* row = block;
  for (int32_t r = 0; r < rows; ++r, row += n) {
    // The last row pairs with the first guard row.
    const int16_t* next = row + n;
    for (int32_t j = 0; j < n; ++j) {
      const int32_t v = row[j];
      const int32_t magnitude = v < 0 ? -v : v;
      m[j] = magnitude > m[j] ? magnitude : m[j];
      p[j] = v > p[j] ? v : p[j];
      u[j] += magnitude == 1;
      z[j] += v == 0;
      const int32_t pair = (v == 0) & (next[j] == 0) & (paired[j] == 0);
      d[j] += pair;
      paired[j] = pair;
    }
  }
}

}  // namespace tonepack::internal::packing
