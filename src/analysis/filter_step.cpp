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
#include "analysis/filter_blocks_body.h"
#include "kernels/isa.h"

namespace tonepack::internal {

namespace {

using namespace bank;

// The portable build; filter_step_avx2.cpp has the AVX2 one.
void FilterBlocksPortable(const RunArgs& a, int vectors) {
  FilterBlocksOf<Pair>(a, vectors, std::make_integer_sequence<int, kMaxWindow / 4>{});
}

CoderD::FilterPath FastestPath() {
  return MachineIsa() == Isa::kAvx2 ? CoderD::FilterPath::kAvx2 : CoderD::FilterPath::kPortable;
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

}  // namespace tonepack::internal
