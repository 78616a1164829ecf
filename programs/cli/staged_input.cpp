#include "cli/staged_input.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cli/console.h"
#include "platform/platform.h"
#include "tonepack/tonepack.h"

namespace tonepack::internal {

namespace {

constexpr size_t kCopyChunk = 1 << 16;
constexpr size_t kAcmHead = 14;  // what tonepack_acm_largest_file needs to see

// Writes all n bytes; false with errno set when the file takes no more.
bool WriteAll(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    const long put = platform::WriteDescriptor(fd, bytes, n);
    if (put < 0) return false;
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

}  // namespace

StagedInput::~StagedInput() {
  if (copy_ >= 0) platform::CloseDescriptor(copy_);
}

bool StagedInput::Stage(const char* name) {
  const bool standardInput = std::strcmp(name, "-") == 0;
  location_ = standardInput ? platform::StandardInputName() : name;
  // Standard input without a name to open it by is copied whatever it is.
  if (!location_.empty()) {
    platform::FileStatus info;
    if (!(standardInput ? platform::StatusOfDescriptor(platform::DescriptorOf(stdin), &info)
                        : platform::StatusOfPath(name, &info))) {
      return true;
    }
    if (info.kind != platform::FileKind::kStream) return true;
  }

  int source = platform::DescriptorOf(stdin);
  if (!standardInput) {
    // Blocks until a writer comes, as any reader of a FIFO does. A socket
    // that cannot be opened is left for the readers to report.
    source = platform::OpenDescriptor(name);
    if (source < 0) return true;
  }
  struct SourceCloser {
    int fd;
    bool own;
    ~SourceCloser() {
      if (own) platform::CloseDescriptor(fd);
    }
  } closer{source, !standardInput};

  const std::string pattern = platform::TemporaryDirectory() + "/tonepack-input-XXXXXX";
  int fd = -1;
  std::string copyLocation;
  if (!platform::CreateHiddenCopy(pattern, &fd, &copyLocation)) {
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
    const long got = platform::ReadDescriptor(source, buffer.get(), kCopyChunk);
    if (got == 0) break;
    if (got < 0) {
      PrintSystemError(name);
      return false;
    }
    for (long i = 0; i < got && copied + i < static_cast<int64_t>(kAcmHead); ++i) {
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
  location_ = copyLocation;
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
