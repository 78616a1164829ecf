/*
 * Pins down the fixed facts of the format: the header's byte layout, the sizes derived from its
 * fields, and the classification and code tables of the modes. Expected values are literals or are
 * rebuilt from bit strings through FromSequence, so the functions are not merely compared with
 * each other. The tests share no state and can run in any order.
 */
#include "format/acm_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/acm_support.h"

using namespace tonepack::internal;

namespace {

using testing_support::kAcmEscapeCodeRows;

TEST(AcmFormatTest, HeaderIsLittleEndianFieldByField) {
  // The header of a 100000-sample file with levels 7 and subblocks 16.
  const unsigned char expected[kAcmHeaderSize] = {0x97, 0x28, 0x03, 0x01, 0xA0, 0x86, 0x01,
                                                  0x00, 0x02, 0x00, 0x22, 0x56, 0x07, 0x01};
  // Just three fields are set, so the expected bytes also check the defaults of magic, channels
  // (2) and rate (22050).
  AcmHeader h;
  h.sampleCount = 100000;
  h.levels = 7;
  // Levels fill the low 4 bits of the last header word and subblocks the 12 bits above: 7 + 16 *
  // 16 = 263 = 0x0107, stored as 07 01.
  h.subblocks = 16;
  unsigned char bytes[kAcmHeaderSize] = {};
  AcmWriteHeader(h, bytes);
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);

  // Reads the literal bytes, not the ones just written, so a mistake made the same way in both
  // directions cannot cancel out.
  const AcmHeader back = AcmReadHeader(expected);
  EXPECT_EQ(back.magic, kAcmMagic);
  EXPECT_EQ(back.sampleCount, 100000u);
  EXPECT_EQ(back.channels, 2);
  EXPECT_EQ(back.rate, 22050);
  EXPECT_EQ(back.levels, 7);
  EXPECT_EQ(back.subblocks, 16);

  // The extremes of every field survive the round trip.
  h = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 15, 4095};
  AcmWriteHeader(h, bytes);
  EXPECT_EQ(bytes[12], 0xFF);
  EXPECT_EQ(bytes[13], 0xFF);
  const AcmHeader max = AcmReadHeader(bytes);
  EXPECT_EQ(max.magic, 0xFFFFFFFFu);
  EXPECT_EQ(max.sampleCount, 0xFFFFFFFFu);
  EXPECT_EQ(max.channels, 0xFFFF);
  EXPECT_EQ(max.rate, 0xFFFF);
  EXPECT_EQ(max.levels, 15);
  EXPECT_EQ(max.subblocks, 4095);
  EXPECT_EQ(AcmPackLevelsSubblocks(3, 1), 0x13);
}

TEST(AcmFormatTest, DerivedQuantities) {
  EXPECT_EQ(AcmColumns(0), 1);
  EXPECT_EQ(AcmColumns(15), 32768);
  EXPECT_EQ(AcmBlockSize(7, 16), 2048);
  EXPECT_EQ(AcmBlockSize(15, 4095), 32768 * 4095);
  EXPECT_EQ(AcmBlockCount(0, 2048), 0);
  // A partial block counts as a whole one: 5000 samples fill two blocks of 2048 and part of a
  // third, while 4096 fill exactly two.
  EXPECT_EQ(AcmBlockCount(5000, 2048), 3);
  EXPECT_EQ(AcmBlockCount(5000, 1280), 4);
  EXPECT_EQ(AcmBlockCount(4096, 2048), 2);
  // Power p spans -2^p to 2^p - 1, so power 0 still holds two values, -1 and 0.
  EXPECT_EQ(AcmMinValue(0), -1);
  EXPECT_EQ(AcmMaxValue(0), 0);
  EXPECT_EQ(AcmMinValue(15), -32768);
  EXPECT_EQ(AcmMaxValue(15), 32767);
}

TEST(AcmFormatTest, EveryModeHasExactlyOneKind) {
  for (int mode = 0; mode < kAcmModeCount; ++mode) {
    // Each predicate adds 0 or 1, so a sum of 1 rules out both a mode that no kind claims and a
    // mode that two kinds claim.
    const int kinds = (mode == kAcmModeZero) + AcmModeIsInvalid(mode) + AcmModeIsLinear(mode) +
                      AcmModeIsPairEscape(mode) + AcmModeIsSingleEscape(mode) +
                      AcmModeIsGrouped(mode);
    EXPECT_EQ(kinds, 1) << "mode " << mode;
    EXPECT_EQ(AcmEscapeTableFor(mode) != nullptr, AcmModeIsEscape(mode)) << "mode " << mode;
    EXPECT_EQ(AcmGroupedModeFor(mode) != nullptr, AcmModeIsGrouped(mode)) << "mode " << mode;
  }
  // The modes no table defines, as the format leaves them.
  for (int mode : {1, 2, 25, 28, 30, 31}) EXPECT_TRUE(AcmModeIsInvalid(mode)) << mode;
  // The bias is 2^(mode - 1), which moves the lowest signed value of a mode-bit field to code 0.
  EXPECT_EQ(AcmLinearBias(3), 4);
  EXPECT_EQ(AcmLinearBias(16), 32768);
  EXPECT_EQ(AcmLongestCode(16), 16);
  EXPECT_EQ(AcmLongestCode(0), 0);
  EXPECT_EQ(AcmLongestCode(1), 0);
}

