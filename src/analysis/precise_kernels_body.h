// The precise bank's kernels, as templates over the vector type:
// precise_coder.cpp builds them with two lanes, precise_coder_avx2.cpp with
// four for AVX2. Each lane does exactly the sums of the direct form.
#pragma once

#include <cstdint>
#include <cstring>

namespace tonepack::internal::precise {

using Pair = double __attribute__((vector_size(2 * sizeof(double))));
using Quad = double __attribute__((vector_size(4 * sizeof(double))));

struct RunArgs {
  const double* x;         // tapCount - 1 values of history, then count inputs
  double* y;               // count outputs
  int32_t count;
  int32_t tapCount;
  int64_t firstIndex;      // the node's input number of x[tapCount - 1]
  const double* lowPass;
  const double* highPass;
  const double* laneTaps;  // [2][tapCount][4], as PreciseCoder::laneTaps
};

// Output q of the run: the sum over k = tapCount - 1 down to 0 of x[q + T - 1
// - k] times tap k of that input's phase.
[[gnu::always_inline]] inline double OneOutput(const RunArgs& a, int32_t q) {
  const int32_t T = a.tapCount;
  double acc = 0.0;
  for (int32_t k = T - 1; k >= 0; --k) {
    const int64_t input = a.firstIndex + q - k;
    const double* taps = (input & 1) != 0 ? a.highPass : a.lowPass;
    acc += a.x[q + T - 1 - k] * taps[k];
  }
  return acc;
}

// Groups of outputs in eight vectors of Vec, enough sums at once to hide the
// latency of each; the rest one by one.
template <class Vec>
[[gnu::always_inline]] inline void FilterRunOf(const RunArgs& a) {
  constexpr int kLanes = sizeof(Vec) / sizeof(double);
  constexpr int kVectors = 8;
  constexpr int kGroup = kVectors * kLanes;
  const int32_t T = a.tapCount;
  int32_t q = 0;
  for (; q + kGroup <= a.count; q += kGroup) {
    Vec acc[kVectors];
    // Element by element: as one aggregate the zeros went through memory.
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; ++v) acc[v] = Vec{};
    // Lane l of every vector is an output l places on, an even number of
    // outputs apart between vectors: its input's phase is that of
    // firstIndex + q (q is even) minus k plus l.
    const double* taps = a.laneTaps + static_cast<size_t>(a.firstIndex & 1) * T * 4;
    for (int32_t k = T - 1; k >= 0; --k) {
      Vec tap;
      std::memcpy(&tap, taps + static_cast<size_t>(k) * 4, sizeof tap);
      const double* x = a.x + q + T - 1 - k;
      for (int v = 0; v < kVectors; ++v) {
        Vec in;
        std::memcpy(&in, x + v * kLanes, sizeof in);
        acc[v] += in * tap;
      }
    }
    for (int v = 0; v < kVectors; ++v) std::memcpy(a.y + q + v * kLanes, &acc[v], sizeof(Vec));
  }
  for (; q < a.count; ++q) a.y[q] = OneOutput(a, q);
}

// A level of 4 or more nodes filtered where its values lie: row r of the
// grid holds the r-th value of every node side by side, so each lane follows
// one node down the rows, and loads need no gathering.
struct GridArgs {
  const double* x;          // tapCount - 1 rows of history, then rows inputs
  double* y;                // rows output rows
  int32_t rows;
  int32_t width;            // values in a row, a multiple of 4
  int32_t tapCount;
  // Per group of 4 columns, its taps [2][tapCount][4].
  const double* const* groupTaps;
};

