// The AVX2 builds of the guarded packer's kernels.
#include "coding/guard_kernels.h"
#include "coding/guard_kernels_body.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tonepack::internal {

namespace {

using namespace guard;

TONEPACK_AVX2_BUILD int32_t SumOfSixthsAvx2(const int16_t* positiveOf, const int32_t* negativeOf,
                                            int32_t columns, int32_t step) {
  return SumOfSixthsBody(positiveOf, negativeOf, columns, step);
}
TONEPACK_AVX2_BUILD void TakeMaximaAvx2(const int16_t* from, int16_t* quantised, int32_t width,
                                        int32_t size, int16_t* positiveOf, int32_t* negativeOf,
                                        int32_t* magnitudeOf) {
  TakeMaximaBody(from, quantised, width, size, positiveOf, negativeOf, magnitudeOf);
}
TONEPACK_AVX2_BUILD void RoundToStepsAvx2(int16_t* values, int32_t size, int32_t step) {
  RoundToStepsBody(values, size, step);
}
#if defined(__x86_64__) || defined(__i386__)
// The first count (8 or 16) 16-bit lanes as 32-bit values at to.
TONEPACK_AVX2_BUILD inline void StoreWide(int32_t* to, __m256i lanes, bool unsignedLanes,
                                          int32_t count) {
  const __m128i low = _mm256_castsi256_si128(lanes);
  const __m128i high = _mm256_extracti128_si256(lanes, 1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                      unsignedLanes ? _mm256_cvtepu16_epi32(low) : _mm256_cvtepi16_epi32(low));
  if (count < 16) return;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8),
                      unsignedLanes ? _mm256_cvtepu16_epi32(high) : _mm256_cvtepi16_epi32(high));
}

