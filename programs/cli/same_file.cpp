// CheckNotSameFile: the input's file and the output's compared by device
// and inode, so that any link to the input is found.
#include "cli/same_file.h"

#include <sys/stat.h>

#include <cstdio>

namespace tonepack::internal {

bool CheckNotSameFile(const char* inputLocation, const char* outputPath) {
  struct stat input, output;
  if (stat(inputLocation, &input) != 0 || stat(outputPath, &output) != 0 ||
      input.st_dev != output.st_dev || input.st_ino != output.st_ino) {
    return true;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "Error: Input and output are the same file: '%s'\nCannot open output file.\n",
               outputPath);
  return false;
}

}  // namespace tonepack::internal
