#include "format/subband_synthesis.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace tonepack::internal {

namespace {

// Four lanes of 32-bit arithmetic (GCC and Clang vector extension); the
// compiler maps it to the target's vector unit, or to scalar code.
typedef uint32_t U4 __attribute__((vector_size(16)));

inline U4 Load(const uint32_t* p) {
  U4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(uint32_t* p, U4 v) { std::memcpy(p, &v, sizeof v); }

// The pair rule on rows a and b of w values; pe and po hold the columns'
// carried pairs. Wide rows take whole rows at a time, two pairs (four rows)
// per step after one leading pair when the count is odd; the loops over a
// row vectorise.
inline void PairOfRows(uint32_t* __restrict a, uint32_t* __restrict b, uint32_t* __restrict pe,
                       uint32_t* __restrict po, size_t w) {
  for (size_t s = 0; s < w; ++s) {
    const uint32_t x = a[s];
    const uint32_t y = b[s];
    a[s] = x + pe[s] + 2 * po[s];
    b[s] = 2 * x - y - po[s];
    pe[s] = x;
    po[s] = y;
  }
}

inline void FourRows(uint32_t* __restrict a, uint32_t* __restrict b, uint32_t* __restrict c,
                     uint32_t* __restrict d, uint32_t* __restrict pe, uint32_t* __restrict po,
                     size_t w) {
  for (size_t s = 0; s < w; ++s) {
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
}

void WidePass(uint32_t* a, size_t w, int pairs, uint32_t* pe, uint32_t* po) {
  int k = 0;
  if (pairs & 1) {
    PairOfRows(a, a + w, pe, po, w);
    a += 2 * w;
    k = 1;
  }
  for (; k < pairs; k += 2, a += 4 * w) FourRows(a, a + w, a + 2 * w, a + 3 * w, pe, po, w);
}

// Rows of four values: one vector per row.
void PassOfFour(uint32_t* a, int pairs, uint32_t* pe, uint32_t* po) {
  U4 p = Load(pe);
  U4 q = Load(po);
  for (int k = 0; k < pairs; ++k, a += 8) {
    const U4 x = Load(a);
    const U4 y = Load(a + 4);
    Store(a, x + p + 2 * q);
    Store(a + 4, 2 * x - y - q);
    p = x;
    q = y;
  }
  Store(pe, p);
  Store(po, q);
}

// Rows of two values: two pairs per step, the two columns side by side.
void PassOfTwo(uint32_t* a, int pairs, uint32_t* pe, uint32_t* po) {
  int k = 0;
  if (pairs & 1) {
    PairOfRows(a, a + 2, pe, po, 2);
    a += 4;
    k = 1;
  }
  // The previous pair's x and y of both columns, in the upper lanes.
  U4 px = {0, 0, pe[0], pe[1]};
  U4 py = {0, 0, po[0], po[1]};
  for (; k < pairs; k += 2, a += 8) {
    const U4 v0 = Load(a);      // x, y of pair k
    const U4 v1 = Load(a + 4);  // x, y of pair k + 1
    const U4 x = __builtin_shufflevector(v0, v1, 0, 1, 4, 5);
    const U4 y = __builtin_shufflevector(v0, v1, 2, 3, 6, 7);
    const U4 xp = __builtin_shufflevector(px, x, 2, 3, 4, 5);
    const U4 yp = __builtin_shufflevector(py, y, 2, 3, 4, 5);
    const U4 even = x + xp + 2 * yp;
    const U4 odd = 2 * x - y - yp;
    Store(a, __builtin_shufflevector(even, odd, 0, 1, 4, 5));
    Store(a + 4, __builtin_shufflevector(even, odd, 2, 3, 6, 7));
    px = x;
    py = y;
  }
  pe[0] = px[2];
  pe[1] = px[3];
  po[0] = py[2];
  po[1] = py[3];
}

// Rows of one value: four pairs per step, after the pairs left over.
void PassOfOne(uint32_t* a, int pairs, uint32_t* pe, uint32_t* po) {
  const int lead = pairs % 4;
  for (int k = 0; k < lead; ++k, a += 2) PairOfRows(a, a + 1, pe, po, 1);
  U4 px = {0, 0, 0, pe[0]};
  U4 py = {0, 0, 0, po[0]};
  for (int k = lead; k < pairs; k += 4, a += 8) {
    const U4 v0 = Load(a);
    const U4 v1 = Load(a + 4);
    const U4 x = __builtin_shufflevector(v0, v1, 0, 2, 4, 6);
    const U4 y = __builtin_shufflevector(v0, v1, 1, 3, 5, 7);
    const U4 xp = __builtin_shufflevector(px, x, 3, 4, 5, 6);
    const U4 yp = __builtin_shufflevector(py, y, 3, 4, 5, 6);
    const U4 even = x + xp + 2 * yp;
    const U4 odd = 2 * x - y - yp;
    Store(a, __builtin_shufflevector(even, odd, 0, 4, 1, 5));
    Store(a + 4, __builtin_shufflevector(even, odd, 2, 6, 3, 7));
    px = x;
    py = y;
  }
  pe[0] = px[3];
  po[0] = py[3];
}

// One pass over rows of w values. The carried pairs are unpacked into the
// scratch rows pe and po (at least four values each) and packed back after.
template <bool kFirst>
void Pass(uint32_t* data, int w, int pairs, uint32_t* carry, uint32_t* pe, uint32_t* po) {
  for (int s = 0; s < w; ++s) {
    if constexpr (kFirst) {
      pe[s] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(carry[s] & 0xFFFF)));
      po[s] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(carry[s] >> 16)));
    } else {
      pe[s] = carry[2 * s];
      po[s] = carry[2 * s + 1];
    }
  }
  switch (w) {
    case 1:
      PassOfOne(data, pairs, pe, po);
      break;
    case 2:
      PassOfTwo(data, pairs, pe, po);
      break;
    case 4:
      PassOfFour(data, pairs, pe, po);
      break;
    default:
      WidePass(data, static_cast<size_t>(w), pairs, pe, po);
  }
  for (int s = 0; s < w; ++s) {
    if constexpr (kFirst) {
      carry[s] = (pe[s] & 0xFFFF) | (po[s] << 16);
    } else {
      carry[2 * s] = pe[s];
      carry[2 * s + 1] = po[s];
    }
  }
}

}  // namespace

