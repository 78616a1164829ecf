/*
 * Opens a conversion's output and carries its first write error in writeErrno until Close, which
 * reports it once the stream is closed.
 */
#include "sound/output_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "sound/sound_file.h"

namespace {

bool SameFile(const char* a, const char* b) {
  struct stat sa, sb;
  // Device and inode together identify a file; an output that does not exist yet fails stat and
  // counts as different.
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

bool OutputFile::Open(const char* outputPath, const char* inputPath) {
  path = outputPath;
  if (SameFile(inputPath, outputPath)) {
    ReportError("Input and output are the same file", outputPath);
    std::fprintf(stderr, "Cannot open output file.\n");
    return false;
  }
  file.reset(std::fopen(outputPath, "wb"));
  if (!file) {
    ReportSystemError(outputPath);
    std::fprintf(stderr, "Cannot open output file.\n");
    return false;
  }
  return true;
}

void OutputFile::CheckWrites() {
  if (writeErrno == 0 && file && std::ferror(file.get())) writeErrno = errno != 0 ? errno : EIO;
}

bool OutputFile::Close() {
  if (!file) return writeErrno == 0;
  CheckWrites();
  // Cleared so that a failure setting no errno is recorded as EIO, not as an older code.
  errno = 0;
  if (std::fflush(file.get()) != 0) CheckWrites();
  errno = 0;
  // release() gives up ownership first, so Closer cannot close the stream twice.
  if (std::fclose(file.release()) != 0 && writeErrno == 0) writeErrno = errno != 0 ? errno : EIO;
  if (writeErrno == 0) return true;
  errno = writeErrno;
  std::fflush(stdout);
  ReportSystemError(path);
  std::fprintf(stderr, "Cannot write output file.\n");
  return false;
}
