// The ACM compressed sound format, defined once for the reader and the writer.
//
// A file is a 14-byte header followed at once by one continuous bit stream:
//   header (little-endian): magic 0x01032897 (u32), sampleCount (u32),
//     channels (u16), rate (u16), then one u16 with levels in bits 0-3 and
//     subblocks in bits 4-15.
//   bits: stream bit i is bit (i mod 8) of byte 14 + i / 8, bit 0 being the
//     least significant; an n-bit field holds its value least significant bit
//     first. Nothing is aligned. Bits past the end of the file read as 0, so a
//     writer may leave out the stream's trailing zero bytes.
//   block: power (4 bits), step (16 bits), then for each of the 2^levels
//     columns in order a mode (5 bits) followed by the codes of that column's
//     subblocks values, row 0 first. Values are stored row-major: value (r, j)
//     is entry r * columns + j. A value v stands for the amplitude v * step
//     reduced to 16 bits; every value lies in -2^power .. 2^power - 1.
//   blocks: sampleCount / blockSize rounded up, the last one coded whole.
#pragma once

#include <cstdint>
#include <iterator>

namespace tonepack::internal {

inline constexpr uint32_t kAcmMagic = 0x01032897;
inline constexpr int kAcmHeaderSize = 14;

// What the converter puts in the two fields that no reader uses.
inline constexpr uint16_t kAcmWrittenChannels = 2;
inline constexpr uint16_t kAcmWrittenRate = 22050;

inline constexpr int kAcmMaxLevels = 15;
inline constexpr int kAcmMaxSubblocks = 4095;

// Field widths of the bit stream.
inline constexpr int kAcmPowerBits = 4;
inline constexpr int kAcmStepBits = 16;
inline constexpr int kAcmModeBits = 5;
inline constexpr int kAcmModeCount = 32;

struct AcmHeader {
  uint32_t magic = kAcmMagic;
  uint32_t sampleCount = 0;  // all channels together
  uint16_t channels = kAcmWrittenChannels;
  uint16_t rate = kAcmWrittenRate;
  int levels = 0;     // 0..15
  int subblocks = 0;  // 0..4095 as stored; 1..4095 in a usable file
};

constexpr uint16_t AcmPackLevelsSubblocks(int levels, int subblocks) {
  return static_cast<uint16_t>((levels & 0xF) | ((subblocks & 0xFFF) << 4));
}
constexpr int AcmUnpackLevels(uint16_t packed) { return packed & 0xF; }
constexpr int AcmUnpackSubblocks(uint16_t packed) { return packed >> 4; }

constexpr AcmHeader AcmReadHeader(const unsigned char (&bytes)[kAcmHeaderSize]) {
  auto le16 = [&](int at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  };
  auto le32 = [&](int at) {
    return static_cast<uint32_t>(le16(at)) | (static_cast<uint32_t>(le16(at + 2)) << 16);
  };
  AcmHeader h;
  h.magic = le32(0);
  h.sampleCount = le32(4);
  h.channels = le16(8);
  h.rate = le16(10);
  h.levels = AcmUnpackLevels(le16(12));
  h.subblocks = AcmUnpackSubblocks(le16(12));
  return h;
}

constexpr void AcmWriteHeader(const AcmHeader& h, unsigned char (&bytes)[kAcmHeaderSize]) {
  auto put16 = [&](int at, uint16_t v) {
    bytes[at] = static_cast<unsigned char>(v & 0xFF);
    bytes[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  auto put32 = [&](int at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v & 0xFFFF));
    put16(at + 2, static_cast<uint16_t>(v >> 16));
  };
  put32(0, h.magic);
  put32(4, h.sampleCount);
  put16(8, h.channels);
  put16(10, h.rate);
  put16(12, AcmPackLevelsSubblocks(h.levels, h.subblocks));
}

// Derived quantities. columns is at most 32768 and a block at most
// 32768 x 4095 values, so both fit an int.
constexpr int AcmColumns(int levels) { return 1 << levels; }
constexpr int AcmBlockSize(int levels, int subblocks) { return AcmColumns(levels) * subblocks; }
// Blocks that cover sampleCount samples; none for an empty file.
constexpr int64_t AcmBlockCount(int64_t sampleCount, int blockSize) {
  return blockSize > 0 ? (sampleCount + blockSize - 1) / blockSize : 0;
}
// The longest file that a header can begin which a reader decodes to its
// end: every column of every block in the widest mode, 16 bits a value.
// Bytes beyond it are never read.
constexpr int64_t AcmLargestFileBytes(const AcmHeader& h) {
  const int columns = AcmColumns(h.levels);
  const int64_t blocks = AcmBlockCount(h.sampleCount, AcmBlockSize(h.levels, h.subblocks));
  const int64_t blockBits =
      kAcmPowerBits + kAcmStepBits + int64_t{columns} * (kAcmModeBits + 16 * int64_t{h.subblocks});
  return kAcmHeaderSize + (blocks * blockBits + 7) / 8;
}
// Quantised values of a block with this power: -2^power .. 2^power - 1.
constexpr int AcmMinValue(int power) { return -(1 << power); }
constexpr int AcmMaxValue(int power) { return (1 << power) - 1; }

// Column modes.
inline constexpr int kAcmModeZero = 0;          // every value 0, no bits
inline constexpr int kAcmModeLinearFirst = 3;   // linear: mode bits per value,
inline constexpr int kAcmModeLinearLast = 16;   //   holding v + 2^(mode-1)
inline constexpr int kAcmModePairEscape1 = 17;  // escape codes, values -1..1
inline constexpr int kAcmModeSingleEscape1 = 18;
inline constexpr int kAcmModeGrouped3 = 19;  // three values -1..1 per 5-bit code
inline constexpr int kAcmModePairEscape2 = 20;  // -2..2
inline constexpr int kAcmModeSingleEscape2 = 21;
inline constexpr int kAcmModeGrouped5 = 22;  // three values -2..2 per 7-bit code
inline constexpr int kAcmModePairEscape3 = 23;  // -3..3
inline constexpr int kAcmModeSingleEscape3 = 24;
inline constexpr int kAcmModePairEscape4 = 26;  // -4..4
inline constexpr int kAcmModeSingleEscape4 = 27;
inline constexpr int kAcmModeGrouped11 = 29;  // two values -5..5 per 7-bit code
constexpr bool AcmModeIsLinear(int mode) {
  return mode >= kAcmModeLinearFirst && mode <= kAcmModeLinearLast;
}
// Range of a linear mode: -2^(mode-1) .. 2^(mode-1) - 1; the code is v + 2^(mode-1).
constexpr int AcmLinearBias(int mode) { return 1 << (mode - 1); }
// Largest magnitude k of an escape mode: values -k .. k.
constexpr int AcmEscapeK(int mode) { return (mode - 17) / 3 + 1; }

// Escape codes. A code is its bits in stream order read as a number least
// significant bit first, with its length; length 0: the mode cannot code it.
struct AcmCode {
  uint8_t bits;
  uint8_t length;
};

struct AcmEscapeTable {
  int mode;
  int k;
  bool pairs;          // pair-escape: a lone 0 bit codes two zero rows
  AcmCode twoZeros;    // pair-escape modes only
  AcmCode values[9];   // value v at index v + 4
  int longest;         // bits a decoder must have buffered per value
};

// Each entry: the prefix (single: 1; pair: 1 1, that is 3 in 2 bits) then the
// nonzero code of k above it, or the zero code (single: 0; pair: 1 0).
// k = 1: s (1 is +1); k = 2: t of -2,-1,+1,+2; k = 3: q = 0 then s, or q = 1
// then t of -3,-2,+2,+3; k = 4: t of -4..-1,+1..+4. All fields low bit first.
inline constexpr AcmEscapeTable kAcmEscapeTables[] = {
    //            -4      -3      -2      -1      0       +1      +2      +3      +4
    {17, 1, true, {0, 1},
     {{0, 0}, {0, 0}, {0, 0}, {3, 3}, {1, 2}, {7, 3}, {0, 0}, {0, 0}, {0, 0}}, 3},
    {18, 1, false, {0, 0},
     {{0, 0}, {0, 0}, {0, 0}, {1, 2}, {0, 1}, {3, 2}, {0, 0}, {0, 0}, {0, 0}}, 2},
    {20, 2, true, {0, 1},
     {{0, 0}, {0, 0}, {3, 4}, {7, 4}, {1, 2}, {11, 4}, {15, 4}, {0, 0}, {0, 0}}, 4},
    {21, 2, false, {0, 0},
     {{0, 0}, {0, 0}, {1, 3}, {3, 3}, {0, 1}, {5, 3}, {7, 3}, {0, 0}, {0, 0}}, 3},
    {23, 3, true, {0, 1},
     {{0, 0}, {7, 5}, {15, 5}, {3, 4}, {1, 2}, {11, 4}, {23, 5}, {31, 5}, {0, 0}}, 5},
    {24, 3, false, {0, 0},
     {{0, 0}, {3, 4}, {7, 4}, {1, 3}, {0, 1}, {5, 3}, {11, 4}, {15, 4}, {0, 0}}, 4},
    {26, 4, true, {0, 1},
     {{3, 5}, {7, 5}, {11, 5}, {15, 5}, {1, 2}, {19, 5}, {23, 5}, {27, 5}, {31, 5}}, 5},
    {27, 4, false, {0, 0},
     {{1, 4}, {3, 4}, {5, 4}, {7, 4}, {0, 1}, {9, 4}, {11, 4}, {13, 4}, {15, 4}}, 4},
};

// Index of an escape mode in kAcmEscapeTables, or -1 for any other mode.
// Constant expressions should use the index: GCC's null checks under
// -fsanitize=undefined keep pointer comparisons out of constant evaluation.
constexpr int AcmEscapeTableIndex(int mode) {
  for (int i = 0; i < static_cast<int>(std::size(kAcmEscapeTables)); ++i) {
    if (kAcmEscapeTables[i].mode == mode) return i;
  }
  return -1;
}

// The table of an escape mode, or null for any other mode.
constexpr const AcmEscapeTable* AcmEscapeTableFor(int mode) {
  const int i = AcmEscapeTableIndex(mode);
  return i < 0 ? nullptr : &kAcmEscapeTables[i];
}

// Grouped codes: groupSize rows per codeBits-bit field, the rows' values
// plus offset as the base-`base` digits of the code, first row lowest. A
// last, partial group still takes a whole code, with 0 in the missing rows.
struct AcmGroupedMode {
  int mode;
  int groupSize;
  int codeBits;
  int base;
  int offset;
  int codeCount;  // valid codes 0 .. codeCount - 1, i.e. base^groupSize
};

inline constexpr AcmGroupedMode kAcmGroupedModes[] = {
    {19, 3, 5, 3, 1, 27},
    {22, 3, 7, 5, 2, 125},
    {29, 2, 7, 11, 5, 121},
};

// Index of a grouped mode in kAcmGroupedModes, or -1 for any other mode.
constexpr int AcmGroupedModeIndex(int mode) {
  for (int i = 0; i < static_cast<int>(std::size(kAcmGroupedModes)); ++i) {
    if (kAcmGroupedModes[i].mode == mode) return i;
  }
  return -1;
}

constexpr const AcmGroupedMode* AcmGroupedModeFor(int mode) {
  const int i = AcmGroupedModeIndex(mode);
  return i < 0 ? nullptr : &kAcmGroupedModes[i];
}

// The kinds of mode, from the tables above: every mode is of one kind, or
// invalid.
constexpr bool AcmModeIsEscape(int mode) { return AcmEscapeTableIndex(mode) >= 0; }
// Whether an escape mode's lone 0 bit codes two zero rows; false for any
// other mode.
constexpr bool AcmEscapePairs(int mode) {
  for (const AcmEscapeTable& t : kAcmEscapeTables) {
    if (t.mode == mode) return t.pairs;
  }
  return false;
}
constexpr bool AcmModeIsPairEscape(int mode) { return AcmEscapePairs(mode); }
constexpr bool AcmModeIsSingleEscape(int mode) {
  return AcmModeIsEscape(mode) && !AcmEscapePairs(mode);
}
constexpr bool AcmModeIsGrouped(int mode) { return AcmGroupedModeIndex(mode) >= 0; }
constexpr bool AcmModeIsInvalid(int mode) {
  return mode != kAcmModeZero && !AcmModeIsLinear(mode) && !AcmModeIsEscape(mode) &&
         !AcmModeIsGrouped(mode);
}

// Longest code a value of the mode can take; 0 for zero and invalid modes.
constexpr int AcmLongestCode(int mode) {
  if (AcmModeIsLinear(mode)) return mode;
  if (const int i = AcmEscapeTableIndex(mode); i >= 0) return kAcmEscapeTables[i].longest;
  if (const int i = AcmGroupedModeIndex(mode); i >= 0) return kAcmGroupedModes[i].codeBits;
  return 0;
}

static_assert(AcmEscapeK(17) == 1 && AcmEscapeK(18) == 1 && AcmEscapeK(20) == 2 &&
              AcmEscapeK(21) == 2 && AcmEscapeK(23) == 3 && AcmEscapeK(24) == 3 &&
              AcmEscapeK(26) == 4 && AcmEscapeK(27) == 4);

}  // namespace tonepack::internal
