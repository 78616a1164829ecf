// The bit writer's buffer: fields gathered into words, full buffers written
// out with their trailing zero bytes held back, and the stream handed over.
#include "coding/bit_writer.h"

#include <cstdlib>
#include <cstring>

namespace tonepack::internal {

bool BitWriter::Init() { return Allocate(); }

bool BitWriter::Allocate() {
  // Two words of room past the hand-over mark, for Settle and Flush.
  auto* fresh = static_cast<unsigned char*>(std::malloc(kHandOver + 16));
  if (fresh == nullptr) return false;
  buffer.reset(fresh);
  capacity = kHandOver + 16;
  limit = kHandOver;
  return true;
}

void BitWriter::PutBits(const unsigned char* data, size_t size, int64_t from, int64_t count) {
  if (count >= 64) {
    // The bits up to the source's next byte boundary, then whole bytes.
    const int head = static_cast<int>((8 - (from & 7)) & 7);
    if (head > 0) {
      Put(static_cast<uint32_t>(data[from >> 3]) >> (from & 7), head);
      from += head;
      count -= head;
    }
    Settle();
    const size_t whole = static_cast<size_t>(count >> 3);
    PutBytes(data + (from >> 3), whole);
    from += static_cast<int64_t>(whole) * 8;
    count -= static_cast<int64_t>(whole) * 8;
  }
  while (count > 0) {
    const size_t at = static_cast<size_t>(from >> 3);
    uint64_t word = 0;
    const size_t n = size - at < 8 ? size - at : 8;
    for (size_t i = 0; i < n; ++i) word |= static_cast<uint64_t>(data[at + i]) << (8 * i);
    const int take = count < 32 ? static_cast<int>(count) : 32;
    Put(static_cast<uint32_t>(word >> (from & 7)), take);
    from += take;
    count -= take;
  }
}

void BitWriter::PutBytes(const unsigned char* bytes, size_t n) {
  totalBits += static_cast<int64_t>(n) * 8;
  const int c = count;
  // The bits held lie below each byte's; each byte's top c bits go on.
  uint32_t carry = static_cast<uint32_t>(bits);
  while (n > 0) {
    if (used >= limit) HandOver();
    const size_t take = n < limit - used ? n : limit - used;
    unsigned char* to = buffer.get() + used;
    if (c == 0) {
      std::memcpy(to, bytes, take);
    } else {
      size_t i = 0;
      if (std::endian::native == std::endian::little && take >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        uint64_t out = (word << c) | carry;
        std::memcpy(to, &out, 8);
        for (i = 8; i + 8 <= take; i += 8) {
          const uint64_t before = word;
          std::memcpy(&word, bytes + i, 8);
          out = (word << c) | (before >> (64 - c));
          std::memcpy(to + i, &out, 8);
        }
        carry = static_cast<uint32_t>(bytes[i - 1]) >> (8 - c);
      }
      for (; i < take; ++i) {
        const uint32_t b = bytes[i];
        to[i] = static_cast<unsigned char>(carry | (b << c));
        carry = b >> (8 - c);
      }
    }
    used += take;
    bytes += take;
    n -= take;
  }
  if (c > 0) bits = carry;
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
  pendingZeros += static_cast<int64_t>(used - last);
  used = 0;
}

void BitWriter::Settle() {
  while (count >= 8) {
    buffer.get()[used++] = static_cast<unsigned char>(bits);
    bits >>= 8;
    count -= 8;
  }
}

void BitWriter::Drain() {
  if (output == nullptr || !buffer) return;
  Settle();
  HandOver();
}

void BitWriter::Flush() {
  if (!buffer) return;
  Settle();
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
  unsigned char* data = buffer.release();
  const size_t held = used;
  if (!Allocate()) {
    buffer.reset(data);
    lost = true;
    used = 0;
    return nullptr;
  }
  *size = held;
  *tail = static_cast<uint32_t>(bits);
  *tailCount = count;
  bits = 0;
  count = 0;
  used = 0;
  return data;
}

}  // namespace tonepack::internal