// Sixteen columns at a time in 16-bit lanes, their statistics kept in
// registers and masks of -1 for the body's flags. A magnitude plus half the
// step is below 2^16 at every step from 1 to 65535, so the quotient by the
// multiplier min(floor(2^16 / step), 2^16 - 1) is at most one short, which
// the remainder mends. The error's squares (at most 2^30: a difference of
// 32768 wraps to -32768, whose square is the same) are summed in pairs,
// then in 64 bits. A block eight columns wide fills half the lanes, the
// others measuring zeros that are not kept; narrower ones go through the
// body.
TONEPACK_AVX2_BUILD uint64_t MeasureStepAvx2(const int16_t* values, int32_t width, int32_t rows,
                                             int32_t step, const StepColumns& c) {
  const int32_t lanes = width >= 16 ? 16 : 8;
  const int32_t wide = width >= 8 ? width & ~(lanes - 1) : 0;
  const __m256i steps = _mm256_set1_epi16(static_cast<int16_t>(step));
  const __m256i multiplier =
      _mm256_set1_epi16(static_cast<int16_t>(step > 1 ? 65536 / step : 65535));
  const __m256i half = _mm256_set1_epi16(static_cast<int16_t>(step / 2));
  const __m256i positiveLimit = _mm256_set1_epi16(static_cast<int16_t>(32767 / step));
  const __m256i negativeLimit = _mm256_set1_epi16(static_cast<int16_t>(32768 / step));
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zeros = _mm256_setzero_si256();
  __m256i errorLow = zeros, errorHigh = zeros;  // four 64-bit sums each
  for (int32_t j = 0; j < wide; j += lanes) {
    __m256i m = zeros, p = zeros, u = zeros, z = zeros, d = zeros;
    __m256i zeroBefore = zeros, pairedBefore = zeros;
    const int16_t* at = values + j;
    for (int32_t r = 0; r < rows; ++r, at += width) {
      const __m256i v =
          lanes == 16 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))
                      : _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
      const __m256i magnitude = _mm256_abs_epi16(v);  // -32768 gives 32768, unsigned
      const __m256i dividend = _mm256_add_epi16(magnitude, half);
      __m256i q = _mm256_mulhi_epu16(dividend, multiplier);
      const __m256i left = _mm256_sub_epi16(dividend, _mm256_mullo_epi16(q, steps));
      // One more where the remainder is still the step or more.
      q = _mm256_sub_epi16(q, _mm256_cmpeq_epi16(_mm256_max_epu16(left, steps), left));
      const __m256i negative = _mm256_cmpgt_epi16(zeros, v);
      const __m256i limit = _mm256_blendv_epi8(positiveLimit, negativeLimit, negative);
      const __m256i held = _mm256_min_epu16(q, limit);
      const __m256i off = _mm256_sub_epi16(magnitude, _mm256_mullo_epi16(held, steps));
      const __m256i squares = _mm256_madd_epi16(off, off);
      errorLow = _mm256_add_epi64(errorLow, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(squares)));
      errorHigh =
          _mm256_add_epi64(errorHigh, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(squares, 1)));
      m = _mm256_max_epu16(m, held);
      p = _mm256_max_epi16(p, _mm256_sign_epi16(held, v));
      u = _mm256_sub_epi16(u, _mm256_cmpeq_epi16(held, ones));
      const __m256i zero = _mm256_cmpeq_epi16(held, zeros);
      z = _mm256_sub_epi16(z, zero);
      const __m256i pair = _mm256_andnot_si256(pairedBefore, _mm256_and_si256(zeroBefore, zero));
      d = _mm256_sub_epi16(d, pair);
      pairedBefore = pair;
      zeroBefore = zero;
    }
    const __m256i last = _mm256_andnot_si256(pairedBefore, zeroBefore);
    d = _mm256_sub_epi16(d, last);
    StoreWide(c.m + j, m, true, lanes);
    StoreWide(c.p + j, p, false, lanes);
    StoreWide(c.u + j, u, false, lanes);
    StoreWide(c.z + j, z, false, lanes);
    StoreWide(c.d + j, d, false, lanes);
    StoreWide(c.pairedBefore + j, _mm256_and_si256(last, ones), false, lanes);
  }
  alignas(32) uint64_t sums[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums), errorLow);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums + 4), errorHigh);
  uint64_t total = 0;
  for (uint64_t s : sums) total += s;
  for (int32_t j = wide; j < width; ++j) {
    const StepColumns one{c.m + j,          c.p + j,            c.u + j,    c.z + j, c.d + j,
                          c.zeroBefore + j, c.pairedBefore + j, c.error + j};
    total += MeasureStepColumn(values + j, width, rows, step, one);
  }
  return total;
}

#else
TONEPACK_AVX2_BUILD uint64_t MeasureStepAvx2(const int16_t* values, int32_t width, int32_t rows,
                                             int32_t step, const StepColumns& columns) {
  return MeasureStepBody(values, width, rows, step, columns);
}
#endif
TONEPACK_AVX2_BUILD int64_t ColumnBitsAvx2(const StepColumns& columns, int32_t width, int32_t rows,
                         int32_t* bitsOf) {
  return ColumnBitsBody(columns, width, rows, bitsOf);
}
TONEPACK_AVX2_BUILD bool RowWrapsAvx2(const int32_t* row, int32_t columns, int32_t levels) {
  return RowWrapsBody(row, columns, levels);
}
TONEPACK_AVX2_BUILD int32_t PowerNeedAvx2(const int16_t* values, int32_t size) {
  return PowerNeedBody(values, size);
}
TONEPACK_AVX2_BUILD void DeliverAvx2(const int32_t* synthesised, int32_t size, int32_t levels,
                                     int16_t* decoded) {
  DeliverBody(synthesised, size, levels, decoded);
}
TONEPACK_AVX2_BUILD void AmplitudesAvx2(const int16_t* from, int32_t size, int32_t step,
                                        int32_t* to) {
  AmplitudesBody(from, size, step, to);
}

}  // namespace

const GuardKernels kGuardKernelsAvx2 = {SumOfSixthsAvx2, TakeMaximaAvx2, RoundToStepsAvx2,
                                        MeasureStepAvx2, ColumnBitsAvx2, RowWrapsAvx2,    PowerNeedAvx2,  DeliverAvx2,
                                        AmplitudesAvx2};

}  // namespace tonepack::internal
