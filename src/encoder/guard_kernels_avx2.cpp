// The AVX2 builds of the guarded packer's kernels.
#include "encoder/guard_kernels.h"
#include "encoder/guard_kernels_body.h"

namespace tonepack::internal {

namespace {

using namespace guard;

// Each wrapper only forwards to the body of the same name in the shared header, so a change to the
// arithmetic belongs there and reaches this build through it. What this file adds is the build
// macro on every function.
TONEPACK_AVX2_BUILD int32_t SumOfSixthsAvx2(const int16_t* positiveOf, const int32_t* negativeOf,
                                            int32_t columns, int32_t step) {
  return SumOfSixthsBody(positiveOf, negativeOf, columns, step);
}
TONEPACK_AVX2_BUILD void TakeMaximaAvx2(const int16_t* from, int16_t* quantised, int32_t width,
                                        int32_t size, int16_t* positiveOf, int32_t* negativeOf,
                                        int32_t* magnitudeOf) {
  TakeMaximaBody(from, quantised, width, size, positiveOf, negativeOf, magnitudeOf);
}
// Works in place: the values handed in are overwritten with the rounded ones.
TONEPACK_AVX2_BUILD void RoundToStepsAvx2(int16_t* values, int32_t size, int32_t step) {
  RoundToStepsBody(values, size, step);
}
TONEPACK_AVX2_BUILD bool RowWrapsAvx2(const int32_t* row, int32_t columns, int32_t levels) {
  return RowWrapsBody(row, columns, levels);
}
TONEPACK_AVX2_BUILD int32_t PowerNeedAvx2(const int16_t* values, int32_t size) {
  return PowerNeedBody(values, size);
}
TONEPACK_AVX2_BUILD void DeliverAvx2(const int32_t* synthesised, int32_t size, int32_t levels,
                                     int16_t* decoded) {
  DeliverBody(synthesised, size, levels, decoded);
}
TONEPACK_AVX2_BUILD void AmplitudesAvx2(const int16_t* from, int32_t size, int32_t step,
                                        int32_t* to) {
  AmplitudesBody(from, size, step, to);
}

}  // namespace

// Filled by position, so the order must follow the members of GuardKernels. The seven signatures
// all differ, so an entry out of place would not compile. These functions may run only on a
// machine that has AVX2.
const GuardKernels kGuardKernelsAvx2 = {SumOfSixthsAvx2, TakeMaximaAvx2, RoundToStepsAvx2,
                                        RowWrapsAvx2,    PowerNeedAvx2,  DeliverAvx2,
                                        AmplitudesAvx2};

}  // namespace tonepack::internal
