// toneunpack's command line: the input, the WAV file to write, and what its
// header should say.
#pragma once

#include <cstdint>

#include "tonepack/tonepack.h"

namespace tonepack::internal {

struct UnpackerSettings {
  tonepack_type inputType = TONEPACK_TYPE_AUTO;
  const char* inputPath = nullptr;  // refers into argv, not copied
  const char* outputPath = nullptr;
  int64_t channels = 0;  // 0: the input's own
  int64_t rate = 0;      // 0: the input's own
  // -k: a damaged ACM file is written with silence from the damage on, and
  // a warning, instead of failing.
  bool keepDamaged = false;
};

// 1: decode with settings; 0: the arguments do not fit the grammar (nothing
// printed, the caller prints the usage text); -1: a value is out of range
// (its message has been printed to standard output).
int ParseUnpackerCommandLine(int argc, char** argv, UnpackerSettings* settings);

// Prints the usage text to standard output.
void PrintUnpackerUsage();
// Prints the --help text: every option with its default and range.
void PrintUnpackerHelp(const char* name);

// The most channels a WAV header's 16-bit block alignment holds at 2 bytes
// a channel, and the message for a count beyond them.
constexpr long long kMaxWavChannels = 32767;
void PrintChannelsRange();

}  // namespace tonepack::internal
