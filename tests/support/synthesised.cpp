/*
 * Unpacks an ACM file block by block and synthesises each block in place, leaving 32-bit values
 * not yet shifted or cut to 16 bits, then counts those that would not fit.
 */
#include "tests/support/synthesised.h"

#include <cstdio>
#include <memory>

#include "format/acm_format.h"
#include "format/acm_unpacker.h"
#include "format/subband_synthesis.h"

using namespace tonepack::internal;

namespace testing_support {

int Synthesised::WrappedSamples(size_t count) const {
  int wrapped = 0;
  for (size_t i = 0; i < count && i < values.size(); ++i) {
    // With levels 7, a value of 4194304 gives 32768 and counts; 4194303 gives 32767 and does not.
    const int32_t sample = values[i] >> levels;
    wrapped += sample < -32768 || sample > 32767;
  }
  return wrapped;
}

Synthesised SynthesiseAcmFile(const std::string& path) {
  Synthesised result;
  std::FILE* opened = std::fopen(path.c_str(), "rb");
  if (opened == nullptr) return result;
  const std::unique_ptr<InputStream> file = InputStream::OverFile(opened);
  if (!file) return result;
  unsigned char bytes[kAcmHeaderSize];
  if (file->Read(bytes, 1, sizeof bytes) != sizeof bytes) return result;
  const AcmHeader header = AcmReadHeader(bytes);
  // Zero subblocks would make blockSize zero, and the block count below divides by it.
  if (header.subblocks < 1) return result;
  AcmUnpacker unpacker(file.get(), header.levels, header.subblocks);
  SubbandSynthesis synthesis(header.levels);
  if (!unpacker.Init() || !synthesis.Init()) return result;
  const size_t blockSize = (size_t{1} << header.levels) * static_cast<size_t>(header.subblocks);
  // Rounds up, so a partial last block is decoded whole: at 2048 values a block, 5000 samples take
  // 3 blocks.
  const size_t blocks = (header.sampleCount + blockSize - 1) / blockSize;
  result.levels = header.levels;
  result.values.resize(blockSize * blocks);
  for (size_t b = 0; b < blocks; ++b) {
    int32_t* block = result.values.data() + blockSize * b;
    if (!unpacker.UnpackBlock(block)) {
      // Drops the blocks already done, so a file broken midway gives no values; levels stays set.
      result.values.clear();
      return result;
    }
    synthesis.Synthesize(block, header.subblocks);
  }
  return result;
}

}  // namespace testing_support
