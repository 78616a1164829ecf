#include "encoder/bit_writer.h"

#include <bit>

namespace tonepack::internal {

void BitWriter::PutSplit(uint32_t value, int width) {
  // bitCount is 1 to 7 here, so k is 25 to 31 and both shifts stay below 32.
  const int k = 32 - bitCount;
  bitBuffer |= (value & LowMask(k)) << bitCount;
  bitCount = 32;
  EmitBytes();
  bitBuffer |= ((value >> k) & LowMask(width - k)) << bitCount;
  bitCount += width - k;
  EmitBytes();
}

void BitWriter::EmitBytes() {
  const int n = bitCount / 8;
  if (n == 0) return;
  const uint32_t complete = n == 4 ? bitBuffer : bitBuffer & LowMask(8 * n);
  if (complete == 0) {
    pendingZeros += n;
  } else {
    // The zero bytes at the end of the run are the high zero bytes of the
    // n-byte number.
    const int zeros = (std::countl_zero(complete) - (32 - 8 * n)) / 8;
    const int keep = n - zeros;
    WritePendingZeros();
    // A lone byte, the common case, goes straight into the stream's buffer.
    if (keep == 1) {
      putc_unlocked(static_cast<int>(complete), output);
    } else {
      unsigned char bytes[4];
      for (int i = 0; i < keep; ++i) bytes[i] = static_cast<unsigned char>(complete >> (8 * i));
      std::fwrite(bytes, 1, keep, output);
    }
    bytesWritten += keep;
    pendingZeros += zeros;
  }
  bitBuffer = n == 4 ? 0 : bitBuffer >> (8 * n);
  bitCount -= 8 * n;
}

void BitWriter::WritePendingZeros() {
  const uint32_t zeroWord = 0;
  while (pendingZeros > 0) {
    const int n = pendingZeros < 4 ? static_cast<int>(pendingZeros) : 4;
    std::fwrite(&zeroWord, 1, n, output);
    bytesWritten += n;
    pendingZeros -= n;
  }
}

void BitWriter::Flush() {
  EmitBytes();
  if (bitCount == 0) return;
  if (bitBuffer != 0) {
    WritePendingZeros();
    putc_unlocked(static_cast<int>(bitBuffer), output);
    bytesWritten += 1;
    std::fflush(output);
  }
  bitBuffer = 0;
  bitCount = 0;
}

}  // namespace tonepack::internal
