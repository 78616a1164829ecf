// The kernel of the comparison of two sound files: the largest magnitudes
// and the largest difference of a chunk of sample pairs, and the sum of
// their squared differences.
#pragma once

#include <cstdint>

#include "kernels/isa.h"

namespace tonepack::internal {

// Raises the three maxima where a sample pair of the n pairs exceeds them and
// returns the sum of the squared differences (0.0 when n is 0 or less).
double AccumulateChunk(const int16_t* first, const int16_t* second, int n,
                       int32_t* maxFirst, int32_t* maxSecond, int32_t* maxError);

// AccumulateChunk's build for isa.
using AccumulateKernel = double (*)(const int16_t* first, const int16_t* second, int n,
                                    int32_t* maxFirst, int32_t* maxSecond, int32_t* maxError);
AccumulateKernel AccumulateChunkFor(Isa isa);
// The AVX2 build, in a file of its own.
extern const AccumulateKernel kAccumulateAvx2;

}  // namespace tonepack::internal
