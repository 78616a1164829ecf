/*
 * Packs values of up to 32 bits into bytes, lowest bits first, and holds back trailing zero bytes
 * until nonzero data follows. Put fills bitBuffer, EmitBytes drains its whole bytes and leaves at
 * most 7 bits, and Flush writes a last partial byte if it is nonzero, leaving zeros still pending
 * unwritten.
 */
#include "encoder/bit_writer.h"

namespace {

// 2^n - 1 for n of 0 to 32; a shift by 32 would be undefined.
uint32_t LowMask(int n) { return n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1; }

}  // namespace

void BitWriter::Put(uint32_t value, int width) {
  totalBits += width;
  if (bitCount + width <= 32) {
    bitBuffer |= (value & LowMask(width)) << bitCount;
    bitCount += width;
    EmitBytes();
    return;
  }
  // bitCount is 1 to 7 here, so k is 25 to 31 and both shifts stay below 32.
  const int k = 32 - bitCount;
  // With 5 bits waiting and a width of 30, 27 bits go in here and the other 3 after the buffer is
  // emptied.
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
  unsigned char bytes[4];
  for (int i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(bitBuffer >> (8 * i));
  int zeros = 0;
  while (zeros < n && bytes[n - 1 - zeros] == 0) ++zeros;
  // Bytes 05 00 00 write one byte and add two to pendingZeros; older zeros must go out first to
  // keep the order.
  if (zeros < n) {
    WritePendingZeros();
    std::fwrite(bytes, 1, n - zeros, output);
    bytesWritten += n - zeros;
  }
  pendingZeros += zeros;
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
    const unsigned char last = static_cast<unsigned char>(bitBuffer);
    std::fwrite(&last, 1, 1, output);
    bytesWritten += 1;
    std::fflush(output);
  }
  bitBuffer = 0;
  bitCount = 0;
}
