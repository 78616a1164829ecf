// The AVX2 build of AccumulateChunk's kernel.
#include "compare/accumulate_body.h"
#include "compare/comparator.h"

namespace tonepack::internal {

namespace {

// Inlining compiles the shared body again inside this function, under the settings that
// TONEPACK_AVX2_BUILD gives it.
TONEPACK_AVX2_BUILD double AccumulateAvx2(const int16_t* first, const int16_t* second, int n,
                                          int32_t* maxFirst, int32_t* maxSecond,
                                          int32_t* maxError) {
  return compare::AccumulateBody(first, second, n, maxFirst, maxSecond, maxError);
}

}  // namespace

// A namespace-scope const is private to its file by default; the header's extern declaration makes
// this one linkable.
const AccumulateKernel kAccumulateAvx2 = AccumulateAvx2;

}  // namespace tonepack::internal
