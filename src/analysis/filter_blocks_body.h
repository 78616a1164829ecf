// The block paths of CoderD's filter step, as templates over the vector
// type: filter_step.cpp builds them with two lanes, filter_step_avx2.cpp with
// four for AVX2.
#pragma once

#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "analysis/coder.h"

namespace tonepack::internal::bank {

constexpr double kLowest = -2147483648.0;
constexpr double kHighest = 2147483647.0;

// Truncation toward zero; beyond the int32 range the nearest bound, and 0 for
// a value that is not a number.
inline int32_t ToInt32(double x) {
  if (std::isnan(x)) return 0;
  if (x <= kLowest) return INT32_MIN;
  if (x >= kHighest) return INT32_MAX;
  return static_cast<int32_t>(x);
}

constexpr int kBlock = CoderD::kBlock;
constexpr int kMaxWindow = CoderD::kMaxWindow;

// Vectors of doubles the compiler maps on the target's registers: two for the
// baseline instruction set, four with AVX2.
using Pair = double __attribute__((vector_size(2 * sizeof(double))));
using Quad = double __attribute__((vector_size(4 * sizeof(double))));
using QuadInts = int32_t __attribute__((vector_size(4 * sizeof(int32_t))));

struct RunArgs {
  double* line;
  int32_t tapCount;
  int32_t slot;
  int32_t phase;
  const double* lowPass;
  const double* highPass;
  const double (*blockTaps)[kBlock][kMaxWindow];
  const int32_t* input;
  int32_t* output;
  ptrdiff_t stride;
  int32_t count;
  bool saturate;  // false when no sum can leave the int32 range
};

// Filters a run of one node with the line unrolled from its current slot into
// a straight window of 4 x V elements, held in vectors of type Vec: each block
// of 4 inputs adds to every window element its 4 contributions in input order,
// then the window's first 4 elements are the 4 outputs and the window moves on
// by 4. The leftover inputs go one by one as in FilterStep, and the window is
// rolled back into the line.
template <class Vec, int V, bool kSaturate>
[[gnu::always_inline]] inline void FilterBlocks(const RunArgs& a) {
  constexpr int kLanes = sizeof(Vec) / sizeof(double);
  constexpr int kVectors = kBlock * V / kLanes;  // in the window
  constexpr int kOutputVectors = kBlock / kLanes;
  static_assert(kBlock * V <= kMaxWindow && kBlock % kLanes == 0);
  const int32_t T = a.tapCount;
  // Elements beyond the line's T are outputs not yet begun: zero.
  double w[kMaxWindow + kBlock];
  const int32_t head = T - a.slot;
  for (int32_t k = 0; k < head; ++k) w[k] = a.line[a.slot + k];
  for (int32_t k = head; k < T; ++k) w[k] = a.line[k - head];
  for (int k = T; k < kMaxWindow + kBlock; ++k) w[k] = 0.0;

  Vec d[kVectors];
  for (int k = 0; k < kVectors; ++k) std::memcpy(&d[k], w + kLanes * k, sizeof(Vec));
  const double (*taps)[kMaxWindow] = a.blockTaps[a.phase];
  const ptrdiff_t s = a.stride;
  const int32_t blocks = a.count / kBlock;
  for (int32_t b = 0; b < blocks; ++b) {
    const ptrdiff_t pos = static_cast<ptrdiff_t>(b) * kBlock * s;
    // Zero inputs go through like any other: they add only zeros, which change
    // no value, and testing for them mispredicts too often on speech.
    const double v0 = a.input[pos];
    const double v1 = a.input[pos + s];
    const double v2 = a.input[pos + 2 * s];
    const double v3 = a.input[pos + 3 * s];
    Vec x0, x1, x2, x3;
    if constexpr (kLanes == 4) {
      x0 = Vec{v0, v0, v0, v0};
      x1 = Vec{v1, v1, v1, v1};
      x2 = Vec{v2, v2, v2, v2};
      x3 = Vec{v3, v3, v3, v3};
    } else {
      x0 = Vec{v0, v0};
      x1 = Vec{v1, v1};
      x2 = Vec{v2, v2};
      x3 = Vec{v3, v3};
    }
    for (int k = 0; k < kVectors; ++k) {
      Vec t0, t1, t2, t3;
      std::memcpy(&t0, taps[0] + kLanes * k, sizeof(Vec));
      std::memcpy(&t1, taps[1] + kLanes * k, sizeof(Vec));
      std::memcpy(&t2, taps[2] + kLanes * k, sizeof(Vec));
      std::memcpy(&t3, taps[3] + kLanes * k, sizeof(Vec));
      Vec e = d[k] + x0 * t0;
      e = e + x1 * t1;
      e = e + x2 * t2;
      d[k] = e + x3 * t3;
    }
    for (int o = 0; o < kOutputVectors; ++o) {
      Vec y = d[o];
      if (kSaturate) {
        // ToInt32 on whole vectors: not a number to 0, then the bounds.
        const Vec zero = {};
        y = y == y ? y : zero;
        y = y > zero + kLowest ? y : zero + kLowest;
        y = y < zero + kHighest ? y : zero + kHighest;
      }
      // In range now, so the conversions are plain truncations.
      if constexpr (kLanes == 4) {
        const QuadInts r = __builtin_convertvector(y, QuadInts);
        for (int i = 0; i < 4; ++i) a.output[pos + i * s] = r[i];
      } else {
        for (int i = 0; i < kLanes; ++i) {
          a.output[pos + (o * kLanes + i) * s] = static_cast<int32_t>(y[i]);
        }
      }
    }
    for (int k = 0; k + kOutputVectors < kVectors; ++k) d[k] = d[k + kOutputVectors];
    for (int k = kVectors - kOutputVectors; k < kVectors; ++k) d[k] = Vec{};
  }

  for (int k = 0; k < kVectors; ++k) std::memcpy(w + kLanes * k, &d[k], sizeof(Vec));
  int32_t phase = a.phase;
  int32_t j = 0;  // window element of the current slot
  for (int32_t i = blocks * kBlock; i < a.count; ++i, ++j) {
    const ptrdiff_t pos = static_cast<ptrdiff_t>(i) * s;
    const int32_t x = a.input[pos];
    if (x != 0) {
      const double* t = phase != 0 ? a.highPass : a.lowPass;
      const double v = x;
      for (int32_t k = 0; k < T; ++k) w[j + k] += v * t[k];
    }
    a.output[pos] = ToInt32(w[j]);
    phase ^= 1;
  }

  const int32_t slot = static_cast<int32_t>((static_cast<int64_t>(a.slot) + a.count) % T);
  const int32_t tail = T - slot;
  for (int32_t k = 0; k < tail; ++k) a.line[slot + k] = w[j + k];
  for (int32_t k = tail; k < T; ++k) a.line[k - tail] = w[j + k];
}

// Picks the instance for the window size and saturation.
template <class Vec, int... Vs>
[[gnu::always_inline]] inline void FilterBlocksOf(const RunArgs& a, int vectors,
                                                  std::integer_sequence<int, Vs...>) {
  if (a.saturate) {
    ((vectors == Vs + 1 ? FilterBlocks<Vec, Vs + 1, true>(a) : void()), ...);
  } else {
    ((vectors == Vs + 1 ? FilterBlocks<Vec, Vs + 1, false>(a) : void()), ...);
  }
}

// The AVX2 build of the block paths, in filter_step_avx2.cpp.
void FilterBlocksAvx2(const RunArgs& a, int vectors);

}  // namespace tonepack::internal::bank
