// The precise bank computes each node output in direct form, which gives
// exactly the sums of CoderD's transposed form: output m of a node is 0 plus
// input i times tap m - i for i = m - tapCount + 1 .. m, added oldest input
// first, each product and each sum rounded to double, the taps chosen by the
// phase of the input. (Inputs before the first are zeros; a zero product
// changes no sum, which never is -0.) Outputs are computed many at a time in
// vector lanes, each lane doing exactly that sequence.
#include "analysis/precise_coder.h"

#include <algorithm>

#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "analysis/precise_kernels_body.h"
#include "kernels/isa.h"

namespace tonepack::internal {

namespace {

using namespace precise;

// To the nearest integer, halves away from zero; beyond the int32 range the
// nearest bound, and 0 for a value that is not a number.
int32_t RoundToInt32(double x) {
  // Held to the bounds first, and a value that is not a number made 0, all
  // without branches, so that whole runs are rounded in vector lanes.
  double held = x < -2147483648.0 ? -2147483648.0 : x;
  held = held > 2147483647.0 ? 2147483647.0 : held;
  held = x == x ? held : 0.0;
  // held - t is exact, so the half is found without rounding.
  const int32_t t = static_cast<int32_t>(held);
  const double fraction = held - t;
  return t + static_cast<int32_t>(fraction >= 0.5) - static_cast<int32_t>(fraction <= -0.5);
}

// Rounds of a level filtered node by node at a time.
constexpr int32_t kRounds = 256;
// The widest level filtered in its grid; wider ones, which only more than 9
// levels have, are gathered node by node, so the grid's history rows stay small.
constexpr int32_t kGridWidthMax = 256;

void FilterRunPortable(const RunArgs& a) { FilterRunOf<Pair>(a); }

// The AVX2 build of a kernel where the machine has it, else the portable.
template <class Args>
void RunKernel(bool useAvx2, void (*avx2)(const Args&), void (*portable)(const Args&),
               const Args& args) {
  (useAvx2 ? avx2 : portable)(args);
}

// to[q * toStride] = from[q * fromStride] for q < count; strides of 1 and
// 2 as constants, which lets them go in vector lanes.
void StridedCopy(double* __restrict to, int32_t toStride, const double* __restrict from,
                 int32_t fromStride, int32_t count) {
  if (toStride == 1 && fromStride == 1) {
    std::memcpy(to, from, sizeof(double) * static_cast<size_t>(count));
  } else if (toStride == 1 && fromStride == 2) {
    for (int32_t q = 0; q < count; ++q) to[q] = from[2 * q];
  } else if (toStride == 2 && fromStride == 1) {
    for (int32_t q = 0; q < count; ++q) to[2 * q] = from[q];
  } else {
    for (int32_t q = 0; q < count; ++q) to[q * toStride] = from[q * fromStride];
  }
}

void FilterGridPortable(const GridArgs& a) { FilterGridOf<Pair>(a); }

void FilterFlatPortable(const FlatArgs& a) { FilterFlatOf<Pair>(a); }

}  // namespace

PreciseCoder::PreciseCoder(std::unique_ptr<CoderD> design, int32_t levels, int32_t maxCount,
                           Isa isa)
    : design(std::move(design)), levels(levels), maxCount(maxCount), isa(isa) {}

PreciseCoder::~PreciseCoder() = default;

void PreciseCoder::Reset() {
  if (levels == 0) return;
  const int32_t nodeCount = (int32_t{1} << levels) - 1;
  const size_t T = static_cast<size_t>(tapCount);
  std::fill(histories.get(), histories.get() + (T - 1) * nodeCount + 1, 0.0);
  for (int32_t i = 0; i < nodeCount; ++i) nodes[i].inputCount = 0;
  std::fill(currentIndex.get(), currentIndex.get() + levels, 0);
}

bool PreciseCoder::Init() {
  if (!design || levels < 0 || levels > Coder::kMaxLevels || maxCount < 0) return false;
  if (!design->Init()) return false;
  tapCount = design->TapCount();
  filterLength = design->FilterLength();
  const int32_t nodeCount = (int32_t{1} << levels) - 1;
  if (static_cast<int64_t>(filterLength) * nodeCount > INT32_MAX) return false;
  if (levels == 0) return true;
  if (tapCount > INT32_MAX - maxCount) return false;
  useAvx2 = isa == Isa::kAvx2;

  const size_t T = static_cast<size_t>(tapCount);
  const size_t n = static_cast<size_t>(maxCount > 0 ? maxCount : 1);
  // The widest level is of 2^(levels - 1) nodes.
  gridWidth = int32_t{1} << (levels - 1);
  gridWidth = gridWidth < kGridWidthMax ? gridWidth : kGridWidthMax;
  const size_t G = static_cast<size_t>(gridWidth);
  histories.reset(new (std::nothrow) double[(T - 1) * nodeCount + 1]());
  nodes.reset(new (std::nothrow) Node[nodeCount]);
  currentIndex.reset(new (std::nothrow) int32_t[levels]());
  laneTaps.reset(new (std::nothrow) double[2 * T * 4]);
  // Before the values, room for a grid's history rows; after them, for the
  // rest of its last row.
  work.reset(new (std::nothrow) double[(T - 1) * G + n + G]);
  spare.reset(new (std::nothrow) double[(T - 1) * G + n + G]);
  results.reset(new (std::nothrow) double[n + G]);
  line.reset(new (std::nothrow) double[n + T]);
  kept.reset(new (std::nothrow) uint8_t[n]);
  groupTaps.reset(new (std::nothrow) double[16 * 2 * T * 4]);
  gridGroupTaps.reset(new (std::nothrow) const double*[G / 4 + 1]);
  gridNodes.reset(new (std::nothrow) Node*[G + 1]);
  if (!histories || !nodes || !currentIndex || !laneTaps || !work || !spare || !results || !line ||
      !kept ||
      !groupTaps || !gridGroupTaps || !gridNodes) {
    outOfMemory = true;
    return false;
  }
  for (int32_t i = 0; i < nodeCount; ++i) nodes[i] = Node{histories.get() + (T - 1) * i, 0};
  const double* taps[2] = {design->LowPassTaps(), design->HighPassTaps()};
  for (int p = 0; p < 2; ++p) {
    for (size_t k = 0; k < T; ++k) {
      for (int l = 0; l < 4; ++l) laneTaps[(p * T + k) * 4 + l] = taps[(p + k + l) & 1][k];
    }
  }
  return true;
}

int32_t PreciseCoder::Delay() const { return filterLength * ((int32_t{1} << levels) - 1); }

int32_t PreciseCoder::FilterLevelInGrid(int32_t j, double* values, int32_t n, double* out) {
  const int32_t width = int32_t{1} << j;
  const size_t W = static_cast<size_t>(width);
  Node* levelNodes = nodes.get() + (width - 1);
  const int32_t first = currentIndex[j];
  const int32_t T = tapCount;
  const int32_t rows = (n + width - 1) / width;
  // Column c of the grid is the stream of node first + c.
  Node** column = gridNodes.get();
  bool dropping = false;
  for (int32_t c = 0; c < width; ++c) {
    column[c] = &levelNodes[(first + c) % width];
    dropping |= column[c]->inputCount < filterLength;
  }
  double* x = values - static_cast<size_t>(T - 1) * W;
  for (int32_t c = 0; c < width; ++c) {
    const double* h = column[c]->history;
    for (int32_t i = 0; i < T - 1; ++i) x[i * W + c] = h[i];
  }
  // The rest of the last row is filtered too and thrown away: zeros keep it
  // from holding anything slow to compute.
  for (size_t t = static_cast<size_t>(n); t < rows * W; ++t) values[t] = 0.0;
  const double* taps[2] = {design->LowPassTaps(), design->HighPassTaps()};
  double* y = out;
  if (width < 4) {
    // Lane l of four outputs side by side is of column l % width and of a
    // row whose parity is that of l / width.
    double* table = groupTaps.get();
    for (int32_t k = 0; k < T; ++k) {
      for (int l = 0; l < 4; ++l) {
        const int64_t phase = column[l % width]->inputCount + l / width;
        table[k * 4 + l] = taps[(phase + k) & 1][k];
      }
    }
    const FlatArgs args{x, y, static_cast<int32_t>(rows * W), width, T, table};
    RunKernel(useAvx2, FilterFlatAvx2, FilterFlatPortable, args);
  } else {
    // A group's taps follow from the phases of its four nodes; the groups of
    // a level have at most three patterns of them, one table each.
    const size_t tableSize = static_cast<size_t>(2 * T * 4);
    bool made[16] = {};
    for (int32_t g = 0; g < width / 4; ++g) {
      int pattern = 0;
      for (int l = 0; l < 4; ++l) {
        pattern |= static_cast<int>(column[4 * g + l]->inputCount & 1) << l;
      }
      double* table = groupTaps.get() + pattern * tableSize;
      gridGroupTaps[g] = table;
      if (made[pattern]) continue;
      made[pattern] = true;
      // [q][k]: tap k for an output row r with r & 1 == q, its input's phase
      // the node's plus r - k.
      for (int q = 0; q < 2; ++q) {
        for (int32_t k = 0; k < T; ++k) {
          for (int l = 0; l < 4; ++l) {
            table[(q * T + k) * 4 + l] = taps[((pattern >> l) + q + k) & 1][k];
          }
        }
      }
    }
    const GridArgs args{x, y, rows, width, T, gridGroupTaps.get()};
    RunKernel(useAvx2, FilterGridAvx2, FilterGridPortable, args);
  }
  // Each node's last T - 1 inputs, from the grid before its values are
  // overwritten.
  for (int32_t c = 0; c < width && c < n; ++c) {
    const int32_t count = (n - c + width - 1) / width;
    double* h = column[c]->history;
    for (int32_t i = 0; i < T - 1; ++i) h[i] = x[(count + i) * W + c];
  }
  int32_t write = n;
  if (dropping) {
    // Each node drops its first filterLength outputs; the kept ones move
    // to the front, never past one still to be read.
    write = 0;
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t c = 0; c < width && r * width + c < n; ++c) {
        if (column[c]->inputCount + r >= filterLength) y[write++] = y[r * W + c];
      }
    }
  }
  for (int32_t c = 0; c < width && c < n; ++c) column[c]->inputCount += (n - c + width - 1) / width;
  currentIndex[j] = static_cast<int32_t>((first + n) % width);
  return write;
}

