// CheckNotSameFile: the input's file and the output's compared by what
// tells files apart (device and inode), so that any link to the input is
// found.
#include "cli/same_file.h"

#include <cstdio>

#include "platform/platform.h"

namespace tonepack::internal {

bool CheckNotSameFile(const char* inputLocation, const char* outputPath) {
  platform::FileStatus input, output;
  if (!platform::StatusOfPath(inputLocation, &input) ||
      !platform::StatusOfPath(outputPath, &output) || !platform::SameFile(input, output)) {
    return true;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "Error: Input and output are the same file: '%s'\nCannot open output file.\n",
               outputPath);
  return false;
}

}  // namespace tonepack::internal