// Output row r, lane c: the sum over k = tapCount - 1 down to 0 of x's row
// r + T - 1 - k times tap k of that input's phase, which is the node's phase
// plus r - k: group taps [r & 1][k] hold just that tap.
template <class Vec>
[[gnu::always_inline]] inline void FilterGridOf(const GridArgs& a) {
  constexpr int kLanes = sizeof(Vec) / sizeof(double);
  constexpr int kRows = 8;
  const int32_t T = a.tapCount;
  const size_t W = static_cast<size_t>(a.width);
  auto tapsOf = [&](Vec* tap, size_t c, int32_t r, int32_t k) {
    std::memcpy(tap, a.groupTaps[c / 4] + ((r & 1) * T + k) * 4 + c % 4, sizeof *tap);
  };
  int32_t r = 0;
  // Rows in blocks, every column group of a block before the next, so that
  // the rows a block reads stay in the cache.
  for (; r + kRows <= a.rows; r += kRows) {
    for (size_t c = 0; c < W; c += kLanes) {
      Vec acc[kRows];
      // Element by element: as one aggregate the zeros went through memory.
#pragma GCC unroll 8
      for (int v = 0; v < kRows; ++v) acc[v] = Vec{};
      for (int32_t k = T - 1; k >= 0; --k) {
        // r is even.
        Vec even;
        Vec odd;
        tapsOf(&even, c, 0, k);
        tapsOf(&odd, c, 1, k);
        const double* x = a.x + static_cast<size_t>(r + T - 1 - k) * W + c;
        for (int v = 0; v < kRows; ++v) {
          Vec in;
          std::memcpy(&in, x + v * W, sizeof in);
          acc[v] += in * ((v & 1) != 0 ? odd : even);
        }
      }
      for (int v = 0; v < kRows; ++v) std::memcpy(a.y + (r + v) * W + c, &acc[v], sizeof(Vec));
    }
  }
  for (; r < a.rows; ++r) {
    for (size_t c = 0; c < W; c += kLanes) {
      Vec acc = {};
      for (int32_t k = T - 1; k >= 0; --k) {
        Vec in;
        std::memcpy(&in, a.x + static_cast<size_t>(r + T - 1 - k) * W + c, sizeof in);
        Vec tap;
        tapsOf(&tap, c, r, k);
        acc += in * tap;
      }
      std::memcpy(a.y + r * W + c, &acc, sizeof(Vec));
    }
  }
}

// A level of one or two nodes filtered where its values lie: output t (value
// t of the grid of width stride, row by row) is the sum over k = tapCount - 1
// down to 0 of x[t + stride x (T - 1 - k)] times taps[k][t % 4]. Four
// outputs side by side begin at a multiple of 4, so their taps follow one
// pattern, and loads need no gathering.
struct FlatArgs {
  const double* x;     // tapCount - 1 rows of history, then the inputs
  double* y;           // count outputs
  int32_t count;
  int32_t stride;      // the level's width, 1 or 2
  int32_t tapCount;
  const double* taps;  // [tapCount][4]
};

template <class Vec>
[[gnu::always_inline]] inline void FilterFlatOf(const FlatArgs& a) {
  constexpr int kLanes = sizeof(Vec) / sizeof(double);
  constexpr int kVectors = 8;
  constexpr int kGroup = kVectors * kLanes;
  const int32_t T = a.tapCount;
  const size_t S = static_cast<size_t>(a.stride);
  int32_t t = 0;
  for (; t + kGroup <= a.count; t += kGroup) {
    Vec acc[kVectors];
    // Element by element: as one aggregate the zeros went through memory.
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; ++v) acc[v] = Vec{};
    for (int32_t k = T - 1; k >= 0; --k) {
      const double* x = a.x + t + S * static_cast<size_t>(T - 1 - k);
      const double* taps = a.taps + static_cast<size_t>(k) * 4;
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; ++v) {
        Vec in;
        Vec tap;
        std::memcpy(&in, x + v * kLanes, sizeof in);
        std::memcpy(&tap, taps + (v * kLanes) % 4, sizeof tap);
        acc[v] += in * tap;
      }
    }
    for (int v = 0; v < kVectors; ++v) std::memcpy(a.y + t + v * kLanes, &acc[v], sizeof(Vec));
  }
  for (; t < a.count; ++t) {
    double acc = 0.0;
    for (int32_t k = T - 1; k >= 0; --k) {
      acc += a.x[t + S * static_cast<size_t>(T - 1 - k)] * a.taps[static_cast<size_t>(k) * 4 + t % 4];
    }
    a.y[t] = acc;
  }
}

// The AVX2 builds, in precise_coder_avx2.cpp.
void FilterRunAvx2(const RunArgs& a);
void FilterGridAvx2(const GridArgs& a);
void FilterFlatAvx2(const FlatArgs& a);
// RoundToInt32 of values four at a time, as the two-at-a-time loop of
// Process does it; returns how many it rounded (a multiple of 4).
int32_t RoundFoursAvx2(const double* values, int32_t n, int32_t* output);

}  // namespace tonepack::internal::precise
