#include "cli/staged_input.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cli/console.h"
#include "tonepack/tonepack.h"

namespace tonepack::internal {

namespace {

constexpr size_t kCopyChunk = 1 << 16;
constexpr size_t kAcmHead = 14;  // what tonepack_acm_largest_file needs to see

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
int64_t CopyLimit(int64_t limit, const unsigned char (&head)[kAcmHead], int64_t got) {
  const int64_t acm = tonepack_acm_largest_file(head, got < static_cast<int64_t>(kAcmHead)
                                                          ? static_cast<size_t>(got)
                                                          : kAcmHead);
  return acm > limit ? acm : limit;
}

// A file for the copy that no name leads to, so that it is gone however the
// run ends; -1 with errno set when none can be made. Where the system cannot
// make a nameless file, one is made under a unique name and unlinked at
// once, with the signals held between, so that none can leave it behind.
int CreateCopy(const std::string& pattern) {
  const std::string dir = pattern.substr(0, pattern.rfind('/'));
  const int nameless = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (nameless >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return nameless;
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  std::string path = pattern;
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  const int failed = errno;
  if (fd >= 0) unlink(path.c_str());
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = failed;
  return fd;
}

}  // namespace

StagedInput::~StagedInput() {
  if (copy_ >= 0) close(copy_);
}

bool StagedInput::Stage(const char* name) {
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

  const char* tmp = std::getenv("TMPDIR");
  const std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/tonepack-input-XXXXXX";
  const int fd = CreateCopy(pattern);
  if (fd < 0) {
    PrintSystemError(pattern.c_str());
    return false;
  }
  copy_ = fd;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyChunk]);
  if (!buffer) {
    PrintNoMemory();
    return false;
  }
  unsigned char head[kAcmHead] = {};
  int64_t copied = 0;
  for (;;) {
    const ssize_t got = read(source, buffer.get(), kCopyChunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      PrintSystemError(name);
      return false;
    }
    for (ssize_t i = 0; i < got && copied + i < static_cast<int64_t>(kAcmHead); ++i) {
      head[copied + i] = static_cast<unsigned char>(buffer[i]);
    }
    copied += got;
    if (copied > CopyLimit(limit_, head, copied)) {
      PrintError("File too large", name);
      return false;
    }
    if (!WriteAll(fd, buffer.get(), static_cast<size_t>(got))) {
      PrintSystemError(pattern.c_str());
      return false;
    }
  }
  location_ = "/dev/fd/" + std::to_string(fd);
  return true;
}

bool StagedInput::Open(const char* name, Type type, DamageMode damage, MessageCallback messages,
                       void* user, Reader& reader) {
  if (Stage(name) &&
      reader.OpenPathNamed(Location(), name, type, messages, user) == Status::kOk &&
      reader.SetDamage(damage) == Status::kOk) {
    return true;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "Cannot open input file.\n");
  return false;
}

}  // namespace tonepack::internal