int32_t PreciseCoder::FilterLevel(int32_t j, double* values, int32_t n) {
  const int32_t width = int32_t{1} << j;
  Node* levelNodes = nodes.get() + (width - 1);
  const int32_t first = currentIndex[j];
  const int32_t T = tapCount;
  double* x = line.get();
  // Once every node of the level is past its first filterLength inputs, no
  // output is dropped.
  bool dropping = false;
  for (int32_t r = 0; r < width; ++r) dropping |= levelNodes[r].inputCount < filterLength;
  // Node by node, its inputs every width-th value from its first, in
  // segments of whole rounds that stay in the cache.
  const int32_t segment = width * kRounds;
  for (int32_t start = 0; start < n; start += segment) {
    const int32_t end = n - start > segment ? start + segment : n;
    for (int32_t r = 0; r < width && start + r < end; ++r) {
      Node& node = levelNodes[(first + r) % width];
      double* in = values + start + r;
      const int32_t count = (end - start - r + width - 1) / width;
      std::memcpy(x, node.history, sizeof(double) * static_cast<size_t>(T - 1));
      StridedCopy(x + T - 1, 1, in, width, count);
      double* y = results.get();
      const RunArgs args{x, y, count, T, node.inputCount, design->LowPassTaps(),
                         design->HighPassTaps(), laneTaps.get()};
      RunKernel(useAvx2, FilterRunAvx2, FilterRunPortable, args);
      // The outputs go back to the places of their inputs, for now.
      if (dropping) {
        for (int32_t q = 0; q < count; ++q) {
          kept[start + r + q * width] = node.inputCount + q >= filterLength;
        }
      }
      std::memcpy(node.history, x + count, sizeof(double) * static_cast<size_t>(T - 1));
      node.inputCount += count;
      StridedCopy(in, width, y, 1, count);
    }
  }
  currentIndex[j] = static_cast<int32_t>((first + n) % width);
  if (!dropping) return n;
  // Each node drops its first filterLength outputs.
  int32_t write = 0;
  for (int32_t t = 0; t < n; ++t) {
    if (kept[t] != 0) values[write++] = values[t];
  }
  return write;
}

