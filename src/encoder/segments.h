// Where the input is cut into segments that a bank started afresh analyses
// on its own: each segment is of whole blocks, and its bank takes a lead-in
// window of the input before the segment's first value and the bank's delay
// past its last. The stretches of the threads and the first pass's sampled
// groups are both such segments.
#pragma once

#include <algorithm>
#include <cstdint>

#include "encoder/encoding.h"
#include "format/acm_format.h"

namespace tonepack::internal {

inline int64_t RoundUp(int64_t n, int64_t to) { return (n + to - 1) / to * to; }

struct Segments {
  int32_t columns = 0;
  int32_t blockSize = 0;
  int32_t delay = 0;   // of the bank
  int64_t window = 0;  // the lead-in
  int64_t length = 0;  // values, a multiple of blockSize
  int64_t samples = 0;

  // The settings' blocks and samples, and the window of a bank of this
  // delay: twice the delay covers every node's warm-up, and a multiple of
  // the columns keeps every node and phase of the fresh bank where the
  // first bank's are. The length is the caller's, at least atLeast values.
  Segments() = default;
  Segments(const EncodingSettings& s, int32_t delay)
      : columns(AcmColumns(s.levels)),
        blockSize(columns * s.subblocks),
        delay(delay),
        window(RoundUp(2 * int64_t{delay}, columns)),
        samples(s.samples) {}
  void SetLength(int64_t atLeast) { length = RoundUp(atLeast, blockSize); }

  // The inputs the bank of the segment from first takes: the window before
  // it (from the input's start for the first segments), then up to the
  // samples' end and the delay's zeros past it.
  int64_t InputFrom(int64_t first) const { return std::max<int64_t>(0, first - window); }
  int64_t InputTo(int64_t first) const { return std::min(first + length, samples) + delay; }
  // Inputs of the longest segment.
  int64_t MostInputs() const { return window + length + delay; }
};

}  // namespace tonepack::internal
