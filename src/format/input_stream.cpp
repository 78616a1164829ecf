#include "format/input_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace tonepack::internal {

namespace {

// Large reads turn the readers' small chunks into few system calls.
constexpr size_t kBuffer = size_t{1} << 17;

}  // namespace

void InputStream::Free::operator()(unsigned char* p) const { platform::FreeAligned(p); }

void InputStream::TakeBuffer() {
  // Short of memory, the small buffer inside serves.
  large_.reset(static_cast<unsigned char*>(platform::AllocateAligned(4096, kBuffer)));
  buffer_ = large_ ? large_.get() : small_;
  capacity_ = large_ ? kBuffer : sizeof small_;
  next_ = end_ = buffer_;
}

std::unique_ptr<InputStream> InputStream::OverFile(std::FILE* file) {
  if (file == nullptr) return nullptr;
  std::unique_ptr<InputStream> s(new (std::nothrow) InputStream);
  if (!s) {
    std::fclose(file);
    return nullptr;
  }
  s->file_ = file;
  s->TakeBuffer();
  // The stream's own buffer would copy every byte twice.
  std::setvbuf(file, nullptr, _IONBF, 0);
  s->sourceAt_ = platform::Tell(file);
  s->positionKnown_ = s->sourceAt_ >= 0;
  return s;
}

std::unique_ptr<InputStream> InputStream::OverFunctions(void* cookie, const Functions& functions) {
  std::unique_ptr<InputStream> s(new (std::nothrow) InputStream);
  if (!s) {
    if (functions.close != nullptr) functions.close(cookie);
    return nullptr;
  }
  s->cookie_ = cookie;
  s->functions_ = functions;
  s->TakeBuffer();
  s->positionKnown_ = true;  // a source starts at its beginning
  return s;
}

InputStream::~InputStream() {
  if (file_ != nullptr) {
    std::fclose(file_);
  } else if (functions_.close != nullptr) {
    functions_.close(cookie_);
  }
}

ptrdiff_t InputStream::Pull(unsigned char* to, size_t n) {
  ptrdiff_t got;
  if (file_ != nullptr) {
    got = static_cast<ptrdiff_t>(std::fread(to, 1, n, file_));
    if (std::ferror(file_) != 0) {
      // Not kept: a later read tries the file again, as a stream's would.
      std::clearerr(file_);
      failed_ = true;
      if (got == 0) return -1;
    }
  } else {
    got = functions_.read != nullptr ? functions_.read(cookie_, reinterpret_cast<char*>(to), n) : 0;
    if (got < 0) {
      failed_ = true;
      return -1;
    }
  }
  sourceAt_ += got;
  if (got == 0) atEnd_ = true;
  return got;
}

int InputStream::Refill() {
  // At the end the stream stays there until it is moved, as a C stream does.
  if (atEnd_) return EOF;
  const ptrdiff_t got = Pull(buffer_, capacity_);
  if (got <= 0) return EOF;
  next_ = buffer_;
  end_ = next_ + got;
  return *next_++;
}

size_t InputStream::Read(void* to, size_t size, size_t count) {
  if (size == 0 || count == 0) return 0;
  auto* out = static_cast<unsigned char*>(to);
  const size_t want = size * count;
  size_t done = 0;
  while (done < want) {
    if (next_ < end_) {
      const size_t n = std::min(want - done, static_cast<size_t>(end_ - next_));
      std::memcpy(out + done, next_, n);
      next_ += n;
      done += n;
      continue;
    }
    if (atEnd_) break;
    // What no buffer would hold goes straight where it is wanted.
    if (want - done >= capacity_) {
      const ptrdiff_t got = Pull(out + done, want - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
      continue;
    }
    const ptrdiff_t got = Pull(buffer_, capacity_);
    if (got <= 0) break;
    next_ = buffer_;
    end_ = next_ + got;
  }
  return done / size;
}

int InputStream::Seek(int64_t offset, int whence) {
  const int64_t held = end_ - next_;
  if (positionKnown_ && whence != SEEK_END) {
    const int64_t at = sourceAt_ - held;
    const int64_t target = whence == SEEK_SET ? offset : at + offset;
    const int64_t bufferStart = sourceAt_ - (end_ - buffer_);
    // Within the bytes already read: no call to the source.
    if (target >= bufferStart && target <= sourceAt_ && end_ != buffer_) {
      next_ = buffer_ + (target - bufferStart);
      atEnd_ = false;
      return 0;
    }
    offset = target;
    whence = SEEK_SET;
  } else if (whence == SEEK_CUR) {
    offset -= held;  // the source stands past what is held
  }
  if (file_ != nullptr) {
    if (platform::Seek(file_, offset, whence) != 0) return -1;
    sourceAt_ = platform::Tell(file_);
    positionKnown_ = sourceAt_ >= 0;
  } else {
    if (functions_.seek == nullptr) {
      errno = ESPIPE;
      return -1;
    }
    int64_t to = offset;
    if (functions_.seek(cookie_, &to, whence) != 0) return -1;
    sourceAt_ = to;
    positionKnown_ = true;
  }
  next_ = end_ = buffer_;
  atEnd_ = false;
  return 0;
}

int64_t InputStream::Tell() {
  // Unknown only for a file that could tell no position (a pipe).
  if (!positionKnown_) {
    errno = ESPIPE;
    return -1;
  }
  return sourceAt_ - (end_ - next_);
}

int InputStream::Descriptor() const {
  return file_ != nullptr ? platform::DescriptorOf(file_) : -1;
}

}  // namespace tonepack::internal
