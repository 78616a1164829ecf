// Reader of ACM files: checks the header, then unpacks and synthesises the
// stream block by block and hands the samples out as 16-bit values.
#pragma once

#include <cstdint>
#include <memory>

#include "format/acm_unpacker.h"
#include "io/sound_file.h"
#include "format/subband_synthesis.h"

namespace tonepack::internal {

class AcmSoundFile : public SoundFile {
 public:
  explicit AcmSoundFile(const char* path) : SoundFile(path) {}

  // Refuses, as "Not an ACM file", a short header, a wrong magic, a header
  // with no rows per block and a sample count beyond a signed 32-bit count.
  // A block that cannot be allocated prints "Cannot allocate memory"
  // whatever report says, and refuses the file.
  bool OpenFile(bool report) override;
  SoundFileType Type() const override { return SoundFileType::Acm; }
  // A damaged block (invalid mode or grouped code) ends the call early with
  // samplesLeft unchanged; the next call decodes on from the bits after the
  // damage. What a caller gets then depends on the size of its reads.
  // After StopAtDamage, the first damaged block instead marks the file
  // damaged at the block's first sample, and from there Read delivers
  // zeros (counted as delivered) up to the sample count without decoding
  // further, whatever the read sizes. The whole block is lost: its columns
  // before the bad field are decoded, but a block's samples need all its
  // columns, so none of them is delivered.
  int Read(int16_t* buffer, int count) override;

  // Call before the first Read; false goes on after damage again.
  void StopAtDamage(bool stop = true) { stopAtDamage = stop; }
  // After StopAtDamage: the position of the first sample replaced by
  // silence, or -1 while no damage has been met.
  int32_t DamagedAt() const { return damagedAt; }

  // From the header, once open.
  int Levels() const { return levels; }
  int Subblocks() const { return subblocks; }

 private:
  bool NextBlock();

  int levels = 0;
  int subblocks = 0;
  int blockSize = 0;
  std::unique_ptr<int32_t[]> blockValues;
  const int32_t* readPos = nullptr;
  int available = 0;  // values of the current block not yet delivered
  bool stopAtDamage = false;
  int32_t damagedAt = -1;
  std::unique_ptr<AcmUnpacker> unpacker;
  std::unique_ptr<SubbandSynthesis> synthesis;
};

}  // namespace tonepack::internal