// A code given as bits in stream order, as a number read low bit first.
AcmCode FromSequence(const std::string& sequence) {
  AcmCode c{0, 0};
  for (char ch : sequence) {
    if (ch == ' ') continue;
    // The first character becomes bit 0 and spaces take no place: "1 1 0 0 1" sets bits 0, 1 and
    // 4, giving 19 with length 5. The cast to uint8_t limits a sequence to 8 bits.
    if (ch == '1') c.bits = static_cast<uint8_t>(c.bits | (1u << c.length));
    ++c.length;
  }
  return c;
}

TEST(AcmFormatTest, EscapeTableMatchesTheCodesBitByBit) {
  // Indexed by row, not by mode, so the order here must follow kAcmEscapeCodeRows; a row added
  // there needs an entry here.
  const int longest[] = {3, 2, 4, 3, 5, 4, 5, 4};  // modes 17, 18, 20, ..., 27
  int row = 0;
  for (const auto& expected : kAcmEscapeCodeRows) {
    SCOPED_TRACE("mode " + std::to_string(expected.mode));
    const AcmEscapeTable* t = AcmEscapeTableFor(expected.mode);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pairs, std::string(expected.twoZeros) != "");
    EXPECT_EQ(t->pairs, AcmModeIsPairEscape(expected.mode));
    const AcmCode two = FromSequence(expected.twoZeros);
    if (t->pairs) {
      EXPECT_EQ(t->twoZeros.bits, two.bits);
      EXPECT_EQ(t->twoZeros.length, two.length);
    }
    int k = 0;
    for (int v = -4; v <= 4; ++v) {
      const AcmCode c = FromSequence(expected.codes[v + 4]);
      EXPECT_EQ(t->values[v + 4].bits, c.bits) << "value " << v;
      EXPECT_EQ(t->values[v + 4].length, c.length) << "value " << v;
      // A value without a code has length 0 and must not raise k, which is the largest magnitude
      // that the mode can code.
      if (c.length > 0 && std::abs(v) > k) k = std::abs(v);
    }
    EXPECT_EQ(t->k, k);
    EXPECT_EQ(AcmEscapeK(expected.mode), k);
    EXPECT_EQ(t->longest, longest[row]);
    EXPECT_EQ(AcmLongestCode(expected.mode), longest[row]);
    ++row;
  }
  // The worked example: mode 26 codes +1 as 19 in 5 bits.
  EXPECT_EQ(AcmEscapeTableFor(26)->values[5].bits, 19);
  EXPECT_EQ(AcmEscapeTableFor(26)->values[5].length, 5);
}

TEST(AcmFormatTest, GroupedModesCoverTheirValueRanges) {
  struct Case {
    // The fields depend on each other: base is 2 * offset + 1 and codeCount is base to the power
    // groupSize, as in 11 * 11 = 121 for mode 29.
    int mode, groupSize, codeBits, base, offset, codeCount, maxCode;
  };
  // maxCode: every place at its largest value, by the codes' formulas.
  const Case cases[] = {
      {19, 3, 5, 3, 1, 27, 1 + 3 * 1 + 9 * 1 + 13},
      {22, 3, 7, 5, 2, 125, 2 + 5 * 2 + 25 * 2 + 62},
      {29, 2, 7, 11, 5, 121, 5 + 11 * 5 + 60},
  };
  for (const Case& c : cases) {
    const AcmGroupedMode* g = AcmGroupedModeFor(c.mode);
    ASSERT_NE(g, nullptr) << c.mode;
    EXPECT_EQ(g->groupSize, c.groupSize);
    EXPECT_EQ(g->codeBits, c.codeBits);
    EXPECT_EQ(g->base, c.base);
    EXPECT_EQ(g->offset, c.offset);
    EXPECT_EQ(g->codeCount, c.codeCount);
    // Codes run from 0 without gaps, so the largest is one below the count: 1 + 3 + 9 + 13 = 26
    // for mode 19.
    EXPECT_EQ(g->codeCount - 1, c.maxCode);
    EXPECT_EQ(AcmLongestCode(c.mode), c.codeBits);
  }
}

}  // namespace