void PreciseCoder::Round(const double* values, int32_t n, int32_t* output) const {
  int32_t i = 0;
  if (useAvx2) i = RoundFoursAvx2(values, n, output);
#ifdef __SSE2__
  // RoundToInt32 two at a time; the compiler keeps that one scalar.
  const __m128d low = _mm_set1_pd(-2147483648.0);
  const __m128d high = _mm_set1_pd(2147483647.0);
  const __m128d half = _mm_set1_pd(0.5);
  const __m128d minusHalf = _mm_set1_pd(-0.5);
  for (; i + 2 <= n; i += 2) {
    const __m128d x = _mm_loadu_pd(values + i);
    // max gives low for a value that is not a number, and the mask then 0.
    __m128d held = _mm_min_pd(_mm_max_pd(x, low), high);
    held = _mm_and_pd(held, _mm_cmpord_pd(x, x));
    const __m128i t = _mm_cvttpd_epi32(held);
    const __m128d fraction = _mm_sub_pd(held, _mm_cvtepi32_pd(t));
    // All ones, -1, where a half or more is left over.
    const __m128i up = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpge_pd(fraction, half)),
                                         _MM_SHUFFLE(2, 0, 2, 0));
    const __m128i down = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmple_pd(fraction, minusHalf)),
                                           _MM_SHUFFLE(2, 0, 2, 0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(output + i),
                     _mm_add_epi32(_mm_sub_epi32(t, up), down));
  }
