#include "analysis/precise_coder.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace {

// How far a node's window moves before it is copied back to the front.
constexpr int32_t kSlide = 256;

// To the nearest integer, halves away from zero; beyond the int32 range the
// nearest bound, and 0 for a value that is not a number.
int32_t RoundToInt32(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r <= -2147483648.0) return INT32_MIN;
  if (r >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(r);
}

}  // namespace

PreciseCoder::PreciseCoder(std::unique_ptr<CoderD> design, int32_t levels, int32_t maxCount)
    : design(std::move(design)), levels(levels), maxCount(maxCount) {}

PreciseCoder::~PreciseCoder() = default;

bool PreciseCoder::Init() {
  if (!design || levels < 0 || levels > Coder::kMaxLevels || maxCount < 0) return false;
  if (!design->Init()) return false;
  tapCount = design->TapCount();
  filterLength = design->FilterLength();
  const int32_t nodeCount = (int32_t{1} << levels) - 1;
  if (static_cast<int64_t>(filterLength) * nodeCount > INT32_MAX) return false;
  work.reset(new (std::nothrow) double[maxCount > 0 ? maxCount : 1]);
  if (!work) return false;
  if (levels == 0) return true;

  if (tapCount > INT32_MAX - kSlide) return false;
  capacity = tapCount + kSlide;
  lines.reset(new (std::nothrow) double[static_cast<size_t>(capacity) * nodeCount]());
  nodes.reset(new (std::nothrow) Node[nodeCount]);
  currentIndex.reset(new (std::nothrow) int32_t[levels]());
  if (!lines || !nodes || !currentIndex) return false;
  for (int32_t i = 0; i < nodeCount; ++i) {
    nodes[i] = Node{lines.get() + static_cast<size_t>(capacity) * i, 0, 0, 0};
  }
  return true;
}

int32_t PreciseCoder::Delay() const { return filterLength * ((int32_t{1} << levels) - 1); }

double PreciseCoder::Step(Node* node, double v) {
  double* __restrict at = node->line + node->slot;
  if (v != 0) {
    // One product and one sum per element, as in CoderD: each element takes
    // its contributions oldest input first.
    const double* __restrict taps =
        node->phase != 0 ? design->HighPassTaps() : design->LowPassTaps();
    for (int32_t k = 0; k < tapCount; ++k) at[k] += v * taps[k];
  }
  const double r = at[0];
  if (++node->slot + tapCount > capacity) {
    // The tapCount - 1 live elements go to the front; behind them all is 0.
    double* line = node->line;
    std::memmove(line, line + node->slot, sizeof(double) * static_cast<size_t>(tapCount - 1));
    std::memset(line + tapCount - 1, 0, sizeof(double) * static_cast<size_t>(capacity - tapCount + 1));
    node->slot = 0;
  }
  ++node->inputCount;
  node->phase ^= 1;
  return r;
}

int32_t PreciseCoder::Process(const int16_t* input, int32_t count, int32_t* output) {
  if (levels == 0) {
    for (int32_t i = 0; i < count; ++i) output[i] = input[i];
    return count;
  }
  double* values = work.get();
  for (int32_t i = 0; i < count; ++i) values[i] = input[i];
  int32_t n = count;
  Node* levelNodes = nodes.get();
  for (int32_t j = 0; j < levels; ++j) {
    const int32_t width = int32_t{1} << j;
    int32_t index = currentIndex[j];
    int32_t write = 0;
    for (int32_t read = 0; read < n; ++read) {
      Node* node = levelNodes + index;
      const bool keep = node->inputCount >= filterLength;
      const double r = Step(node, values[read]);
      if (keep) values[write++] = r;
      if (++index == width) index = 0;
    }
    currentIndex[j] = index;
    levelNodes += width;
    n = write;
  }
  for (int32_t i = 0; i < n; ++i) output[i] = RoundToInt32(values[i]);
  return n;
}
