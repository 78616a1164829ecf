// The AVX2 builds of the plain packer's kernels.
#include "coding/packer_kernels.h"
#include "coding/packer_kernels_body.h"

namespace tonepack::internal {

namespace {

using namespace packing;

TONEPACK_AVX2_BUILD void TakeMaximaAvx2(const int16_t* from, int16_t* to, int32_t width,
                                        int32_t size, int16_t* positiveOf, int32_t* magnitudeOf) {
  TakeMaximaBody(from, to, width, size, positiveOf, magnitudeOf);
}
// Overwrites values with the quotients. With step 2, the values 7 and -7 become 3 and -3, needing
// 4 and 3, so the result is 4.
TONEPACK_AVX2_BUILD int32_t DivideAvx2(int16_t* values, int32_t size, int32_t step) {
  return DivideBody(values, size, step);
}
TONEPACK_AVX2_BUILD int32_t PowerNeedAvx2(const int16_t* values, int32_t size) {
  return PowerNeedBody(values, size);
}
TONEPACK_AVX2_BUILD int64_t SumOfSixthsAvx2(const int32_t* magnitudeOf, const int16_t* positiveOf,
                                            int32_t columns, int32_t step) {
  return SumOfSixthsBody(magnitudeOf, positiveOf, columns, step);
}
// Reads one row past rows, which must be zeros. A column of three zeros then counts two pairs in
// d: the first two zeros, and the last with the guard row.
TONEPACK_AVX2_BUILD void GatherRowsAvx2(const int16_t* block, int32_t rows, int32_t width,
                                        int32_t* m, int32_t* p, int32_t* u, int32_t* z,
                                        int32_t* d, int32_t* paired) {
  GatherRowsBody(block, rows, width, m, p, u, z, d, paired);
}

}  // namespace

// The extern declaration in the header gives this const external linkage; without it the table
// would be local to this file and PackerKernelsFor could not link to it.
const PackerKernels kPackerKernelsAvx2 = {TakeMaximaAvx2, DivideAvx2, PowerNeedAvx2,
                                          SumOfSixthsAvx2, GatherRowsAvx2};

}  // namespace tonepack::internal
