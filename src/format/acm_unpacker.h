// Reads the bit stream of an open ACM file one block per call and turns it
// into the block's dequantised amplitudes (see acm_format.h for the layout).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "format/input_stream.h"

namespace tonepack::internal {

class AcmUnpacker {
 public:
  // The file must be positioned at the first bit of the stream; the unpacker
  // reads it but does not own it.
  AcmUnpacker(InputStream* file, int levels, int subblocks);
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

  // What the unpacker carries from one block to the next, besides the
  // file's position: the bits read ahead and the amplitude table, which a
  // block refills only over its power's range. Each ring of entries (ring
  // 0: -1 and 0; ring p: 2^(p-1) <= |v| < 2^p, and -2^p) holds the
  // multiples of the step of the last block that refilled it, so the
  // table is told by a step a ring.
  struct State {
    uint32_t bitBuffer = 0;
    int bitCount = 0;
    uint32_t filledStep = 0;
    int filledPower = 15;
    uint16_t ringSteps[16] = {};
  };
  State Save() const;
  // The unpacker as it was at Save, the file put back by the caller.
  void Restore(const State& state);

  // Bit reader, n = 1..16. Bits past the end of the file (or after a read
  // error) are zero.
  void EnsureBits(int n) { Refill(file, bitBuffer, bitCount, n); }
  uint32_t GetBits(int n) {
    EnsureBits(n);
    const uint32_t v = bitBuffer & ((1u << n) - 1);
    bitBuffer >>= n;
    bitCount -= n;
    return v;
  }

 private:
  using ColumnDecoder = bool (AcmUnpacker::*)(int column, int mode);
  static const ColumnDecoder columnDecoders[32];

  // Reads whole bytes from file, one at a time and no further ahead than
  // needed, placing each above the count bits already held, until at least
  // n bits are held.
  static void Refill(InputStream* file, uint32_t& buffer, int& count, int n) {
    while (count < n) {
      const int c = file->GetByte();
      buffer |= static_cast<uint32_t>(c == EOF ? 0 : c) << count;
      count += 8;
    }
  }
  // The reader state as locals of a column decoder: the decoder's stores
  // into the block cannot then be taken to change it.
  struct LocalBits {
    explicit LocalBits(AcmUnpacker& u)
        : owner(u), file(u.file), buffer(u.bitBuffer), count(u.bitCount) {}
    ~LocalBits() {
      owner.bitBuffer = buffer;
      owner.bitCount = count;
    }
    void Ensure(int n) { Refill(file, buffer, count, n); }
    void Drop(int n) {
      buffer >>= n;
      count -= n;
    }
    uint32_t Get(int n) {
      Ensure(n);
      const uint32_t v = buffer & ((1u << n) - 1);
      Drop(n);
      return v;
    }
    AcmUnpacker& owner;
    InputStream* const file;
    uint32_t buffer;
    int count;
  };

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
  InputStream* file;
  // Blocks are not byte-aligned, so the first bits of a block may already be
  // buffered. At most 16 + 7 bits are ever held.
  uint32_t bitBuffer = 0;
  int bitCount = 0;
  int columns;
  // Entry v + 32768: amplitude of the quantised value v. Zeroed at Init so a
  // value outside the block's power range reads what an earlier block
  // stored, or 0.
  std::unique_ptr<int16_t[]> amplitudes;
  // Entries -2^filledPower .. 2^filledPower - 1 hold the multiples of
  // filledStep, so a block with that step and no larger power needs no
  // refill. The zeroed table holds the multiples of 0 everywhere.
  uint32_t filledStep = 0;
  int filledPower = 15;
  uint16_t ringSteps[16] = {};
  int32_t* block = nullptr;
};

}  // namespace tonepack::internal
