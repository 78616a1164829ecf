#include "sound/subband_synthesis.h"

#include <cstddef>
#include <new>
#include <type_traits>

namespace {

// One pass over a strip of kWidth adjacent columns of a view whose rows are
// w values apart, keeping the strip's carried pairs in registers. Rows go
// in steps of four (two pairs), after one leading pair when the count of
// pairs is odd; the results are those of the pair rule taken pair by pair.
template <int kWidth>
inline void PassStrip(uint32_t* top, size_t w, int pairs, uint32_t (&pe)[kWidth],
                      uint32_t (&po)[kWidth]) {
  uint32_t* a = top;
  int k = 0;
  if (pairs & 1) {
    uint32_t* b = a + w;
    for (int s = 0; s < kWidth; ++s) {
      const uint32_t x = a[s];
      const uint32_t y = b[s];
      a[s] = x + pe[s] + 2 * po[s];
      b[s] = 2 * x - y - po[s];
      pe[s] = x;
      po[s] = y;
    }
    a += 2 * w;
    k = 1;
  }
  for (; k < pairs; k += 2) {
    uint32_t* b = a + w;
    uint32_t* c = b + w;
    uint32_t* d = c + w;
    for (int s = 0; s < kWidth; ++s) {
      const uint32_t x0 = a[s];
      const uint32_t y0 = b[s];
      const uint32_t x1 = c[s];
      const uint32_t y1 = d[s];
      a[s] = x0 + pe[s] + 2 * po[s];
      b[s] = 2 * x0 - y0 - po[s];
      c[s] = x1 + x0 + 2 * y0;
      d[s] = 2 * x1 - y1 - y0;
      pe[s] = x1;
      po[s] = y1;
    }
    a += 4 * w;
  }
}

// Pass 1, whose carries are 16-bit halves of one word per column.
template <int kWidth>
inline void FirstPassStrip(uint32_t* top, size_t w, int pairs, uint32_t* carry) {
  uint32_t pe[kWidth];
  uint32_t po[kWidth];
  for (int s = 0; s < kWidth; ++s) {
    pe[s] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(carry[s] & 0xFFFF)));
    po[s] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(carry[s] >> 16)));
  }
  PassStrip<kWidth>(top, w, pairs, pe, po);
  for (int s = 0; s < kWidth; ++s) carry[s] = (pe[s] & 0xFFFF) | (po[s] << 16);
}

// Later passes: two words per column, even-row value first.
template <int kWidth>
inline void LaterPassStrip(uint32_t* top, size_t w, int pairs, uint32_t* carry) {
  uint32_t pe[kWidth];
  uint32_t po[kWidth];
  for (int s = 0; s < kWidth; ++s) {
    pe[s] = carry[2 * s];
    po[s] = carry[2 * s + 1];
  }
  PassStrip<kWidth>(top, w, pairs, pe, po);
  for (int s = 0; s < kWidth; ++s) {
    carry[2 * s] = pe[s];
    carry[2 * s + 1] = po[s];
  }
}

// Strips of eight columns while the rows are wide (w is a power of two),
// dedicated passes for rows of four, two and one values.
template <bool kFirst>
void Pass(uint32_t* data, int w, int pairs, uint32_t* carry) {
  constexpr int kCarryWords = kFirst ? 1 : 2;
  const size_t stride = static_cast<size_t>(w);
  auto strip = [&](auto width, uint32_t* top, uint32_t* c) {
    constexpr int kW = decltype(width)::value;
    if constexpr (kFirst) {
      FirstPassStrip<kW>(top, stride, pairs, c);
    } else {
      LaterPassStrip<kW>(top, stride, pairs, c);
    }
  };
  switch (w) {
    case 1:
      strip(std::integral_constant<int, 1>{}, data, carry);
      return;
    case 2:
      strip(std::integral_constant<int, 2>{}, data, carry);
      return;
    case 4:
      strip(std::integral_constant<int, 4>{}, data, carry);
      return;
    default:
      for (int j = 0; j < w; j += 8) {
        strip(std::integral_constant<int, 8>{}, data + j, carry + kCarryWords * j);
      }
  }
}

}  // namespace

SubbandSynthesis::SubbandSynthesis(int levelCount) : levels(levelCount), columns(1 << levelCount) {}

SubbandSynthesis::~SubbandSynthesis() = default;

bool SubbandSynthesis::Init() {
  if (levels == 0) return true;
  carries.reset(new (std::nothrow) uint32_t[3 * (columns / 2) - 2]());
  return carries != nullptr;
}

void SubbandSynthesis::Synthesize(int32_t* block, int subblocks) {
  if (levels == 0 || subblocks <= 0) return;
  // Signed and unsigned views of the same values; unsigned arithmetic wraps.
  uint32_t* data = reinterpret_cast<uint32_t*>(block);
  uint32_t* carry = carries.get();
  int w = columns / 2;
  int pairs = subblocks;
  Pass<true>(data, w, pairs, carry);
  carry += w;
  // Raises every output of the last pass by 2^(levels-1), so that the
  // shift by levels rounds to nearest.
  for (size_t r = 0, rows = 2 * static_cast<size_t>(subblocks); r < rows; ++r) {
    data[r * static_cast<size_t>(w)] += 1;
  }
  for (int level = 2; level <= levels; ++level) {
    w /= 2;
    pairs *= 2;
    Pass<false>(data, w, pairs, carry);
    carry += 2 * w;
  }
}
