// The bodies of the encoding loop's kernels; encoding_pipeline.cpp compiles
// them portably and pipeline_kernels_avx2.cpp for AVX2. Pure integer work,
// so the builds give exactly the same results.
#pragma once

#include <cstdint>

#include "encoder/encoding_pipeline.h"

namespace tonepack::internal::pipeline {

// Clips in vector lanes: the count, and the extremes taken over all values,
// which change the largest and smallest only where some value was clipped.
[[gnu::always_inline]] inline void ClipBody(const int32_t* __restrict values, int32_t n,
                                            int16_t* __restrict out, Clipping* clipping) {
  int32_t clipped = 0;
  int32_t most = 0;
  int32_t least = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t v = values[i];
    clipped += static_cast<int32_t>(v > 32767) + static_cast<int32_t>(v < -32768);
    most = v > most ? v : most;
    least = v < least ? v : least;
    const int32_t low = v < -32768 ? -32768 : v;
    out[i] = static_cast<int16_t>(low > 32767 ? 32767 : low);
  }
  clipping->count += clipped;
  if (most > 32767 && most > clipping->largest) clipping->largest = most;
  if (least < -32768 && least < clipping->smallest) clipping->smallest = least;
}

// The sum of the squared differences of n samples. A difference of two
// samples squared stays below 2^32, so the squares are formed in 32 bits,
// which vector lanes do.
[[gnu::always_inline]] inline uint64_t SquaredDifferenceBody(const int16_t* __restrict got,
                                                             const int16_t* __restrict want,
                                                             int32_t n) {
  uint64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t d = int32_t{got[i]} - want[i];
    const uint32_t magnitude = static_cast<uint32_t>(d < 0 ? -d : d);
    sum += magnitude * magnitude;
  }
  return sum;
}

}  // namespace tonepack::internal::pipeline
