// Pure parts of the block quantiser: divisors, the value-cost table and the
// step search. The Packer's QuantiseBlock puts them together.
#pragma once

#include <cstdint>

#include "coding/bit_cast.h"

namespace tonepack::internal {

// Greatest common divisor of the magnitudes of a and b; Gcd(a, 0) = |a|.
int32_t Gcd(int32_t a, int32_t b);
// Greatest common divisor of the magnitudes of count values; 0 for no values
// or when all are 0.
int32_t GcdOfValues(const int16_t* values, int32_t count);

// The narrowest linear width whose range -2^(B-1) .. 2^(B-1) - 1 holds a
// column with largest magnitude m and largest positive value p: B = n + 1
// with n the smallest whole number for which 2^n is at least max(m, p + 1).
inline int LinearWidth(int32_t m, int32_t p) {
  const int32_t range = m > p + 1 ? m : p + 1;
  // The smallest n with 2^n >= range is the bit width of range - 1, read
  // off the exponent of a float, which holds it exactly (0 has an exponent
  // field of 0): arithmetic only, so loops over columns run in vector lanes.
  const uint32_t bits = BitCast<uint32_t>(static_cast<float>(range - 1));
  const int32_t exponent = static_cast<int32_t>(bits >> 23) - 126;
  return (exponent > 0 ? exponent : 0) + 1;
}

// Estimated bits of one value of a column whose largest quantised magnitude
// is m and largest quantised positive value p (p at most m): the cost of the
// mode the packer writes for such a column when it takes no escape mode.
// Inline, as the step search calls it for every column of every try.
inline double BitsPerValue(int32_t m, int32_t p) {
  // The grouped modes' prices from a table and the linear width alongside,
  // one chosen without a branch: the step search prices every column many
  // times per block, and small magnitudes come in no predictable order.
  // Index 6 is m = 4 with p above 3.
  static constexpr double kGrouped[7] = {0.0, 5.0 / 3.0, 7.0 / 3.0, 3.0, 3.0, 3.5, 3.5};
  const int32_t small = m <= 5 ? m : 0;
  const double grouped = kGrouped[small + (m == 4 && p > 3 ? 2 : 0)];
  const double linear = LinearWidth(m, p);
  return m <= 5 ? grouped : linear;
}

// Six times BitsPerValue, a whole number of sixths of a bit, in arithmetic
// alone, so that a loop over the columns runs in vector lanes where the
// table lookups above would not.
inline int32_t SixthsPerValue(int32_t m, int32_t p) {
  const auto is = [](bool b) { return static_cast<int32_t>(b); };
  const int32_t grouped = is(m == 1) * 10 + is(m == 2) * 14 + is(m == 3 || m == 4) * 18 +
                          is(m == 5) * 21 + is(m == 4 && p > 3) * 3;
  const int32_t linear = -is(m > 5);
  return (6 * LinearWidth(m, p) & linear) | (grouped & ~linear);
}

// Truncating division of magnitudes 0 to 65535 by a fixed step of 1 or
// more, as a multiplication: with M = ceil(2^32 / step), a x M / 2^32
// exceeds a / step by less than 2^-16, which never carries it past the next
// whole number (the quotient's fraction is at most 1 - 1/step, and for
// steps above 2^16 the quotient is below 1/2).
class StepDivider {
 public:
  explicit StepDivider(int32_t step)
      : multiplier(((uint64_t{1} << 32) + static_cast<uint64_t>(step) - 1) /
                   static_cast<uint64_t>(step)) {}
  int32_t Divide(int32_t magnitude) const {
    return static_cast<int32_t>((static_cast<uint64_t>(magnitude) * multiplier) >> 32);
  }
  // Signed values -32768 to 32767, the quotient truncated toward zero.
  int32_t DivideSigned(int32_t v) const { return v < 0 ? -Divide(-v) : Divide(v); }

 private:
  uint64_t multiplier;
};

// The smallest step from start upward for which fits(step) holds, given that
// fits never turns false as the step grows and holds for some step. Tries
// start, then start + 16, start + 48, start + 112, ... (increments doubling
// from 16) until one fits, then bisects the steps between the last two tried.
template <typename Fits>
int32_t SearchStep(int32_t start, Fits&& fits) {
  int32_t s = start;
  if (fits(s)) return s;
  int32_t n = 8;
  do {
    s += 2 * n;
    n *= 2;
  } while (!fits(s));
  int32_t lo = s - n + 1;
  int32_t count = n - 1;
  while (count > 0) {
    const int32_t half = count / 2;
    const int32_t mid = lo + half;
    if (fits(mid)) {
      count = half;
    } else {
      lo = mid + 1;
      count -= half + 1;
    }
  }
  return lo;
}

}  // namespace tonepack::internal