SubbandSynthesis::SubbandSynthesis(int levelCount) : levels(levelCount), columns(1 << levelCount) {}

SubbandSynthesis::~SubbandSynthesis() = default;

bool SubbandSynthesis::Init() {
  if (levels == 0) return true;
  // The carries, then two scratch rows of at least four values for the pass
  // at work.
  const size_t words = 3 * static_cast<size_t>(columns / 2) - 2;
  const size_t scratch = columns / 2 < 4 ? 4 : static_cast<size_t>(columns / 2);
  carries.reset(new (std::nothrow) uint32_t[words + 2 * scratch]());
  scratchRow = scratch;
  scratchStart = words;
  return carries != nullptr;
}

void SubbandSynthesis::Synthesize(int32_t* block, int subblocks) {
  if (levels == 0 || subblocks <= 0) return;
  // Signed and unsigned views of the same values; unsigned arithmetic wraps.
  uint32_t* data = reinterpret_cast<uint32_t*>(block);
  uint32_t* carry = carries.get();
  uint32_t* pe = carry + scratchStart;
  uint32_t* po = pe + scratchRow;
  int w = columns / 2;
  int pairs = subblocks;
  Pass<true>(data, w, pairs, carry, pe, po);
  carry += w;
  // Raises every output of the last pass by 2^(levels-1), so that the
  // shift by levels rounds to nearest.
  for (size_t r = 0, rows = 2 * static_cast<size_t>(subblocks); r < rows; ++r) {
    data[r * static_cast<size_t>(w)] += 1;
  }
  for (int level = 2; level <= levels; ++level) {
    w /= 2;
    pairs *= 2;
    Pass<false>(data, w, pairs, carry, pe, po);
    carry += 2 * w;
  }
}

}  // namespace tonepack::internal
