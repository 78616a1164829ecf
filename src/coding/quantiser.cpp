// The block quantiser: the common divisor of a block's values, the search
// for the step that fits the budget, and the quantised block's header.
#include "coding/quantiser.h"

#include <bit>
#include <cstdlib>

#include "coding/packer.h"
#include "coding/packer_kernels.h"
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
  PackerKernelsFor(MachineIsa())
      .takeMaxima(values, block.get(), columns, blockSize, maxPositive.get(), maxMagnitude.get());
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

bool Packer::FitsBudget(int32_t step, double limit) const {
  // limit is a whole number of bits (a budget), so the exact estimate, a
  // whole number of sixths, is either equal to it or a sixth away, where
  // the sum in doubles cannot reach across.
  if (!sumsCloseToExact || !SixthsHold(step) || limit != static_cast<int64_t>(limit)) {
    return EstimateBits(step) <= limit;
  }
  const int64_t sixths = SixthsPerRow(step) * rows;
  const int64_t allowed = 6 * static_cast<int64_t>(limit);
  if (sixths != allowed) return sixths < allowed;
  return EstimateBits(step) <= limit;
}

int64_t Packer::SixthsPerRow(int32_t step) const {
  return PackerKernelsFor(MachineIsa())
      .sumOfSixths(maxMagnitude.get(), maxPositive.get(), columns, step);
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
  // x: the largest of -q over negative q and of q + 1 over the others.
  const PackerKernels& kernels = PackerKernelsFor(MachineIsa());
  const int32_t x = step == 1 ? kernels.powerNeed(block.get(), blockSize)
                              : kernels.divide(block.get(), blockSize, step);
  // The smallest power with 2^power >= x.
  const int power = std::bit_width(static_cast<uint32_t>(x - 1));
  bitWriter->Put(static_cast<uint32_t>(power), kAcmPowerBits);
  bitWriter->Put(static_cast<uint32_t>(step), kAcmStepBits);
}

}  // namespace tonepack::internal
