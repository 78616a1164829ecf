// tonepack's command line: one conversion's settings, read from the
// argument vector.
#pragma once

#include <cstdint>

#include "tonepack/tonepack.h"

namespace tonepack::internal {

struct ConverterSettings {
  tonepack_type inputType = TONEPACK_TYPE_AUTO;
  const char* inputPath = nullptr;  // refers into argv, not copied
  const char* outputPath = nullptr;
  int32_t levels = 7;
  // Held wider than the others: a length beyond 32 bits must fail as too
  // long for the coder, not wrap into a small one.
  int64_t filter_length = 11;  // 17 with -hq, unless -fd N or -fo N says
  int32_t subblocks = 16;
  char filterDesign = 'D';
  const char* filterFile = nullptr;
  double percents = 50.0;  // -1.0: no size limit
  // -hq: the encoder tuned for quality (double-precision analysis, rounding
  // quantiser, no wrapped sample, levels chosen per file unless given).
  bool highQuality = false;
  bool levelsGiven = false;  // -l was on the command line
  // Written to the ACM header only; nothing in the encoding depends on them.
  uint16_t channels = 2;
  uint16_t rate = 22050;
  // -j: threads for one file; every count gives the same bytes. 0 until
  // the command line is read, then the processors online (at most
  // kDefaultThreads) unless -j gives it.
  int threads = 0;
};

inline constexpr int kMaxThreads = 256;
// The ranges the ACM header holds.
inline constexpr int kMaxLevels = 15;
inline constexpr int kMaxSubblocks = 4095;
// More threads than this stop paying on one file.
inline constexpr int kDefaultThreads = 16;

// 1: convert with settings; 0: the arguments do not fit the grammar (nothing
// printed, the caller prints the usage text); -1: a value is out of range
// (its message has been printed to standard output).
int ParseCommandLine(int argc, char** argv, ConverterSettings* settings);

// Prints the usage text to standard output.
void PrintConverterUsage();
// Prints the --help text: every option with its default and range.
void PrintConverterHelp(const char* name);

}  // namespace tonepack::internal
