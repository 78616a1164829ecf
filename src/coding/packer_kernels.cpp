// The portable builds of the plain packer's kernels, and the choice of the
// build that runs.
#include "coding/packer_kernels.h"

#include "coding/packer_kernels_body.h"

namespace tonepack::internal {

namespace {

using namespace packing;

// The shared body is forced inline, so it is compiled here with this file's own instruction set,
// and the wrapper only gives the table an address to hold. The body's restrict pointers require
// that the input, the copy and the maxima don't overlap, and width must be above 0 or its row loop
// never advances.
void TakeMaximaPortable(const int16_t* from, int16_t* to, int32_t width, int32_t size,
                        int16_t* positiveOf, int32_t* magnitudeOf) {
  TakeMaximaBody(from, to, width, size, positiveOf, magnitudeOf);
}
int32_t DividePortable(int16_t* values, int32_t size, int32_t step) {
  return DivideBody(values, size, step);
}
int32_t PowerNeedPortable(const int16_t* values, int32_t size) {
  return PowerNeedBody(values, size);
}
int64_t SumOfSixthsPortable(const int32_t* magnitudeOf, const int16_t* positiveOf, int32_t columns,
                            int32_t step) {
  return SumOfSixthsBody(magnitudeOf, positiveOf, columns, step);
}
void GatherRowsPortable(const int16_t* block, int32_t rows, int32_t width, int32_t* m, int32_t* p,
                        int32_t* u, int32_t* z, int32_t* d, int32_t* paired) {
  GatherRowsBody(block, rows, width, m, p, u, z, d, paired);
}

// Filled by position, so the order must follow the members of PackerKernels; the five signatures
// differ, so a swapped pair does not compile.
constexpr PackerKernels kPortable = {TakeMaximaPortable, DividePortable, PowerNeedPortable,
                                     SumOfSixthsPortable, GatherRowsPortable};

}  // namespace

// Every value but kAvx2 gets the portable table.
const PackerKernels& PackerKernelsFor(Isa isa) {
  return isa == Isa::kAvx2 ? kPackerKernelsAvx2 : kPortable;
}

}  // namespace tonepack::internal
