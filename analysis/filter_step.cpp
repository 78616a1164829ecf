// The filter arithmetic of CoderD: a transposed FIR over each node's circular
// delay line. Every contribution v x tap is rounded to double and added to its
// element on its own, oldest input first, so that the same input gives the
// same values on every machine; the block paths keep exactly that order for
// every element and only work on several elements at once.
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "analysis/coder.h"

namespace {

// Truncation toward zero; beyond the int32 range the nearest bound, and 0 for
// a value that is not a number.
inline int32_t ToInt32(double x) {
  if (std::isnan(x)) return 0;
  if (x <= -2147483648.0) return INT32_MIN;
  if (x >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(x);
}

constexpr int kBlock = CoderD::kBlock;
constexpr int kMaxWindow = CoderD::kMaxWindow;

// Four doubles; the compiler maps them on whatever vectors the target has.
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
using LaneInts = int32_t __attribute__((vector_size(4 * sizeof(int32_t))));
static_assert(kBlock * sizeof(double) == sizeof(Lanes));

constexpr double kLowest = -2147483648.0;
constexpr double kHighest = 2147483647.0;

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
// a straight window of V vectors: each block of 4 inputs adds to every window
// element its 4 contributions in input order, then the window's first 4
// elements are the 4 outputs and the window moves on by 4. The leftover inputs
// go one by one as in FilterStep, and the window is rolled back into the line.
template <int V, bool kSaturate>
[[gnu::always_inline]] inline void FilterBlocks(const RunArgs& a) {
  static_assert(4 * V <= kMaxWindow);
  const int32_t T = a.tapCount;
  // Elements beyond the line's T are outputs not yet begun: zero.
  double w[kMaxWindow + kBlock];
  const int32_t head = T - a.slot;
  for (int32_t k = 0; k < head; ++k) w[k] = a.line[a.slot + k];
  for (int32_t k = head; k < T; ++k) w[k] = a.line[k - head];
  for (int k = T; k < kMaxWindow + kBlock; ++k) w[k] = 0.0;

  Lanes d[V];
  for (int k = 0; k < V; ++k) std::memcpy(&d[k], w + 4 * k, sizeof(Lanes));
  const double (*taps)[kMaxWindow] = a.blockTaps[a.phase];
  const ptrdiff_t s = a.stride;
  const int32_t blocks = a.count / kBlock;
  for (int32_t b = 0; b < blocks; ++b) {
    const ptrdiff_t pos = static_cast<ptrdiff_t>(b) * kBlock * s;
    const int32_t x0 = a.input[pos];
    const int32_t x1 = a.input[pos + s];
    const int32_t x2 = a.input[pos + 2 * s];
    const int32_t x3 = a.input[pos + 3 * s];
    // Zero inputs go through like any other: they add only zeros, which change
    // no value, and testing for them mispredicts too often on speech.
    const double v0 = x0, v1 = x1, v2 = x2, v3 = x3;
    const Lanes l0 = {v0, v0, v0, v0};
    const Lanes l1 = {v1, v1, v1, v1};
    const Lanes l2 = {v2, v2, v2, v2};
    const Lanes l3 = {v3, v3, v3, v3};
    for (int k = 0; k < V; ++k) {
      Lanes t0, t1, t2, t3;
      std::memcpy(&t0, taps[0] + 4 * k, sizeof(Lanes));
      std::memcpy(&t1, taps[1] + 4 * k, sizeof(Lanes));
      std::memcpy(&t2, taps[2] + 4 * k, sizeof(Lanes));
      std::memcpy(&t3, taps[3] + 4 * k, sizeof(Lanes));
      Lanes e = d[k] + l0 * t0;
      e = e + l1 * t1;
      e = e + l2 * t2;
      d[k] = e + l3 * t3;
    }
    Lanes y = d[0];
    if (kSaturate) {
      // ToInt32 on the four outputs at once: not a number to 0, then the bounds.
      const Lanes zero = {};
      y = y == y ? y : zero;
      y = y > zero + kLowest ? y : zero + kLowest;
      y = y < zero + kHighest ? y : zero + kHighest;
    }
    const LaneInts r = __builtin_convertvector(y, LaneInts);
    a.output[pos] = r[0];
    a.output[pos + s] = r[1];
    a.output[pos + 2 * s] = r[2];
    a.output[pos + 3 * s] = r[3];
    for (int k = 0; k + 1 < V; ++k) d[k] = d[k + 1];
    d[V - 1] = Lanes{};
  }

  for (int k = 0; k < V; ++k) std::memcpy(w + 4 * k, &d[k], sizeof(Lanes));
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

template <int... Vs>
[[gnu::always_inline]] inline void FilterBlocksOf(const RunArgs& a, int vectors,
                                                  std::integer_sequence<int, Vs...>) {
  if (a.saturate) {
    ((vectors == Vs + 1 ? FilterBlocks<Vs + 1, true>(a) : void()), ...);
  } else {
    ((vectors == Vs + 1 ? FilterBlocks<Vs + 1, false>(a) : void()), ...);
  }
}

void FilterBlocksPortable(const RunArgs& a, int vectors) {
  FilterBlocksOf(a, vectors, std::make_integer_sequence<int, kMaxWindow / 4>{});
}

// The same code with 256-bit vectors; AVX2 brings no fused multiply-add, and
// -ffp-contract=off keeps any from being formed.
[[gnu::target("avx2")]] void FilterBlocksAvx2(const RunArgs& a, int vectors) {
  FilterBlocksOf(a, vectors, std::make_integer_sequence<int, kMaxWindow / 4>{});
}

CoderD::FilterPath FastestPath() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? CoderD::FilterPath::kAvx2
                                        : CoderD::FilterPath::kPortable;
}

}  // namespace

CoderD::CoderD(int32_t levels, int32_t filter_length)
    : Coder(levels, filter_length), filterPath(FastestPath()) {}

CoderD::~CoderD() = default;

size_t CoderD::ElementSize() const { return sizeof(double); }

int32_t CoderD::FilterStep(int32_t value, FilterNode* node) {
  double* slot = reinterpret_cast<double*>(node->currentSlot);
  if (value != 0) {
    const double* taps = node->phase != 0 ? highPass.get() : lowPass.get();
    const double v = value;
    // Offsets from the current slot to the end of the line, then the wrap.
    const int32_t head = tapCount - node->slotIndex;
    for (int32_t k = 0; k < head; ++k) slot[k] += v * taps[k];
    double* line = reinterpret_cast<double*>(node->delayLine);
    for (int32_t k = head; k < tapCount; ++k) line[k - head] += v * taps[k];
  }
  return ToInt32(*slot);
}

bool CoderD::FilterRun(FilterNode* node, const int32_t* input, int32_t* output, ptrdiff_t stride,
                       int32_t count) {
  if (filterPath == FilterPath::kPlain || !blockTapsReady) return false;
  const RunArgs args{reinterpret_cast<double*>(node->delayLine),
                     tapCount,
                     node->slotIndex,
                     node->phase,
                     lowPass.get(),
                     highPass.get(),
                     blockTaps,
                     input,
                     output,
                     stride,
                     count,
                     !sumsFitInt32};
  const int vectors = (tapCount + kBlock - 1 + 3) / 4;
  if (filterPath == FilterPath::kAvx2) {
    FilterBlocksAvx2(args, vectors);
  } else {
    FilterBlocksPortable(args, vectors);
  }
  node->slotIndex = static_cast<int32_t>((static_cast<int64_t>(node->slotIndex) + count) % tapCount);
  node->currentSlot = node->delayLine + static_cast<size_t>(node->slotIndex) * sizeof(double);
  node->inputCount += count;
  node->phase ^= count & 1;
  return true;
}
