#include "format/acm_unpacker.h"

#include <array>
#include <cstring>
#include <new>

#include "format/acm_format.h"

namespace tonepack::internal {

namespace {

// What the buffered bits of an escape mode say: either one value (0 to ±4)
// or, in the pair-escape modes, zero for this row and the next.
struct EscapeEntry {
  int8_t value;
  uint8_t length;  // bits of the code found
  bool zeroPair;
};

// One entry per possible content of the mode's longest code, built from the
// format's code table: every entry whose low bits match a code gets it.
constexpr std::array<EscapeEntry, 32> BuildEscapeLookup(int mode) {
  const AcmEscapeTable& t = kAcmEscapeTables[AcmEscapeTableIndex(mode)];
  std::array<EscapeEntry, 32> lookup{};
  const uint32_t size = 1u << t.longest;
  auto place = [&](AcmCode code, int value, bool zeroPair) {
    for (uint32_t bits = 0; bits < size; ++bits) {
      if ((bits & ((1u << code.length) - 1)) == code.bits) {
        lookup[bits] = {static_cast<int8_t>(value), code.length, zeroPair};
      }
    }
  };
  if (t.pairs) place(t.twoZeros, 0, true);
  for (int v = -4; v <= 4; ++v) {
    if (t.values[v + 4].length > 0) place(t.values[v + 4], v, false);
  }
  return lookup;
}

// The codes of an escape mode must be prefix-free and cover every bit
// pattern of its longest length, or a decoder could stall or misread.
constexpr bool EscapeCodesComplete(int mode) {
  const AcmEscapeTable& t = kAcmEscapeTables[AcmEscapeTableIndex(mode)];
  const uint32_t size = 1u << t.longest;
  for (uint32_t bits = 0; bits < size; ++bits) {
    int matches = 0;
    auto match = [&](AcmCode code) {
      if (code.length > 0 && (bits & ((1u << code.length) - 1)) == code.bits) ++matches;
    };
    if (t.pairs) match(t.twoZeros);
    for (const AcmCode& c : t.values) match(c);
    if (matches != 1) return false;
  }
  return true;
}

template <int kMode>
constexpr std::array<EscapeEntry, 32> kEscapeLookup = BuildEscapeLookup(kMode);

static_assert(EscapeCodesComplete(17) && EscapeCodesComplete(18) && EscapeCodesComplete(20) &&
              EscapeCodesComplete(21) && EscapeCodesComplete(23) && EscapeCodesComplete(24) &&
              EscapeCodesComplete(26) && EscapeCodesComplete(27));

// Grouped codes split into their digits, lowest first, digitBits per digit.
struct GroupedLookup {
  int digitBits;
  std::array<uint16_t, 128> digits;  // valid codes only; the rest unused
};

constexpr GroupedLookup BuildGroupedLookup(int mode) {
  const AcmGroupedMode& g = kAcmGroupedModes[AcmGroupedModeIndex(mode)];
  GroupedLookup lookup{g.base <= 3 ? 2 : g.base <= 7 ? 3 : 4, {}};
  for (int code = 0; code < g.codeCount; ++code) {
    int rest = code;
    uint16_t packed = 0;
    for (int i = 0; i < g.groupSize; ++i) {
      packed = static_cast<uint16_t>(packed | ((rest % g.base) << (i * lookup.digitBits)));
      rest /= g.base;
    }
    lookup.digits[code] = packed;
  }
  return lookup;
}

template <int kMode>
constexpr GroupedLookup kGroupedLookup = BuildGroupedLookup(kMode);

}  // namespace

const AcmUnpacker::ColumnDecoder AcmUnpacker::columnDecoders[32] = {
    &AcmUnpacker::DecodeZero,           // 0
    &AcmUnpacker::DecodeInvalid,        // 1
    &AcmUnpacker::DecodeInvalid,        // 2
    &AcmUnpacker::DecodeLinear,         // 3
    &AcmUnpacker::DecodeLinear,         // 4
    &AcmUnpacker::DecodeLinear,         // 5
    &AcmUnpacker::DecodeLinear,         // 6
    &AcmUnpacker::DecodeLinear,         // 7
    &AcmUnpacker::DecodeLinear,         // 8
    &AcmUnpacker::DecodeLinear,         // 9
    &AcmUnpacker::DecodeLinear,         // 10
    &AcmUnpacker::DecodeLinear,         // 11
    &AcmUnpacker::DecodeLinear,         // 12
    &AcmUnpacker::DecodeLinear,         // 13
    &AcmUnpacker::DecodeLinear,         // 14
    &AcmUnpacker::DecodeLinear,         // 15
    &AcmUnpacker::DecodeLinear,         // 16
    &AcmUnpacker::DecodeEscape<17>,     // 17
    &AcmUnpacker::DecodeEscape<18>,     // 18
    &AcmUnpacker::DecodeGrouped<19>,    // 19
    &AcmUnpacker::DecodeEscape<20>,     // 20
    &AcmUnpacker::DecodeEscape<21>,     // 21
    &AcmUnpacker::DecodeGrouped<22>,    // 22
    &AcmUnpacker::DecodeEscape<23>,     // 23
    &AcmUnpacker::DecodeEscape<24>,     // 24
    &AcmUnpacker::DecodeInvalid,        // 25
    &AcmUnpacker::DecodeEscape<26>,     // 26
    &AcmUnpacker::DecodeEscape<27>,     // 27
    &AcmUnpacker::DecodeInvalid,        // 28
    &AcmUnpacker::DecodeGrouped<29>,    // 29
    &AcmUnpacker::DecodeInvalid,        // 30
    &AcmUnpacker::DecodeInvalid,        // 31
};

AcmUnpacker::AcmUnpacker(InputStream* f, int levelCount, int rows)
    : levels(levelCount), subblocks(rows), file(f), columns(AcmColumns(levels)) {}

AcmUnpacker::~AcmUnpacker() = default;

bool AcmUnpacker::Init() {
  amplitudes.reset(new (std::nothrow) int16_t[65536]());
  return amplitudes != nullptr;
}

// Only the 2^(power+1) entries this block can use, -2^power upwards. The
// low 16 bits of v x step are the same whatever width the running sum has.
void AcmUnpacker::FillAmplitudes(int power, uint32_t step) {
  if (step == filledStep && power <= filledPower) return;
  const int n = 1 << power;
  int16_t* entry = amplitudes.get() + 32768 - n;
  uint16_t amplitude = static_cast<uint16_t>(0u - static_cast<uint32_t>(n) * step);
  const uint16_t increment = static_cast<uint16_t>(step);
  for (int i = 0; i < 2 * n; ++i) {
    entry[i] = static_cast<int16_t>(amplitude);
    amplitude = static_cast<uint16_t>(amplitude + increment);
  }
  filledPower = step == filledStep && filledPower > power ? filledPower : power;
  filledStep = step;
  for (int ring = 0; ring <= power; ++ring) ringSteps[ring] = static_cast<uint16_t>(step);
}

AcmUnpacker::State AcmUnpacker::Save() const {
  State state;
  state.bitBuffer = bitBuffer;
  state.bitCount = bitCount;
  state.filledStep = filledStep;
  state.filledPower = filledPower;
  std::memcpy(state.ringSteps, ringSteps, sizeof ringSteps);
  return state;
}

void AcmUnpacker::Restore(const State& state) {
  bitBuffer = state.bitBuffer;
  bitCount = state.bitCount;
  filledStep = state.filledStep;
  filledPower = state.filledPower;
  std::memcpy(ringSteps, state.ringSteps, sizeof ringSteps);
  // Each ring's entries, v x its step in 16 bits: ring 0 is -1 and 0, ring
  // p the values from 2^(p-1) up and from -2^p up to -2^(p-1).
  const auto fill = [this](int from, int to, uint16_t step) {
    for (int v = from; v < to; ++v) {
      amplitudes[static_cast<size_t>(v + 32768)] =
          static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) * step));
    }
  };
  fill(-1, 1, ringSteps[0]);
  for (int p = 1; p < 16; ++p) {
    fill(-(1 << p), -(1 << (p - 1)), ringSteps[p]);
    fill(1 << (p - 1), 1 << p, ringSteps[p]);
  }
}

