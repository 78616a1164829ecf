// The plain packer: the escape tables, the choice of each column's mode
// from its statistics, and writing a block's header and columns.
#include "coding/packer.h"

#include <new>

#include "coding/packer_kernels.h"
#include "coding/quantiser.h"
#include "format/acm_format.h"

namespace tonepack::internal {

namespace {

constexpr EscapeMode MakeEscapeMode(const AcmEscapeTable& t) {
  EscapeMode e{static_cast<int8_t>(t.mode), t.pairs ? 1 : 0, static_cast<int8_t>(t.k), {}};
  for (int v = -t.k; v <= t.k; ++v) {
    const AcmCode& c = t.values[v + 4];
    e.codes[v + t.k] = static_cast<uint16_t>((c.bits << 8) | c.length);
  }
  return e;
}

// Index of the escape entries in EscapeModeTable, in the order of the
// shared code table.
enum EscapeEntry { kPair1, kSingle1, kPair2, kSingle2, kPair3, kSingle3, kPair4, kSingle4 };

}  // namespace

constexpr EscapeMode EscapeModeTable[8] = {
    MakeEscapeMode(kAcmEscapeTables[0]), MakeEscapeMode(kAcmEscapeTables[1]),
    MakeEscapeMode(kAcmEscapeTables[2]), MakeEscapeMode(kAcmEscapeTables[3]),
    MakeEscapeMode(kAcmEscapeTables[4]), MakeEscapeMode(kAcmEscapeTables[5]),
    MakeEscapeMode(kAcmEscapeTables[6]), MakeEscapeMode(kAcmEscapeTables[7]),
};
static_assert(EscapeModeTable[kPair1].mode == kAcmModePairEscape1 &&
              EscapeModeTable[kSingle4].mode == kAcmModeSingleEscape4);
static_assert(EscapeModeTable[kPair4].codes[1 + 4] == ((19 << 8) | 5));

int ChooseColumnMode(const ColumnStats& s, int32_t rows) {
  const int32_t r = rows;
  const bool manyPairs = 3 * s.d > r;
  switch (s.m) {
    case 0:
      return kAcmModeZero;
    case 1:
      if (manyPairs) return kAcmModePairEscape1;
      if (3 * s.z > r) return kAcmModeSingleEscape1;
      return kAcmModeGrouped3;
    case 2:
      if (manyPairs) return kAcmModePairEscape2;
      if (3 * s.z > r) return kAcmModeSingleEscape2;
      return kAcmModeGrouped5;
    case 3:
      if (manyPairs) return kAcmModePairEscape3;
      if (3 * s.z + s.u > r) return kAcmModeSingleEscape3;
      return 3;  // linear, 3 bits
    case 4:
      if (manyPairs) return kAcmModePairEscape4;
      // -4 .. 3 still fits linear mode 3.
      if (s.p <= 3) return 3 * s.z > r ? kAcmModeSingleEscape4 : 3;
      return 6 * s.z > r ? kAcmModeSingleEscape4 : kAcmModeGrouped11;
    case 5:
      return kAcmModeGrouped11;
    default:
      break;
  }
  return LinearWidth(s.m, s.p);
}

Packer::Packer(std::FILE* output, int32_t columns, int32_t rows, int32_t budget)
    : output(output), rows(rows), columns(columns), blockSize(columns * rows), budget(budget) {}

Packer::~Packer() {
  if (bitWriter) {
    bitWriter->Flush();
    bitWriter.reset();
  }
}

bool Packer::Init() {
  const int32_t guarded = blockSize + 2 * columns;
  block.reset(new (std::nothrow) int16_t[guarded]);
  if (!block) return false;
  bitWriter.reset(new (std::nothrow) BitWriter(output));
  if (!bitWriter || !bitWriter->Init()) return false;
  for (int32_t i = blockSize; i < guarded; ++i) block[i] = 0;
  maxMagnitude.reset(new (std::nothrow) int32_t[columns]);
  if (!maxMagnitude) return false;
  maxPositive.reset(new (std::nothrow) int16_t[columns]);
  if (!maxPositive) return false;
  // A price is a sixth of a whole number of bits, at most 17, rounded to
  // double; each of the columns additions of the sum, and the product by
  // rows, adds at most 2^-53 of the total, at most 17 x columns x rows.
  const double c = columns + 1.0;
  sumsCloseToExact = 17.0 * rows * c * c * 0x1p-52 < 1.0 / 12;
  for (auto* stat : {&statM, &statP, &statU, &statZ, &statD, &statPaired}) {
    stat->reset(new (std::nothrow) int32_t[columns]);
    if (!*stat) return false;
  }
  return true;
}

void Packer::PackBlock(const int16_t* values) {
  QuantiseBlock(values);
  PackColumns();
}

void Packer::PackColumns() {
  GatherAllColumnStats();
  for (int32_t j = 0; j < columns; ++j) PackColumn(j, StatsOf(j));
}

int64_t Packer::Finish() {
  bitWriter->Flush();
  return bitWriter->bytesWritten;
}

ColumnStats Packer::GatherColumnStats(int32_t j) const {
  ColumnStats s;
  // Kept free of branches: the values of a column follow no pattern.
  bool paired = false;  // this row is the second zero of a counted pair
  int32_t v = At(0, j);
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t next = At(r + 1, j);
    const int32_t magnitude = v < 0 ? -v : v;
    s.m = magnitude > s.m ? magnitude : s.m;
    s.p = v > s.p ? v : s.p;
    s.u += magnitude == 1;
    s.z += v == 0;
    const bool pair = (v == 0) & (next == 0) & !paired;
    s.d += pair;
    paired = pair;
    v = next;
  }
  return s;
}

