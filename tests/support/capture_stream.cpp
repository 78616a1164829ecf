#include "tests/support/capture_stream.h"

namespace encoder_test {

CaptureStream::CaptureStream() {
  cookie_io_functions_t io{nullptr, &CaptureStream::Write, nullptr, nullptr};
  file_ = fopencookie(this, "wb", io);
  if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
}

CaptureStream::~CaptureStream() {
  if (file_ != nullptr) std::fclose(file_);
}

ssize_t CaptureStream::Write(void* cookie, const char* data, size_t size) {
  auto* self = static_cast<CaptureStream*>(cookie);
  self->bytes_.insert(self->bytes_.end(), data, data + size);
  self->writes_.push_back(size);
  return static_cast<ssize_t>(size);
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

uint32_t StreamField(const std::vector<unsigned char>& bytes, size_t offset, int width) {
  uint32_t value = 0;
  for (int b = 0; b < width; ++b) {
    const size_t i = offset + b;
    if (i / 8 < bytes.size() && ((bytes[i / 8] >> (i % 8)) & 1)) value |= uint32_t{1} << b;
  }
  return value;
}

}  // namespace encoder_test
