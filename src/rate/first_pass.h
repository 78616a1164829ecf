// The first pass of the quality encoder under one budget for the whole
// file, as the encoder's callers start it: the lambda it chooses and where
// it reads the input from.
#pragma once

#include <cstdint>

#include "encoder/encoding_pipeline.h"
#include "io/sound_file.h"

namespace tonepack::internal {

// The first pass of the quality encoder under one budget for the whole
// file: every sample of input through the settings' quality bank, every
// block measured at its candidate steps. The stream may take the bits of
// the budget's share of the samples' own bits, less the header.
struct RateChoice {
  double lambda = 0.0;
  double finerLambda = -1.0;  // the blocks may spend finerBits more on its choices
  int64_t finerBits = 0;
  int64_t allowedBits = 0;

  // The settings of the encoding that follows the plan.
  void ApplyTo(EncodingSettings* s) const {
    s->lambda = lambda;
    s->finerLambda = finerLambda;
    s->finerBits = finerBits;
    s->bitLimit = allowedBits;
  }
};
// Where the first pass reads the input, from its start, as often as it
// needs to.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // None, having said why, when it cannot be opened.
  virtual SoundFilePtr Open() = 0;
};
// False, having said why ("Cannot create coder" or "Cannot allocate
// memory", or as the source does), on a failure.
bool PlanRate(const EncodingSettings& settings, InputSource& source, RateChoice* choice);
// PlanRate for each of count (1 to kMaxPlannedLevels) numbers of levels at
// once: the input read through one bank of the most levels, choices[i] for
// levels[i]. The choices are those PlanRate makes for each. Without sample,
// every block is followed over the whole ladder of lambdas: slower, and
// the same choices wherever the stream's bits fall as lambda grows.
bool PlanRates(const EncodingSettings& settings, const int32_t* levels, int count,
               InputSource& source, RateChoice* choices, bool sample = true);

}  // namespace tonepack::internal
