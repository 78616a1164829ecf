// Reader of ACM files: checks the header, then unpacks and synthesises the
// stream block by block and hands the samples out as 16-bit values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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

  // Puts the reader at sample as if that many had been read, from the
  // checkpoint nearest before it: the decoder's state (stream position,
  // bits read ahead, amplitude table, synthesis carries) kept at block
  // boundaries as the file is decoded, one every kCheckpointSamples
  // samples or so, so that a seek decodes at most about that many samples
  // and a block. Blocks passed on the way are decoded but not delivered,
  // and give checkpoints of their own. The checkpoints take at most
  // kIndexBytes: beyond, their spacing doubles. False when the stream
  // cannot be put back (the position is then as before) or fails on the
  // way (StreamFailed; the position is then lost).
  bool Seek(int32_t sample) override;
  // Decodes on to the end, keeping every checkpoint, then goes back to the
  // position: a seek anywhere afterwards decodes little. progress, when
  // given, hears of the samples indexed so far of the count, now and then.
  // False as for Seek.
  bool BuildIndex(void (*progress)(void* user, int64_t done, int64_t total), void* user);
  // The checkpoints' memory, in bytes.
  int64_t IndexBytes() const;

  static constexpr int32_t kCheckpointSamples = 16384;
  static constexpr int64_t kIndexBytes = int64_t{8} << 20;

  // Call before the first Read; false goes on after damage again.
  void StopAtDamage(bool stop = true) { stopAtDamage = stop; }
  // After StopAtDamage: the position of the first sample replaced by
  // silence, or -1 while no damage has been met.
  int32_t DamagedAt() const { return damagedAt; }

  // From the header, once open.
  int Levels() const { return levels; }
  int Subblocks() const { return subblocks; }

 private:
  struct Checkpoint {
    int64_t block = 0;  // the block that starts here
    int64_t byte = 0;   // where the stream's reads go on
    AcmUnpacker::State unpacker;
  };
  // Unpacks and synthesises the next block, keeping a checkpoint before it
  // where one is due.
  bool NextBlock();
  void Keep();
  // The decoder as at checkpoint c; false when the stream cannot be put
  // back there.
  bool RestoreTo(size_t c);
  // Decodes the blocks before block (none delivered); false at damage,
  // which StopAtDamage then marks.
  bool PassTo(int64_t block);
  int64_t CheckpointBytes() const;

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
  // The block NextBlock decodes next; -1 once damage was passed over, when
  // the stream no longer stands at a block's start.
  int64_t nextBlock = 0;
  // Checkpoints of every every-th block, in order, up to the last one
  // decoded; their carries in one run, a checkpoint's after another's.
  std::vector<Checkpoint> checkpoints;
  std::vector<uint32_t> carries;
  int64_t every = 1;
  bool indexing = true;  // false once memory for a checkpoint ran out
};

}  // namespace tonepack::internal