bool AcmUnpacker::UnpackBlock(int32_t* buffer) {
  block = buffer;
  const int power = static_cast<int>(GetBits(kAcmPowerBits));
  const uint32_t step = GetBits(kAcmStepBits);
  FillAmplitudes(power, step);
  for (int j = 0; j < columns; ++j) {
    const int mode = static_cast<int>(GetBits(kAcmModeBits));
    if (!(this->*columnDecoders[mode])(j, mode)) return false;
  }
  return true;
}

bool AcmUnpacker::DecodeZero(int column, int) {
  int32_t* out = block + column;
  const size_t stride = static_cast<size_t>(columns);
  for (int r = 0; r < subblocks; ++r, out += stride) *out = 0;
  return true;
}

bool AcmUnpacker::DecodeInvalid(int, int) { return false; }

bool AcmUnpacker::DecodeLinear(int column, int mode) {
  const int16_t* amplitude = amplitudes.get() + 32768 - AcmLinearBias(mode);
  const uint32_t mask = (1u << mode) - 1;
  const size_t stride = static_cast<size_t>(columns);
  int32_t* out = block + column;
  LocalBits bits(*this);
  for (int r = 0; r < subblocks; ++r, out += stride) {
    bits.Ensure(mode);
    *out = amplitude[bits.buffer & mask];
    bits.Drop(mode);
  }
  return true;
}

