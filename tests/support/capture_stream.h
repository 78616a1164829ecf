// An in-memory output stream for the coding, rate and encoder tests: keeps
// every byte that reaches it and the size of every write call, so that tests
// see exactly what a file would receive and in which pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace encoder_test {

class CaptureStream {
 public:
  CaptureStream();
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  std::FILE* file() const { return file_; }
  const std::vector<unsigned char>& bytes() const;
  // Whether writes() is known: where the C library has no streams over
  // functions (Windows) the capture is a file, whose write calls are not
  // seen.
  static constexpr bool kCountsWrites =
#ifdef _WIN32
      false;
#else
      true;
#endif
  // Sizes of the write calls, in order (the stream is unbuffered, so each
  // fwrite arrives as one call).
  const std::vector<size_t>& writes() const { return writes_; }

 private:
  static ptrdiff_t Write(void* cookie, const char* data, size_t size);
  std::FILE* file_;
  mutable std::vector<unsigned char> bytes_;
  std::vector<size_t> writes_;
};

// A buffered stream in memory, for writing many small pieces quickly.
class MemoryStream {
 public:
  MemoryStream();
  ~MemoryStream();
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  std::FILE* file() const { return file_; }
  // Closes the stream and gives what was written to it.
  std::vector<unsigned char> Take();

 private:
  std::FILE* file_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

using Fields = std::vector<std::pair<uint32_t, int>>;  // value, width

// The stream bits of fields as '0'/'1', first bit first, each field least
// significant bit first.
std::string FieldBits(const Fields& fields);
// The first count stream bits of bytes as '0'/'1', zeros past the end.
std::string StreamBits(const std::vector<unsigned char>& bytes, size_t count);
// The width-bit field at stream bit offset, zeros past the end.
uint32_t StreamField(const std::vector<unsigned char>& bytes, size_t offset, int width);

}  // namespace encoder_test
