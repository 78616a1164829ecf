// The portable builds of the guarded packer's kernels, and the choice of
// the build that runs.
#include "coding/guard_kernels.h"

#include "coding/guard_kernels_body.h"

namespace tonepack::internal {

namespace {

using namespace guard;

// The body is always inlined, so this wrapper holds its own baseline build of the loop and gives
// the table an address.
int32_t SumOfSixthsPortable(const int16_t* positiveOf, const int32_t* negativeOf, int32_t columns,
                            int32_t step) {
  return SumOfSixthsBody(positiveOf, negativeOf, columns, step);
}
void TakeMaximaPortable(const int16_t* from, int16_t* quantised, int32_t width, int32_t size,
                        int16_t* positiveOf, int32_t* negativeOf, int32_t* magnitudeOf) {
  TakeMaximaBody(from, quantised, width, size, positiveOf, negativeOf, magnitudeOf);
}
// Works in place. At step 10, 32767 rounds to 3277 but is held at 3276, so that 3276 x 10 still
// fits 16 bits.
void RoundToStepsPortable(int16_t* values, int32_t size, int32_t step) {
  RoundToStepsBody(values, size, step);
}
// Fills zeroBefore and error too, which the AVX2 build leaves untouched for its vector columns;
// callers must not read them.
uint64_t MeasureStepPortable(const int16_t* values, int32_t width, int32_t rows, int32_t step,
                         const StepColumns& columns) {
  return MeasureStepBody(values, width, rows, step, columns);
}
// Needs measureStep's statistics for the same rows: 1, 0, 0, 0 gives z = 3, d = 2, so 2 + 3 = 5
// bits plus the mode.
int64_t ColumnBitsPortable(const StepColumns& columns, int32_t width, int32_t rows,
                         int32_t* bitsOf) {
  return ColumnBitsBody(columns, width, rows, bitsOf);
}
bool RowWrapsPortable(const int32_t* row, int32_t columns, int32_t levels) {
  return RowWrapsBody(row, columns, levels);
}
int32_t PowerNeedPortable(const int16_t* values, int32_t size) {
  return PowerNeedBody(values, size);
}
void DeliverPortable(const int32_t* synthesised, int32_t size, int32_t levels, int16_t* decoded) {
  DeliverBody(synthesised, size, levels, decoded);
}
void AmplitudesPortable(const int16_t* from, int32_t size, int32_t step, int32_t* to) {
  AmplitudesBody(from, size, step, to);
}

// Entries follow the field order of GuardKernels.
constexpr GuardKernels kPortable = {SumOfSixthsPortable, TakeMaximaPortable, RoundToStepsPortable,
                                    MeasureStepPortable, ColumnBitsPortable, RowWrapsPortable,    PowerNeedPortable,  DeliverPortable,
                                    AmplitudesPortable};

}  // namespace

// The CPU is not checked here: kAvx2 must only be passed where AVX2 runs.
const GuardKernels& GuardKernelsFor(Isa isa) {
  return isa == Isa::kAvx2 ? kGuardKernelsAvx2 : kPortable;
}

}  // namespace tonepack::internal
