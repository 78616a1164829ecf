#include "encoder/quantiser.h"

#include <bit>
#include <cstdlib>

#include "encoder/packer.h"
#include "format/acm_format.h"

namespace tonepack::internal {

int32_t Gcd(int32_t a, int32_t b) {
  a = std::abs(a);
  b = std::abs(b);
  while (b != 0) {
    const int32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

int32_t GcdOfValues(const int16_t* values, int32_t count) {
  if (count <= 0) return 0;
  int32_t g = std::abs(int32_t{values[0]});
  // Once the divisor is 1 the rest cannot change it.
  for (int32_t i = 1; i < count && g != 1; ++i) g = Gcd(g, values[i]);
  return g;
}

void Packer::QuantiseBlock(const int16_t* values) {
  for (int32_t j = 0; j < columns; ++j) {
    maxMagnitude[j] = 0;
    maxPositive[j] = 0;
  }
  // Row by row, so that the column maxima are updated side by side; the
  // arrays never overlap, which lets the compiler do several at once.
  int16_t* __restrict out = block.get();
  int16_t* __restrict positive = maxPositive.get();
  int32_t* __restrict magnitude = maxMagnitude.get();
  const int32_t n = columns;
  for (int32_t at = 0; at < blockSize; at += n) {
    const int16_t* __restrict row = values + at;
    for (int32_t j = 0; j < n; ++j) {
      const int16_t v = row[j];
      out[at + j] = v;
      // positive starts at 0, so only a positive value can raise it.
      positive[j] = v > positive[j] ? v : positive[j];
      const int32_t m = v < 0 ? -int32_t{v} : v;
      magnitude[j] = m > magnitude[j] ? m : magnitude[j];
    }
  }
  QuantiseAndWriteHeader(ChooseStep());
}

int32_t Packer::ChooseStep() const {
  const int32_t g = GcdOfValues(block.get(), blockSize);
  const int32_t start = g == 0 ? 1 : g;
  if (budget == -1) return start;
  // Any step above the largest magnitude estimates 0 bits, so the search
  // ends for every budget of 0 or more; a lower budget would never end it.
  const double limit = budget < 0 ? 0.0 : static_cast<double>(budget);
  return SearchStep(start, [&](int32_t step) { return FitsBudget(step, limit); });
}

double Packer::EstimateBits(int32_t step) const {
  const StepDivider divider(step);
  double sum = 0.0;
  for (int32_t j = 0; j < columns; ++j) {
    sum += BitsPerValue(divider.Divide(maxMagnitude[j]), divider.Divide(maxPositive[j]));
  }
  return sum * rows;
}

void Packer::QuantiseAndWriteHeader(int32_t step) {
  int16_t* __restrict values = block.get();
  // x: the largest of -q over negative q and of q + 1 over the others.
  int32_t x = 1;
  if (step == 1) {
    for (int32_t i = 0; i < blockSize; ++i) {
      const int32_t q = values[i];
      const int32_t need = q < 0 ? -q : q + 1;
      x = need > x ? need : x;
    }
  } else {
    const StepDivider divider(step);
    for (int32_t i = 0; i < blockSize; ++i) {
      const int32_t q = divider.DivideSigned(values[i]);
      values[i] = static_cast<int16_t>(q);
      const int32_t need = q < 0 ? -q : q + 1;
      x = need > x ? need : x;
    }
  }
  // The smallest power with 2^power >= x.
  const int power = std::bit_width(static_cast<uint32_t>(x - 1));
  bitWriter->Put(static_cast<uint32_t>(power), kAcmPowerBits);
  bitWriter->Put(static_cast<uint32_t>(step), kAcmStepBits);
}

}  // namespace tonepack::internal
