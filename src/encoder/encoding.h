// One encoding of a sound into a stream, as both the programs and the
// library make it: the bank of the design, the header, the packer, the
// stages of the plain or the quality encoder and the loop that runs them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "encoder/encoding_pipeline.h"
#include "encoder/stretch_encoder.h"

namespace tonepack::internal {

class Encoding {
 public:
  Encoding();
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  // Makes the bank, writes the header into out, makes the packer, the
  // stages and the loop; with a limit (quality encoder only) the decoded
  // output is measured against the input and the encoding stopped once its
  // squared error passes *limit. On failure reports "Cannot create coder",
  // "Cannot create packer" or "Cannot allocate memory" and says which.
  EncodingFault Start(const EncodingSettings& settings, std::FILE* out,
                      EncodingObserver& observer,
                      const std::atomic<uint64_t>* limit = nullptr);
  // Start in two parts: all but the loop, and the loop. In between, a
  // quality encoding may instead be packed as a trial of a StretchEncoder
  // of several (AsTrial), which it then tells its tally (SetTally).
  EncodingFault Prepare(const EncodingSettings& settings, std::FILE* out,
                        EncodingObserver& observer,
                        const std::atomic<uint64_t>* limit = nullptr);
  EncodingFault Begin();
  StretchEncoder::Trial AsTrial() const;
  void SetTally(const EncodingTally& t) { tally = t; }

  // The loop's Feed, FeedFrom, Finish and Ended, on one thread or on the
  // stretches of several.
  bool Feed(const int16_t* samples, int64_t n);
  bool FeedFrom(SoundFile& input);
  EncodingEnd FinishLoop();
  bool Ended() const;
  const EncodingTally& Tally() const;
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
  std::unique_ptr<StretchEncoder> stretches;  // instead of the loop
  EncodingTally tally;
  // Between Prepare and Begin.
  EncodingSettings settings;
  std::FILE* output = nullptr;
  EncodingObserver* observer = nullptr;
};

}  // namespace tonepack::internal
