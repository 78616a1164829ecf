// The comparator: reads two sound files side by side and measures how far
// they differ.
#pragma once

#include <cstdint>

#include "io/sound_file.h"
#include "kernels/isa.h"

namespace tonepack::internal {

// Prints the usage text to standard output.
void PrintComparatorUsage();
// Prints the --help text, naming the program name (compare, or the name it
// was installed by).
void PrintComparatorHelp(const char* name);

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

// Reads both files to their ends in step, in chunks of 4096 samples (zeros
// standing in for the shorter one), sets the maxima and returns the mean
// square error over the longer length; 0 when both are empty.
double CompareSoundFiles(SoundFile& first, SoundFile& second, int32_t* maxFirst,
                         int32_t* maxSecond, int32_t* maxError);

// The whole program: banner, command line, comparison, results.
// Returns the exit status: 0 after the results, 1 when a file cannot be
// opened, 2 after the usage text.
int RunComparator(int argc, char** argv);

}  // namespace tonepack::internal
