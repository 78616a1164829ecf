// Reads the bit stream of an open ACM file one block per call and turns it
// into the block's dequantised amplitudes (see acm_format.h for the layout).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

class AcmUnpacker {
 public:
  // The file must be positioned at the first bit of the stream; the unpacker
  // reads it but does not own it.
  AcmUnpacker(std::FILE* file, int levels, int subblocks);
  virtual ~AcmUnpacker();
  AcmUnpacker(const AcmUnpacker&) = delete;
  AcmUnpacker& operator=(const AcmUnpacker&) = delete;

  // Allocates the amplitude table; false when that fails.
  bool Init();

  // Fills buffer (2^levels x subblocks values, row-major) with the next
  // block. False when a column has an invalid mode or an invalid grouped
  // code: the stream then stays just after the offending field, the columns
  // before it hold this block's values and the rest is unspecified.
  bool UnpackBlock(int32_t* buffer);

  // Bit reader, n = 1..16. Bits past the end of the file (or after a read
  // error) are zero.
  void EnsureBits(int n) {
    while (bitCount < n) {
      const int c = getc_unlocked(file);
      bitBuffer |= static_cast<uint32_t>(c == EOF ? 0 : c) << bitCount;
      bitCount += 8;
    }
  }
  uint32_t GetBits(int n) {
    EnsureBits(n);
    const uint32_t v = bitBuffer & ((1u << n) - 1);
    DropBits(n);
    return v;
  }

 private:
  using ColumnDecoder = bool (AcmUnpacker::*)(int column, int mode);
  static const ColumnDecoder columnDecoders[32];

  void DropBits(int n) {
    bitBuffer >>= n;
    bitCount -= n;
  }
  int32_t Amplitude(int value) const { return amplitudes[value + 32768]; }
  void FillAmplitudes(int power, uint32_t step);

  bool DecodeZero(int column, int mode);
  bool DecodeInvalid(int column, int mode);
  bool DecodeLinear(int column, int mode);
  template <int kMode>
  bool DecodeEscape(int column, int mode);
  template <int kMode>
  bool DecodeGrouped(int column, int mode);

  int levels;
  int subblocks;
  std::FILE* file;
  // Blocks are not byte-aligned, so the first bits of a block may already be
  // buffered. At most 16 + 7 bits are ever held.
  uint32_t bitBuffer = 0;
  int bitCount = 0;
  int columns;
  // Entry v + 32768: amplitude of the quantised value v. Zeroed at Init so a
  // value outside the block's power range reads what an earlier block
  // stored, or 0.
  std::unique_ptr<int16_t[]> amplitudes;
  int32_t* block = nullptr;
};
