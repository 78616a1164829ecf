// The portable build of AccumulateChunk's kernel, and the choice of the
// build that runs.
#include "kernels/comparison_kernels.h"

#include "kernels/comparison_kernels_body.h"

namespace tonepack::internal {

namespace {

double AccumulatePortable(const int16_t* first, const int16_t* second, int n, int32_t* maxFirst,
                          int32_t* maxSecond, int32_t* maxError) {
  return comparison::AccumulateBody(first, second, n, maxFirst, maxSecond, maxError);
}

}  // namespace

AccumulateKernel AccumulateChunkFor(Isa isa) {
  return BuildFor<AccumulateKernel>(isa, AccumulatePortable, kAccumulateAvx2);
}

double AccumulateChunk(const int16_t* first, const int16_t* second, int n,
                       int32_t* maxFirst, int32_t* maxSecond, int32_t* maxError) {
  static const AccumulateKernel chosen = AccumulateChunkFor(MachineIsa());
  return chosen(first, second, n, maxFirst, maxSecond, maxError);
}

}  // namespace tonepack::internal
