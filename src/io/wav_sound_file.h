// Reader of RIFF WAVE files with PCM data: the RIFF header, a format chunk
// of at most 20 bytes, an optional fact chunk, then the data chunk, which is
// delivered like headerless PCM.
#pragma once

#include "io/sound_file.h"

namespace tonepack::internal {

class WavSoundFile : public RawSoundFile {
 public:
  explicit WavSoundFile(const char* path) : RawSoundFile(path, 16) {}

  bool OpenFile(bool report) override;
  SoundFileType Type() const override { return SoundFileType::Wav; }

 private:
  // Prints "Unsupported WAV format"; the file is RIFF WAVE, just not usable.
  bool Refuse();
};

}  // namespace tonepack::internal
