#include "encoder/bit_writer.h"

#include <cstdlib>

namespace tonepack::internal {

bool BitWriter::Init() {
  // Two words of room past the hand-over mark, for Settle and Flush.
  capacity = kHandOver + 16;
  buffer.reset(static_cast<unsigned char*>(std::malloc(capacity)));
  limit = kHandOver;
  return buffer != nullptr;
}

void BitWriter::WriteOut(size_t n) {
  static const unsigned char kZeros[4096] = {};
  while (pendingZeros > 0) {
    const size_t z = pendingZeros < 4096 ? static_cast<size_t>(pendingZeros) : 4096;
    const size_t put = std::fwrite(kZeros, 1, z, output);
    (void)put;  // a failed write shows when the stream is closed
    bytesWritten += static_cast<int64_t>(z);
    pendingZeros -= static_cast<int64_t>(z);
  }
  const size_t put = std::fwrite(buffer.get(), 1, n, output);
  (void)put;
  bytesWritten += static_cast<int64_t>(n);
}

void BitWriter::HandOver() {
  if (output == nullptr) {
    // The stream stays whole: the buffer doubles.
    const size_t grown = 2 * capacity;
    void* more = std::realloc(buffer.get(), grown);
    if (more == nullptr) {
      // Nothing can be reported from a Put: the stream is lost, the buffer
      // reused, and Release tells.
      lost = true;
      used = 0;
      return;
    }
    // realloc has already disposed of the old block, so the pointer is dropped, not freed.
    buffer.release();
    buffer.reset(static_cast<unsigned char*>(more));
    capacity = grown;
    limit = grown - 16;
    return;
  }
  size_t last = used;
  const unsigned char* b = buffer.get();
  while (last > 0 && b[last - 1] == 0) --last;
  if (last > 0) WriteOut(last);
  // Of 100 bytes ending in 30 zeros, 70 are written and 30 wait here.
  pendingZeros += static_cast<int64_t>(used - last);
  used = 0;
}

// Leaves fewer than 8 bits held. It checks no limit; the 16 bytes past it take the overrun.
void BitWriter::Settle() {
  while (count >= 8) {
    buffer.get()[used++] = static_cast<unsigned char>(bits);
    bits >>= 8;
    count -= 8;
  }
}

void BitWriter::Flush() {
  if (!buffer) return;
  Settle();
  // The unused high bits of the last byte are zero; if the held bits are all zero, no byte is
  // stored.
  if (count > 0 && bits != 0) buffer.get()[used++] = static_cast<unsigned char>(bits);
  bits = 0;
  count = 0;
  if (output == nullptr || used == 0) return;
  const int64_t before = bytesWritten;
  HandOver();
  if (bytesWritten != before) std::fflush(output);
}

unsigned char* BitWriter::Release(size_t* size, uint32_t* tail, int* tailCount) {
  *size = 0;
  *tail = 0;
  *tailCount = 0;
  if (lost || !buffer) return nullptr;
  Settle();
  // The new buffer first: without one the writer could not go on.
  auto* fresh = static_cast<unsigned char*>(std::malloc(kHandOver + 16));
  if (fresh == nullptr) {
    lost = true;
    used = 0;
    return nullptr;
  }
  *size = used;
  *tail = static_cast<uint32_t>(bits);
  *tailCount = count;
  bits = 0;
  count = 0;
  used = 0;
  unsigned char* data = buffer.release();
  buffer.reset(fresh);
  capacity = kHandOver + 16;
  limit = kHandOver;
  return data;
}

}  // namespace tonepack::internal
