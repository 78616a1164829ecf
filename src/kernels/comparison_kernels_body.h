// The body of AccumulateChunk's kernel; comparison_kernels.cpp compiles it
// portably and comparison_kernels_avx2.cpp for AVX2.
#pragma once

#include <cstdint>

namespace tonepack::internal::comparison {

// AccumulateChunk's work, for both builds. Pure integer work, so they give
// exactly the same results.
[[gnu::always_inline]] inline double AccumulateBody(const int16_t* first, const int16_t* second, int n,
                        int32_t* maxFirst, int32_t* maxSecond, int32_t* maxError) {
  // The magnitudes (at most 32768) and differences (at most 65535) fit 16
  // unsigned bits, so the maxima run in the narrowest lanes.
  uint16_t m1 = 0, m2 = 0, me = 0;
  for (int i = 0; i < n; ++i) {
    const int16_t x = first[i];
    const int16_t y = second[i];
    const auto ax = static_cast<uint16_t>(x < 0 ? -x : x);
    const auto ay = static_cast<uint16_t>(y < 0 ? -y : y);
    const auto e = static_cast<uint16_t>(x > y ? x - y : y - x);
    m1 = ax > m1 ? ax : m1;
    m2 = ay > m2 ? ay : m2;
    me = e > me ? e : me;
  }
  if (m1 > *maxFirst) *maxFirst = m1;
  if (m2 > *maxSecond) *maxSecond = m2;
  if (me > *maxError) *maxError = me;

  // e * e fits 32 unsigned bits. Its low and high halves are summed apart
  // in 32-bit lanes, which cannot overflow within 65536 values; the total is
  // exact, as a double sum of these values would be below 2^53.
  uint64_t sum = 0;
  for (int start = 0; start < n; start += 65536) {
    const int end = n - start > 65536 ? start + 65536 : n;
    uint32_t low = 0, high = 0;
    for (int i = start; i < end; ++i) {
      const int32_t d = first[i] - second[i];
      const auto e = static_cast<uint32_t>(d < 0 ? -d : d);
      const uint32_t square = e * e;
      low += square & 0xFFFF;
      high += square >> 16;
    }
    sum += (static_cast<uint64_t>(high) << 16) + low;
  }
  return static_cast<double>(sum);
}

}  // namespace tonepack::internal::comparison
