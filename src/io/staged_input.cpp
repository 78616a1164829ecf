#include "io/staged_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "format/acm_format.h"
#include "io/sound_file.h"
#include "io/temporary_file.h"

namespace tonepack::internal {

namespace {

constexpr size_t kCopyChunk = 1 << 16;

// Writes all n bytes; false with errno set when the file takes no more.
bool WriteAll(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, bytes, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The most bytes worth copying of an input that begins with head (got bytes
// of it so far): limit, or more for an ACM header that allows a longer
// stream. A file that begins like ACM data may still be read as raw data.
int64_t CopyLimit(int64_t limit, const unsigned char (&head)[kAcmHeaderSize], int64_t got) {
  if (got < kAcmHeaderSize) return limit;
  const AcmHeader header = AcmReadHeader(head);
  if (header.magic != kAcmMagic) return limit;
  const int64_t acm = AcmLargestFileBytes(header);
  return acm > limit ? acm : limit;
}

}  // namespace

StagedInput::~StagedInput() {
  if (copy_ >= 0) close(copy_);
}

bool StagedInput::Stage(const char* name) {
  name_ = name;
  const bool standardInput = std::strcmp(name, "-") == 0;
  location_ = standardInput ? "/dev/stdin" : name;
  struct stat info;
  if ((standardInput ? fstat(0, &info) : stat(name, &info)) != 0) return true;
  if (!S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode)) return true;

  int source = 0;
  if (!standardInput) {
    // Blocks until a writer comes, as any reader of a FIFO does. A socket
    // that cannot be opened is left for the readers to report.
    source = open(name, O_RDONLY);
    if (source < 0) return true;
  }
  struct SourceCloser {
    int fd;
    ~SourceCloser() {
      if (fd > 0) close(fd);
    }
  } closer{source};

  TemporaryFile temp;
  const int fd = temp.Create(TemporaryDirectory() + "/tonepack-input-XXXXXX");
  if (fd < 0) {
    ReportSystemError(temp.path().c_str());
    return false;
  }
  // Unlinked at once: the copy is gone however the run ends.
  temp.Remove();
  copy_ = fd;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyChunk]);
  if (!buffer) {
    ReportNoMemory();
    return false;
  }
  unsigned char head[kAcmHeaderSize] = {};
  int64_t copied = 0;
  for (;;) {
    const ssize_t got = read(source, buffer.get(), kCopyChunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ReportSystemError(name);
      return false;
    }
    for (ssize_t i = 0; i < got && copied + i < kAcmHeaderSize; ++i) {
      head[copied + i] = static_cast<unsigned char>(buffer[i]);
    }
    copied += got;
    if (copied > CopyLimit(limit_, head, copied)) {
      ReportFailure(Failure::Content, "File too large", name);
      return false;
    }
    if (!WriteAll(fd, buffer.get(), static_cast<size_t>(got))) {
      ReportSystemError(temp.path().c_str());
      return false;
    }
  }
  location_ = "/dev/fd/" + std::to_string(fd);
  return true;
}

}  // namespace tonepack::internal