void Packer::GatherAllColumnStats() {
  PackerKernelsFor(MachineIsa()).gatherRows(block.get(), rows, columns, statM.get(), statP.get(), statU.get(), statZ.get(),
             statD.get(), statPaired.get());
}

void Packer::PackColumn(int32_t j, const ColumnStats& stats) {
  const int mode = ChooseColumnMode(stats, rows);
  switch (mode) {
    case kAcmModeZero: bitWriter->Put(kAcmModeZero, kAcmModeBits); break;
    case kAcmModePairEscape1: WriteEscapeColumn(j, EscapeModeTable[kPair1]); break;
    case kAcmModeSingleEscape1: WriteEscapeColumn(j, EscapeModeTable[kSingle1]); break;
    case kAcmModeGrouped3: WriteGroupedColumn<kAcmModeGrouped3>(j); break;
    case kAcmModePairEscape2: WriteEscapeColumn(j, EscapeModeTable[kPair2]); break;
    case kAcmModeSingleEscape2: WriteEscapeColumn(j, EscapeModeTable[kSingle2]); break;
    case kAcmModeGrouped5: WriteGroupedColumn<kAcmModeGrouped5>(j); break;
    case kAcmModePairEscape3: WriteEscapeColumn(j, EscapeModeTable[kPair3]); break;
    case kAcmModeSingleEscape3: WriteEscapeColumn(j, EscapeModeTable[kSingle3]); break;
    case kAcmModePairEscape4: WriteEscapeColumn(j, EscapeModeTable[kPair4]); break;
    case kAcmModeSingleEscape4: WriteEscapeColumn(j, EscapeModeTable[kSingle4]); break;
    case kAcmModeGrouped11: WriteGroupedColumn<kAcmModeGrouped11>(j); break;
    default: WriteLinearColumn(j, mode); break;
  }
}

// The writers walk a column with a pointer that moves only while rows are
// left, so it never passes the guard rows.
void Packer::WriteLinearColumn(int32_t j, int width) {
  bitWriter->Put(static_cast<uint32_t>(width), kAcmModeBits);
  const int16_t* at = &block[j];
  int32_t left = rows;
  const int32_t stride = columns;
  const int32_t bias = AcmLinearBias(width);
  // Two rows go in one field, the first row lowest: the stream's bits are
  // those of a field a row (a width is at most 16, and every biased value
  // lies in 0 .. 2^width - 1).
  bitWriter->PutAll([=](uint32_t& value, int& bits) mutable {
    if (left == 0) return false;
    const uint32_t first = static_cast<uint32_t>(*at + bias);
    if (left == 1) {
      value = first;
      bits = width;
      left = 0;
      return true;
    }
    value = first | static_cast<uint32_t>(at[stride] + bias) << width;
    bits = 2 * width;
    left -= 2;
    if (left > 0) at += 2 * stride;
    return true;
  });
}

void Packer::WriteEscapeColumn(int32_t j, const EscapeMode& e) {
  bitWriter->Put(static_cast<uint32_t>(e.mode), kAcmModeBits);
  const int16_t* at = &block[j];
  int32_t left = rows;
  const int32_t stride = columns;
  const bool pairs = e.pairs != 0;
  const uint16_t* const codes = e.codes + e.k;  // indexed by the value
  bitWriter->PutAll([=](uint32_t& value, int& bits) mutable {
    if (left <= 0) return false;
    // At the last row, at[stride] is the first guard row.
    int32_t taken = 1;
    if (pairs && at[0] == 0 && at[stride] == 0) {
      value = 0;
      bits = 1;
      taken = 2;
    } else {
      const uint16_t code = codes[*at];
      value = code >> 8;
      bits = code & 0xFF;
    }
    left -= taken;
    if (left > 0) at += taken * stride;
    return true;
  });
}

// The grouped writers read up to two rows past the last one: the guard rows.
template <int kMode>
void Packer::WriteGroupedColumn(int32_t j) {
  constexpr AcmGroupedMode kGroups = kAcmGroupedModes[AcmGroupedModeIndex(kMode)];
  bitWriter->Put(kMode, kAcmModeBits);
  const int16_t* at = &block[j];
  int32_t left = rows;
  const int32_t stride = columns;
  bitWriter->PutAll([=](uint32_t& value, int& bits) mutable {
    if (left <= 0) return false;
    // The rows' values plus the offset, the base's digits, first row lowest.
    int32_t code = 0;
    int32_t digit = 1;
    for (int r = 0; r < kGroups.groupSize; ++r, digit *= kGroups.base) {
      code += (at[r * stride] + kGroups.offset) * digit;
    }
    value = static_cast<uint32_t>(code);
    bits = kGroups.codeBits;
    left -= kGroups.groupSize;
    if (left > 0) at += kGroups.groupSize * stride;
    return true;
  });
}

}  // namespace tonepack::internal
