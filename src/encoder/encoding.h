// One encoding of a sound into a stream, as both the programs and the
// library make it: the bank of the design, the header, the packer, the
// stages of the plain or the quality encoder and the loop that runs them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "encoder/encoding_pipeline.h"

namespace tonepack::internal {

struct EncodingSettings {
  Design design;
  int32_t levels = 7;
  int32_t subblocks = 16;
  double percents = 50.0;  // of the samples' own bits; -1: no loss
  int sampleBits = 16;     // of the input, for the budget
  bool highQuality = false;
  uint16_t channels = 1;   // written to the header
  uint16_t rate = 22050;
  int32_t samples = 0;     // the count the header says
};

// Why an encoding could not start.
enum class EncodingFault { None, Coder, Packer, Memory };

class Encoding {
 public:
  Encoding();
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  // Makes the bank, writes the header into out, makes the packer, the
  // stages and the loop; with measure (quality encoder only) the decoded
  // output is measured against the input and the encoding stopped once its
  // squared error passes limit. On failure reports "Cannot create coder",
  // "Cannot create packer" or "Cannot allocate memory" and says which.
  EncodingFault Start(const EncodingSettings& settings, std::FILE* out,
                      EncodingObserver& observer, bool measure = false,
                      uint64_t limit = UINT64_MAX);

  EncodingLoop& Loop() { return *loop; }
  const EncodingTally& Tally() const { return tally; }
  int32_t FilterLength() const;
  // Measured so far (with measure).
  uint64_t SquaredError() const;
  // After a complete loop: writes the packer's last bytes and lets it go;
  // the bytes of the whole encoding, the header included.
  int64_t Finish();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts;
  std::unique_ptr<EncodingLoop> loop;
  EncodingTally tally;
};

}  // namespace tonepack::internal
