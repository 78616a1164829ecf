// Building ACM test input bit by bit, and buffers that fault on overrun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace testing_support {

// Collects an ACM bit stream: fields least significant bit first, bytes
// filled from their lowest bit.
class AcmBits {
 public:
  AcmBits& Put(uint32_t value, int bits);
  // Bits in stream order, first bit first, e.g. "1 1 0 1"; spaces ignored.
  AcmBits& PutSequence(const std::string& bits);
  // The block header: power (4 bits), step (16 bits).
  AcmBits& PutBlockHeader(int power, int step) { return Put(power, 4).Put(step, 16); }
  AcmBits& PutMode(int mode) { return Put(mode, 5); }

  size_t bitCount() const { return count_; }
  // The stream, its last byte padded with zero bits.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  size_t count_ = 0;
};

// A 14-byte ACM header (channels 2, rate 22050) followed by stream.
Bytes AcmFileBytes(uint32_t sampleCount, int levels, int subblocks, const Bytes& stream);

// A damaged ACM file of sampleCount samples: levels 2 and 8 rows a block
// (blocks of kDamagedAcmBlock samples) of varied linear-coded values, in
// which the second column mode of block damagedBlock has been overwritten
// with an invalid mode; every other field is as it was written.
inline constexpr int kDamagedAcmBlock = 32;
Bytes DamagedAcmFile(uint32_t sampleCount, int damagedBlock);

// count 32-bit values that end exactly where an inaccessible page
// begins, so that a write or read past the end faults even without a
// sanitizer.
class GuardedInts {
 public:
  explicit GuardedInts(size_t count);
  ~GuardedInts();
  GuardedInts(const GuardedInts&) = delete;
  GuardedInts& operator=(const GuardedInts&) = delete;
  int32_t* data() const { return data_; }

 private:
  void* map_ = nullptr;
  size_t mapSize_ = 0;
  int32_t* data_ = nullptr;
};

}  // namespace testing_support

namespace testing_support {

// The escape codes of every escape mode as bit sequences in stream order,
// written out by hand; "" where the mode cannot code the value.
struct AcmEscapeCodeRow {
  int mode;
  const char* twoZeros;
  const char* codes[9];  // values -4 .. +4
};
extern const AcmEscapeCodeRow kAcmEscapeCodeRows[8];

}  // namespace testing_support
