// Writes the ACM bit stream: fields go out least significant bit first,
// gathered in a 64-bit accumulator and stored into a buffer a whole 32-bit
// word at a time. A full buffer goes to the output in one write, except the
// zero bytes at its end: those are held back until a byte with a one bit
// follows them, so the finished stream never ends in a zero byte.
//
// Without an output the writer keeps the whole stream in memory, for the
// caller to take.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tonepack::internal {

class BitWriter {
 public:
  // output is not owned; it must stay open while the writer is used. None:
  // the stream stays in memory.
  explicit BitWriter(std::FILE* output) : output(output) {}
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;

  // Makes the buffer; false when it cannot be had.
  bool Init();

  // Appends the low width bits of value (width 0 to 32); higher bits of
  // value are ignored.
  void Put(uint32_t value, int width) {
    totalBits += width;
    bits |= static_cast<uint64_t>(value & LowMask(width)) << count;
    count += width;
    if (count >= 32) StoreWord();
  }
  // Puts the fields that next(value, width) yields until it returns false,
  // exactly as one Put per field would, with the accumulator in registers.
  template <typename Next>
  void PutAll(Next&& next) {
    uint64_t acc = bits;
    int n = count;
    int64_t widths = 0;
    unsigned char* to = buffer.get() + used;
    unsigned char* end = buffer.get() + limit;
    uint32_t value;
    int width;
    while (next(value, width)) {
      widths += width;
      acc |= static_cast<uint64_t>(value & LowMask(width)) << n;
      n += width;
      if (n >= 32) {
        Store32(to, static_cast<uint32_t>(acc));
        to += 4;
        acc >>= 32;
        n -= 32;
        if (to >= end) {
          used = static_cast<size_t>(to - buffer.get());
          HandOver();
          to = buffer.get() + used;
          end = buffer.get() + limit;
        }
      }
    }
    used = static_cast<size_t>(to - buffer.get());
    bits = acc;
    count = n;
    totalBits += widths;
  }
  // Appends bits [from, from + count) of the stream in data (size bytes),
  // as the Puts that wrote them would: another writer's stream, or a part
  // of one. A long stream goes a word at a time from the source's first
  // byte boundary on.
  void PutBits(const unsigned char* data, size_t size, int64_t from, int64_t count);
  // Writes out the complete bytes held so far, but the zero bytes at their
  // end, as a full buffer would be; nothing without an output.
  void Drain();
  // Ends the stream: the complete bytes, then the last partial byte unless
  // all its bits are zero; held-back zero bytes are never written. A second
  // call writes nothing.
  void Flush();

  // Without an output: hands over the stream so far, its complete bytes
  // (zero bytes included) in a buffer to free with std::free, and the bits of
  // its partial byte, and starts again empty. None when memory ran out on
  // the way (the stream is lost) or for an empty stream.
  unsigned char* Release(size_t* size, uint32_t* tail, int* tailCount);
  // Memory ran out for a stream kept in memory.
  bool Lost() const { return lost; }

  // Counters of a whole stream, which may pass 2^31 on long inputs.
  int64_t totalBits = 0;
  int64_t bytesWritten = 0;  // bytes handed to output
  int64_t pendingZeros = 0;  // complete zero bytes held back

 private:
  // A full buffer; it holds at least two words more than this.
  static constexpr size_t kHandOver = size_t{1} << 16;

  // 2^n - 1 for n of 0 to 32.
  static uint64_t LowMask(int n) { return (uint64_t{1} << n) - 1; }
  static void Store32(unsigned char* to, uint32_t word) {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    std::memcpy(to, &word, 4);
  }
  void StoreWord() {
    Store32(buffer.get() + used, static_cast<uint32_t>(bits));
    used += 4;
    bits >>= 32;
    count -= 32;
    if (used >= limit) HandOver();
  }
  // The buffer is full: written out, or grown without an output.
  void HandOver();
  // Appends n whole bytes after the bits held, which Settle has left at
  // fewer than 8.
  void PutBytes(const unsigned char* bytes, size_t n);
  // A buffer of the starting size in place of the one held; false when it
  // cannot be had.
  bool Allocate();
  // The complete bytes of the accumulator into the buffer.
  void Settle();
  void WriteOut(size_t count);

  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::FILE* output;
  std::unique_ptr<unsigned char, Free> buffer;
  size_t capacity = 0;
  size_t limit = 0;  // a hand-over once used reaches it
  size_t used = 0;
  uint64_t bits = 0;  // oldest bit at bit 0; bits at and above count are 0
  int count = 0;      // 0 to 31 between calls
  bool lost = false;
};

}  // namespace tonepack::internal