// Ensures the longest code once per value and decides from the buffered
// bits, dropping exactly the bits of the code found.
template <int kMode>
bool AcmUnpacker::DecodeEscape(int column, int) {
  constexpr int kLongest = AcmLongestCode(kMode);
  constexpr uint32_t kMask = (1u << kLongest) - 1;
  const std::array<EscapeEntry, 32>& lookup = kEscapeLookup<kMode>;
  const int16_t* amplitude = amplitudes.get() + 32768;
  const size_t stride = static_cast<size_t>(columns);
  const int rows = subblocks;
  int32_t* out = block + column;
  LocalBits bits(*this);
  int r = 0;
  while (r < rows) {
    bits.Ensure(kLongest);
    const EscapeEntry e = lookup[bits.buffer & kMask];
    bits.Drop(e.length);
    if (e.zeroPair) {
      *out = 0;
      out += stride;
      // At the last row the same code stands for that row alone.
      if (++r == rows) break;
      *out = 0;
    } else {
      *out = amplitude[e.value];
    }
    out += stride;
    ++r;
  }
  return true;
}

template <int kMode>
bool AcmUnpacker::DecodeGrouped(int column, int) {
  constexpr AcmGroupedMode kShape = kAcmGroupedModes[AcmGroupedModeIndex(kMode)];
  constexpr int kDigitBits = kGroupedLookup<kMode>.digitBits;
  constexpr uint32_t kDigitMask = (1u << kDigitBits) - 1;
  const GroupedLookup& lookup = kGroupedLookup<kMode>;
  const int16_t* amplitude = amplitudes.get() + 32768 - kShape.offset;
  const size_t stride = static_cast<size_t>(columns);
  const int rows = subblocks;
  int32_t* out = block + column;
  LocalBits bits(*this);
  for (int r = 0; r < rows; r += kShape.groupSize) {
    const uint32_t code = bits.Get(kShape.codeBits);
    // Codes beyond the valid ones stand for no group: the block is damaged.
    if (code >= static_cast<uint32_t>(kShape.codeCount)) return false;
    uint32_t digits = lookup.digits[code];
    // A last, partial group drops the places of the missing rows.
    const int n = rows - r < kShape.groupSize ? rows - r : kShape.groupSize;
    for (int i = 0; i < n; ++i, out += stride) {
      *out = amplitude[digits & kDigitMask];
      digits >>= kDigitBits;
    }
  }
  return true;
}

}  // namespace tonepack::internal
