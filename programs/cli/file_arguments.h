// The head that the converters' command lines share: an optional input type
// switch, the input and the output.
#pragma once

#include "tonepack/tonepack.h"

namespace tonepack::internal {

// The type switches of the command lines ("-8", "-16", "-wav", "-acm",
// letter case ignored); false for any other word.
bool ParseSoundFileType(const char* word, tonepack_type* type);

// The head of the converters' command lines: an optional type switch, the
// input path (taken whatever it begins with after a switch), the output
// path. Returns the index of the first argument after them, or 0 when the
// arguments do not fit. The paths refer into argv.
int ParseFileArguments(int argc, char** argv, tonepack_type* type, const char** inputPath,
                       const char** outputPath);
// The converters' usage lines for that optional type switch.
void PrintSoundTypeUsage();
// The converters' --help lines for that switch and for the name "-",
// followed by a blank line.
void PrintSoundTypeHelp();

}  // namespace tonepack::internal
