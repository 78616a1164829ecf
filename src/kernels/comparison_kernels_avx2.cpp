// The AVX2 build of AccumulateChunk's kernel.
#include "kernels/comparison_kernels.h"
#include "kernels/comparison_kernels_body.h"

namespace tonepack::internal {

namespace {

// Lets the compiler use AVX2 instructions for the shared comparison loop, inlined into this one
// function.
TONEPACK_AVX2_BUILD double AccumulateAvx2(const int16_t* first, const int16_t* second, int n,
                                          int32_t* maxFirst, int32_t* maxSecond,
                                          int32_t* maxError) {
  return comparison::AccumulateBody(first, second, n, maxFirst, maxSecond, maxError);
}

}  // namespace

// The header's extern declaration gives this constant external linkage, so AccumulateChunkFor can
// name it.
const AccumulateKernel kAccumulateAvx2 = AccumulateAvx2;

}  // namespace tonepack::internal
