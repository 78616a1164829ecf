#include "io/acm_sound_file.h"

#include <climits>
#include <cstring>
#include <new>

#include "format/acm_format.h"

namespace tonepack::internal {

bool AcmSoundFile::OpenFile(bool report) {
  if (!OpenForReading(report)) return false;
  unsigned char bytes[kAcmHeaderSize] = {};
  const size_t got = std::fread(bytes, 1, sizeof bytes, file.get());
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
  return true;
}

bool AcmSoundFile::NextBlock() {
  if (!unpacker->UnpackBlock(blockValues.get())) return false;
  synthesis->Synthesize(blockValues.get(), subblocks);
  readPos = blockValues.get();
  available = blockSize < samplesLeft ? blockSize : samplesLeft;
  return true;
}

int AcmSoundFile::Read(int16_t* buffer, int count) {
  if (count <= 0) return 0;
  int delivered = 0;
  while (delivered < count) {
    if (available == 0) {
      if (samplesLeft <= 0) break;
      if (damagedAt < 0 && !NextBlock()) {
        if (!stopAtDamage) break;
        damagedAt = sampleCount - samplesLeft;
      }
      if (damagedAt >= 0) {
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