#endif
  for (; i < n; ++i) output[i] = RoundToInt32(values[i]);
}

int32_t PreciseCoder::Process(const int16_t* input, int32_t count, int32_t* output) {
  int32_t counts[Coder::kMaxLevels + 1];
  int32_t* outputs[Coder::kMaxLevels + 1] = {};
  outputs[levels] = output;
  ProcessLevels(input, count, outputs, counts);
  return counts[levels];
}

void PreciseCoder::ProcessLevels(const int16_t* input, int32_t count, int32_t* const* outputs,
                                 int32_t* counts) {
  if (outputs[0] != nullptr) {
    for (int32_t i = 0; i < count; ++i) outputs[0][i] = input[i];
    counts[0] = count;
  }
  if (levels == 0) return;
  const size_t prefix = static_cast<size_t>(tapCount - 1) * gridWidth;
  double* values = work.get() + prefix;
  // A grid's outputs go to the other buffer, which then holds the values.
  double* other = spare.get() + prefix;
  for (int32_t i = 0; i < count; ++i) values[i] = input[i];
  int32_t n = count;
  for (int32_t j = 0; j < levels; ++j) {
    const int32_t width = int32_t{1} << j;
    if (width <= gridWidth) {
      n = FilterLevelInGrid(j, values, n, other);
      std::swap(values, other);
    } else {
      n = FilterLevel(j, values, n);
    }
    // The values after j + 1 levels are those a bank of that many gives.
    if (outputs[j + 1] != nullptr) {
      Round(values, n, outputs[j + 1]);
      counts[j + 1] = n;
    }
  }
}

}  // namespace tonepack::internal
