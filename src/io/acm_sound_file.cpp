#include "io/acm_sound_file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "format/acm_format.h"

namespace tonepack::internal {

bool AcmSoundFile::OpenFile(bool report) {
  if (!OpenForReading(report)) return false;
  unsigned char bytes[kAcmHeaderSize] = {};
  const size_t got = file->Read(bytes, 1, sizeof bytes);
  const AcmHeader header = AcmReadHeader(bytes);
  // No rows per block would make every block empty and the sample count
  // unreachable; a count past INT32_MAX does not fit the signed counts.
  if (got < sizeof bytes || header.magic != kAcmMagic || header.subblocks == 0 ||
      header.sampleCount > static_cast<uint32_t>(INT32_MAX)) {
    if (report) ReportFailure(Failure::Content, "Not an ACM file", path.get());
    return false;
  }
  sampleCount = static_cast<int32_t>(header.sampleCount);
  samplesLeft = sampleCount;
  channels = header.channels;
  rate = header.rate;
  levels = header.levels;
  subblocks = header.subblocks;
  blockSize = AcmBlockSize(levels, subblocks);

  // The file is ACM from here on: a block that cannot be held ends the open
  // rather than letting detection read the file as raw data.
  blockValues.reset(new (std::nothrow) int32_t[static_cast<size_t>(blockSize)]);
  unpacker.reset(new (std::nothrow) AcmUnpacker(file.get(), levels, subblocks));
  synthesis.reset(new (std::nothrow) SubbandSynthesis(levels));
  if (!blockValues || !unpacker || !unpacker->Init() || !synthesis || !synthesis->Init()) {
    ReportNoMemory();
    refused = true;
    return false;
  }
  // A checkpoint every so many blocks, the first at the stream's start.
  // Their room is had at once, as much as a read to the end would take,
  // so that it never moves; pages are touched only as they fill.
  every = (kCheckpointSamples + blockSize - 1) / blockSize;
  const int64_t blocks = (int64_t{sampleCount} + blockSize - 1) / blockSize;
  const int64_t expected = std::min(blocks / every + 1, kIndexBytes / CheckpointBytes());
  try {
    checkpoints.reserve(static_cast<size_t>(expected));
    carries.reserve(static_cast<size_t>(expected) * synthesis->CarryWords());
  } catch (...) {
    // They grow as they can.
  }
  Keep();
  return true;
}

int64_t AcmSoundFile::CheckpointBytes() const {
  return static_cast<int64_t>(sizeof(Checkpoint) + sizeof(uint32_t) * synthesis->CarryWords());
}

int64_t AcmSoundFile::IndexBytes() const {
  return static_cast<int64_t>(checkpoints.size()) * CheckpointBytes();
}

void AcmSoundFile::Keep() {
  const int64_t at = file->Tell();
  if (at < 0) {
    indexing = false;
    return;
  }
  const size_t words = synthesis->CarryWords();
  if (IndexBytes() + CheckpointBytes() > kIndexBytes) {
    // Every other checkpoint goes, the first stays.
    every *= 2;
    size_t kept = 0;
    for (size_t c = 0; c < checkpoints.size(); ++c) {
      if (checkpoints[c].block % every != 0) continue;
      std::memmove(carries.data() + kept * words, carries.data() + c * words,
                   sizeof(uint32_t) * words);
      checkpoints[kept++] = checkpoints[c];
    }
    checkpoints.resize(kept);
    carries.resize(kept * words);
    if (nextBlock % every != 0) return;
  }
  try {
    checkpoints.push_back({nextBlock, at, unpacker->Save()});
    carries.insert(carries.end(), synthesis->Carries(), synthesis->Carries() + words);
  } catch (...) {
    // Seeks decode from the checkpoints already kept.
    if (checkpoints.size() * words > carries.size()) checkpoints.pop_back();
    indexing = false;
  }
}

bool AcmSoundFile::NextBlock() {
  const bool due = indexing && nextBlock >= 0 && nextBlock % every == 0 &&
                   (checkpoints.empty() || nextBlock > checkpoints.back().block);
  if (due) Keep();
  if (!unpacker->UnpackBlock(blockValues.get())) {
    // The stream now stands inside the damaged block.
    nextBlock = -1;
    return false;
  }
  if (nextBlock >= 0) ++nextBlock;
  synthesis->Synthesize(blockValues.get(), subblocks);
  readPos = blockValues.get();
  available = blockSize < samplesLeft ? blockSize : samplesLeft;
  return true;
}

bool AcmSoundFile::RestoreTo(size_t c) {
  const Checkpoint& point = checkpoints[c];
  if (file->Seek(static_cast<int64_t>(point.byte), SEEK_SET) != 0) return false;
  unpacker->Restore(point.unpacker);
  synthesis->SetCarries(carries.data() + c * synthesis->CarryWords());
  nextBlock = point.block;
  return true;
}

bool AcmSoundFile::PassTo(int64_t block) {
  while (nextBlock < block) {
    samplesLeft = static_cast<int32_t>(sampleCount - nextBlock * blockSize);
    if (!NextBlock()) {
      if (stopAtDamage) damagedAt = sampleCount - samplesLeft;
      return false;
    }
  }
  return true;
}

bool AcmSoundFile::Seek(int32_t sample) {
  if (sample < 0 || sample > sampleCount || checkpoints.empty() || StreamFailed()) return false;
  const auto silent = [&] { return damagedAt >= 0 && sample >= damagedAt; };
  if (!silent() && sample < sampleCount) {
    // Decoding on from where the decoder stands, or from the last
    // checkpoint at or before the sample's block, whichever is nearer.
    const int64_t block = sample / blockSize;
    size_t c = checkpoints.size() - 1;
    while (c > 0 && checkpoints[c].block > block) --c;
    const bool onward = nextBlock >= checkpoints[c].block && nextBlock <= block;
    if (!onward && !RestoreTo(c)) return false;
    const bool passed = PassTo(block);
    // At a block's start, Read decodes the block itself, as from the start;
    // inside one, the block is decoded here and its first samples passed.
    available = 0;
    const int offset = static_cast<int>(sample - block * blockSize);
    if (passed && offset > 0 && PassTo(block + 1)) {
      readPos += offset;
      available -= offset;
    }
    if (StreamFailed()) return false;
  }
  // From a damaged block on, Read delivers silence.
  if (silent() || sample == sampleCount) available = 0;
  samplesLeft = sampleCount - sample;
  return true;
}

bool AcmSoundFile::BuildIndex(void (*progress)(void*, int64_t, int64_t), void* user) {
  if (StreamFailed()) return false;
  // Without memory for more, seeks decode from the checkpoints kept.
  if (!indexing) return true;
  const int32_t position = sampleCount - samplesLeft;
  const int64_t blocks = (int64_t{sampleCount} + blockSize - 1) / blockSize;
  // About a hundred reports in all.
  const int64_t step = std::max<int64_t>(1, blocks / 100);
  if (nextBlock < checkpoints.back().block && !RestoreTo(checkpoints.size() - 1)) return false;
  // Up to the end, or to damage, past which there is silence.
  while (nextBlock >= 0 && nextBlock < blocks && PassTo(std::min(blocks, nextBlock + step))) {
    const int64_t done = std::min(nextBlock * blockSize, int64_t{sampleCount});
    if (progress != nullptr) progress(user, done, sampleCount);
  }
  if (StreamFailed()) return false;
  if (progress != nullptr) progress(user, sampleCount, sampleCount);
  return Seek(position);
}

int AcmSoundFile::Read(int16_t* buffer, int count) {
  if (count <= 0) return 0;
  int delivered = 0;
  while (delivered < count) {
    if (available == 0) {
      if (samplesLeft <= 0) break;
      // Past the damage met, silence: a seek may have gone back before it.
      const int32_t at = sampleCount - samplesLeft;
      if ((damagedAt < 0 || at < damagedAt) && !NextBlock()) {
        if (!stopAtDamage) break;
        damagedAt = at;
      }
      if (damagedAt >= 0 && at >= damagedAt) {
        // Silence up to the sample count, delivered as samples; the rest
        // of the buffer gets the zero fill below.
        const int n = count - delivered < samplesLeft ? count - delivered : samplesLeft;
        std::memset(buffer + delivered, 0, sizeof(int16_t) * static_cast<size_t>(n));
        samplesLeft -= n;
        delivered += n;
        break;
      }
    }
    const int n = count - delivered < available ? count - delivered : available;
    int16_t* out = buffer + delivered;
    // The low 16 bits of the shifted value, without clipping.
    for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(readPos[i] >> levels);
    readPos += n;
    available -= n;
    samplesLeft -= n;
    delivered += n;
  }
  std::memset(buffer + delivered, 0, sizeof(int16_t) * static_cast<size_t>(count - delivered));
  return delivered;
}

}  // namespace tonepack::internal
