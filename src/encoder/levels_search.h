// The levels search of the quality encoder: which levels it tries, in what
// order, when it gives a try up and which one it keeps. Where the tries go
// and how the input is read again are the caller's.
#pragma once

#include <cstdint>

#include "encoder/encoding_pipeline.h"

namespace tonepack::internal {

// What one encoding of the whole input came to.
struct PreciseEncoding {
  int32_t levels = 0;
  int32_t filterLength = 0;
  int64_t size = 0;  // bytes, the header included
  int64_t leftToPack = 0;
  Clipping clipping;
  // Over every sample, the squared difference between what the decoder
  // will deliver and the input (when measured).
  uint64_t squaredError = 0;
  // Given up once squaredError passed the limit: the encoding is unfinished.
  bool abandoned = false;
};

class LevelsSearchHost {
 public:
  virtual ~LevelsSearchHost() = default;
  // Encodes the whole input afresh with levels into a new try, measured,
  // and given up as soon as its error passes limit; false on a failure.
  virtual bool EncodeTry(int32_t levels, uint64_t limit, PreciseEncoding* e) = 0;
  // The try just encoded ran to the end and is the new best; false on a
  // failure.
  virtual bool KeepTry() = 0;
  // The try just encoded was given up.
  virtual void DropTry() = 0;
};

// Tries 4, 5, 6 and 7 levels and keeps the one whose decoded output is
// closest to the input, the larger levels on a tie, in *best. False when
// the host failed.
bool SearchLevels(LevelsSearchHost& host, PreciseEncoding* best);

}  // namespace tonepack::internal
