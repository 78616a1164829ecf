/*
 * Gives tests a stdio stream whose output can be read back, and spells fields and bytes as bit
 * strings in the same order, so the two compare directly. On Windows both stream classes write a
 * scratch file that Contents reads; elsewhere CaptureStream receives its bytes through a write
 * callback and MemoryStream through a buffer the C library grows.
 */
#include "tests/support/capture_stream.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace encoder_test {

#ifdef _WIN32

namespace {

// Everything in a file open for reading and writing, its position kept.
std::vector<unsigned char> Contents(std::FILE* f) {
  std::vector<unsigned char> bytes;
  // Puts pending output in the file and allows the switch from writing to reading; the seek at the
  // end restores the position and lets writing resume.
  std::fflush(f);
  const long at = std::ftell(f);
  std::rewind(f);
  unsigned char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  std::fseek(f, at, SEEK_SET);
  return bytes;
}

// A file of this run's own, removed as it closes (tmpfile's names, in the
// drive's root, meet those of other test programs running at once).
std::FILE* Scratch() {
  static std::mt19937_64 draw(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("tonepack-scratch-" + std::to_string(draw()));
    // The x makes opening fail if the name is taken, so a clash draws another name; D deletes the
    // file on closing.
    if (std::FILE* f = _wfopen(path.wstring().c_str(), L"wxb+D")) return f;
  }
  std::abort();
}

}  // namespace

CaptureStream::CaptureStream() : file_(Scratch()) {
  if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
}

const std::vector<unsigned char>& CaptureStream::bytes() const {
  bytes_ = Contents(file_);
  return bytes_;
}

MemoryStream::MemoryStream() : file_(Scratch()) {}

std::vector<unsigned char> MemoryStream::Take() {
  // Read before closing, since closing deletes the scratch file.
  std::vector<unsigned char> bytes = Contents(file_);
  std::fclose(file_);
  file_ = nullptr;
  return bytes;
}

#else

CaptureStream::CaptureStream() {
  cookie_io_functions_t io{nullptr, &CaptureStream::Write, nullptr, nullptr};
  file_ = fopencookie(this, "wb", io);
  if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
}

const std::vector<unsigned char>& CaptureStream::bytes() const { return bytes_; }

ptrdiff_t CaptureStream::Write(void* cookie, const char* data, size_t size) {
  auto* self = static_cast<CaptureStream*>(cookie);
  self->bytes_.insert(self->bytes_.end(), data, data + size);
  self->writes_.push_back(size);
  // Claims the whole piece as taken; a smaller count would mark the stream as failed.
  return static_cast<ptrdiff_t>(size);
}

MemoryStream::MemoryStream() : file_(open_memstream(&buffer_, &size_)) {}

std::vector<unsigned char> MemoryStream::Take() {
  // Closing flushes the stream and settles buffer_ and size_, so the copy must come after it.
  std::fclose(file_);
  file_ = nullptr;
  std::vector<unsigned char> bytes(buffer_, buffer_ + size_);
  std::free(buffer_);
  buffer_ = nullptr;
  return bytes;
}

#endif

CaptureStream::~CaptureStream() {
  if (file_ != nullptr) std::fclose(file_);
}

MemoryStream::~MemoryStream() {
  if (file_ != nullptr) std::fclose(file_);
  std::free(buffer_);
}

std::string FieldBits(const Fields& fields) {
  std::string bits;
  for (const auto& [value, width] : fields) {
    for (int b = 0; b < width; ++b) bits += ((value >> b) & 1) ? '1' : '0';
  }
  return bits;
}

std::string StreamBits(const std::vector<unsigned char>& bytes, size_t count) {
  std::string bits;
  for (size_t i = 0; i < count; ++i) {
    const bool one = i / 8 < bytes.size() && ((bytes[i / 8] >> (i % 8)) & 1);
    bits += one ? '1' : '0';
  }
  return bits;
}

// Width may be at most 32, the size of the result. Fields may cross bytes: in C0 01 (hex), offset
// 6 and width 3 take two bits from the first byte and one from the second, giving 7.
uint32_t StreamField(const std::vector<unsigned char>& bytes, size_t offset, int width) {
  uint32_t value = 0;
  for (int b = 0; b < width; ++b) {
    const size_t i = offset + b;
    if (i / 8 < bytes.size() && ((bytes[i / 8] >> (i % 8)) & 1)) value |= uint32_t{1} << b;
  }
  return value;
}

}  // namespace encoder_test
