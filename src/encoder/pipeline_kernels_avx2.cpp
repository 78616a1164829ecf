// The AVX2 builds of the encoding loop's kernels.
#include "encoder/encoding_pipeline.h"
#include "encoder/pipeline_kernels_body.h"

namespace tonepack::internal {

namespace {

using namespace pipeline;

// Adds to clipping without resetting it: 40000 goes out as 32767 and raises count by one.
TONEPACK_AVX2_BUILD void ClipAvx2(const int32_t* values, int32_t n, int16_t* out,
                                  Clipping* clipping) {
  ClipBody(values, n, out, clipping);
}
TONEPACK_AVX2_BUILD uint64_t SquaredDifferenceAvx2(const int16_t* got, const int16_t* want,
                                                   int32_t n) {
  // The body is forced inline, so its loop is built under this function's own attribute.
  return SquaredDifferenceBody(got, want, n);
}

}  // namespace

// Filled by position, so the order must match the struct's fields.
const PipelineKernels kPipelineKernelsAvx2 = {ClipAvx2, SquaredDifferenceAvx2};

}  // namespace tonepack::internal
