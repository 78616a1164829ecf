// Writes the ACM bit stream: fields go out least significant bit first,
// whole bytes leave as soon as they are complete, and zero bytes at the
// current end of the stream are held back until a byte with a one bit
// follows them, so the finished stream never ends in a zero byte.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tonepack::internal {

class BitWriter {
 public:
  // output is not owned; it must stay open while the writer is used.
  explicit BitWriter(std::FILE* output) : output(output) {}

  // Appends the low width bits of value (width 0 to 32); higher bits of
  // value are ignored.
  void Put(uint32_t value, int width) {
    totalBits += width;
    if (bitCount + width > 32) return PutSplit(value, width);
    bitBuffer |= (value & LowMask(width)) << bitCount;
    bitCount += width;
    if (bitCount < 8) return;
    // One nonzero byte with nothing held back: the common case, inline.
    if (bitCount < 16 && (bitBuffer & 0xFF) != 0 && pendingZeros == 0) {
      putc_unlocked(static_cast<int>(bitBuffer & 0xFF), output);
      ++bytesWritten;
      bitBuffer >>= 8;
      bitCount -= 8;
      return;
    }
    EmitBytes();
  }
  // Puts the fields that next(value, width) yields until it returns false,
  // exactly as one Put per field would. While no zero bytes are held back,
  // fields that complete at most one nonzero byte are put with the buffer in
  // registers: a byte stored into the stream's buffer could otherwise alias
  // the writer's fields and force them through memory.
  template <typename Next>
  void PutAll(Next&& next) {
    uint32_t value;
    int width;
    for (;;) {
      if (pendingZeros == 0) {
        uint32_t buffer = bitBuffer;
        int32_t count = bitCount;
        int64_t bits = 0;
        int64_t written = 0;
        std::FILE* const out = output;
        bool more;
        while ((more = next(value, width))) {
          if (count + width > 32) break;
          const uint32_t merged = buffer | ((value & LowMask(width)) << count);
          const int32_t total = count + width;
          if (total >= 8 && (total >= 16 || (merged & 0xFF) == 0)) break;
          bits += width;
          buffer = merged;
          count = total;
          if (count >= 8) {
            putc_unlocked(static_cast<int>(buffer & 0xFF), out);
            ++written;
            buffer >>= 8;
            count -= 8;
          }
        }
        bitBuffer = buffer;
        bitCount = count;
        totalBits += bits;
        bytesWritten += written;
        if (!more) return;
      } else if (!next(value, width)) {
        return;
      }
      Put(value, width);
    }
  }
  // Ends the stream: writes the last partial byte unless all its bits are
  // zero. Held-back zero bytes are never written. A second call writes
  // nothing.
  void Flush();

  std::FILE* output;
  uint32_t bitBuffer = 0;  // oldest bit at bit 0; bits at and above bitCount are 0
  int32_t bitCount = 0;    // 0 to 7 between calls
  // Counters of a whole stream, which may pass 2^31 on long inputs.
  int64_t totalBits = 0;
  int64_t bytesWritten = 0;   // bytes handed to output
  int64_t pendingZeros = 0;   // complete zero bytes held back

 private:
  // 2^n - 1 for n of 0 to 32; a shift by 32 would be undefined.
  static uint32_t LowMask(int n) { return n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1; }
  // A field that does not fit above the buffered bits: only widths above 24.
  void PutSplit(uint32_t value, int width);
  void EmitBytes();
  void WritePendingZeros();
};

}  // namespace tonepack::internal
