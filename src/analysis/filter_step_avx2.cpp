// The AVX2 build of CoderD's block paths: the same code with 256-bit
// vectors. AVX2 brings no fused multiply-add, and -ffp-contract=off keeps
// any from being formed.
#include "analysis/filter_blocks_body.h"
#include "kernels/isa.h"

namespace tonepack::internal::bank {

TONEPACK_AVX2_BUILD void FilterBlocksAvx2(const RunArgs& a, int vectors) {
  FilterBlocksOf<Quad>(a, vectors, std::make_integer_sequence<int, kMaxWindow / 4>{});
}

}  // namespace tonepack::internal::bank
