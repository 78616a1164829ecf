// The encoder against the conversion vectors. With levels 0 the subband
// values are the samples themselves, so the packer alone must rebuild the
// whole stream of such a vector; and a lossless stream, unpacked and packed
// again, must come back byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "coding/packer.h"
#include "format/acm_format.h"
#include "format/acm_unpacker.h"
#include "io/sound_file.h"
#include "tests/support/capture_stream.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using encoder_test::CaptureStream;
using Bytes = std::vector<unsigned char>;

std::string Vector(const std::string& name) { return std::string(TONEPACK_VECTORS_DIR) + "/" + name; }

Bytes StreamOf(const Bytes& file) { return Bytes(file.begin() + kAcmHeaderSize, file.end()); }

AcmHeader HeaderOf(const Bytes& file) {
  unsigned char bytes[kAcmHeaderSize];
  std::copy(file.begin(), file.begin() + kAcmHeaderSize, bytes);
  return AcmReadHeader(bytes);
}

// "-8 input.raw expected.acm -l 0 -s 7": 8-bit samples, 50 percent budget.
TEST(VectorTest, PacksTheSamplesOfALevelZeroVectorExactly) {
  const Bytes expected = testing_support::ReadFileBytes(Vector("l0-s7-raw8/expected.acm"));
  ASSERT_GT(expected.size(), static_cast<size_t>(kAcmHeaderSize));
  const AcmHeader header = HeaderOf(expected);
  ASSERT_EQ(header.levels, 0);
  ASSERT_EQ(header.subblocks, 7);

  SoundFilePtr input(OpenSoundFile(Vector("l0-s7-raw8/input.raw").c_str(), SoundFileType::Raw8));
  ASSERT_TRUE(input);
  const int32_t samples = input->samplesLeft;
  ASSERT_EQ(static_cast<uint32_t>(samples), header.sampleCount);
  const int blockSize = 7;
  const double blocks = std::ceil(static_cast<double>(samples) / blockSize);
  const int32_t budget = static_cast<int32_t>(8.0 * samples / blocks * 50.0 * 0.01);

  CaptureStream stream;
  int64_t bytes = 0;
  {
    Packer packer(stream.file(), 1, blockSize, budget);
    ASSERT_TRUE(packer.Init());
    std::vector<int16_t> block(blockSize);
    for (int b = 0; b < blocks; ++b) {
      input->Read(block.data(), blockSize);  // zeros after the last sample
      packer.PackBlock(block.data());
    }
    bytes = packer.Finish();
  }
  EXPECT_EQ(bytes + kAcmHeaderSize, static_cast<int64_t>(expected.size()));
  EXPECT_TRUE(stream.bytes() == StreamOf(expected)) << "the packed stream differs";
}

// "input.wav expected.acm -q0": no budget, so every step is the divisor of
// its block and the unpacked values are the packed ones.
TEST(VectorTest, RepacksALosslessVectorExactly) {
  const Bytes expected = testing_support::ReadFileBytes(Vector("q0-wav/expected.acm"));
  ASSERT_GT(expected.size(), static_cast<size_t>(kAcmHeaderSize));
  const AcmHeader header = HeaderOf(expected);
  const int columns = AcmColumns(header.levels);
  const int blockSize = AcmBlockSize(header.levels, header.subblocks);
  const int64_t blocks = AcmBlockCount(header.sampleCount, blockSize);
  ASSERT_GT(blocks, 1);

  const std::unique_ptr<InputStream> file =
      InputStream::OverFile(std::fopen(Vector("q0-wav/expected.acm").c_str(), "rb"));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->Seek(kAcmHeaderSize, SEEK_SET), 0);
  AcmUnpacker unpacker(file.get(), header.levels, header.subblocks);
  ASSERT_TRUE(unpacker.Init());

  CaptureStream stream;
  int64_t bytes = 0;
  {
    Packer packer(stream.file(), columns, header.subblocks, -1);
    ASSERT_TRUE(packer.Init());
    std::vector<int32_t> unpacked(blockSize);
    std::vector<int16_t> block(blockSize);
    for (int64_t b = 0; b < blocks; ++b) {
      ASSERT_TRUE(unpacker.UnpackBlock(unpacked.data())) << "block " << b;
      for (int i = 0; i < blockSize; ++i) block[i] = static_cast<int16_t>(unpacked[i]);
      packer.PackBlock(block.data());
    }
    bytes = packer.Finish();
  }
  EXPECT_EQ(bytes + kAcmHeaderSize, static_cast<int64_t>(expected.size()));
  EXPECT_TRUE(stream.bytes() == StreamOf(expected)) << "the repacked stream differs";
}

}  // namespace
