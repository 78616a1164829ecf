// The bytes the readers and the decoder read: a file's, through a C stream,
// or a caller's, through its functions. Buffered here, so that the decoder's
// byte at a time costs a comparison, and so that a caller's source needs no
// stream of the C library's (some have none over functions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace tonepack::internal {

class InputStream {
 public:
  // A caller's source: read gives up to n bytes at the source's position,
  // 0 at its end or -1 on failure; seek moves that position as fseek does,
  // setting *offset to where it now is, or fails with -1 (errno ESPIPE for
  // a source that cannot); close, called once as the stream goes, may be
  // null.
  struct Functions {
    ptrdiff_t (*read)(void* cookie, char* bytes, size_t n) = nullptr;
    int (*seek)(void* cookie, int64_t* offset, int whence) = nullptr;
    int (*close)(void* cookie) = nullptr;
  };

  // Takes the stream and closes it as it goes; none for no stream or
  // without memory.
  static std::unique_ptr<InputStream> OverFile(std::FILE* file);
  static std::unique_ptr<InputStream> OverFunctions(void* cookie, const Functions& functions);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // The next byte, or EOF at the end or after a failed read.
  int GetByte() { return next_ < end_ ? *next_++ : Refill(); }
  // Up to count items of size bytes, as fread reads them: fewer at the end
  // or on a failure, a last partial item's bytes taken too.
  size_t Read(void* to, size_t size, size_t count);
  // As fseek: 0, or -1 with errno set and the position as it was.
  int Seek(int64_t offset, int whence);
  // The position of the next byte, or -1 with errno set.
  int64_t Tell();
  // True once a read failed (not its end), as ferror says.
  bool Failed() const { return failed_; }
  // The file's descriptor, or -1 for a caller's source.
  int Descriptor() const;

 private:
  InputStream() = default;
  void TakeBuffer();
  int Refill();
  // Reads up to n bytes from the source at its position.
  ptrdiff_t Pull(unsigned char* to, size_t n);

  std::FILE* file_ = nullptr;
  void* cookie_ = nullptr;
  Functions functions_;
  struct Free {
    void operator()(unsigned char* p) const;
  };
  std::unique_ptr<unsigned char, Free> large_;
  unsigned char small_[4096];
  unsigned char* buffer_ = nullptr;  // large_ or small_
  size_t capacity_ = 0;
  unsigned char* next_ = nullptr;  // the buffer's unread bytes: next_ to end_
  unsigned char* end_ = nullptr;
  int64_t sourceAt_ = 0;  // the source's position, just past end_
  bool positionKnown_ = false;
  bool atEnd_ = false;  // the source gave nothing more: kept until a seek
  bool failed_ = false;
};

}  // namespace tonepack::internal
