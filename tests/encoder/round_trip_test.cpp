// Blocks packed by the encoder and read back by the ACM reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "coding/packer.h"
#include "coding/quantiser.h"
#include "format/acm_format.h"
#include "format/acm_unpacker.h"
#include "io/sound_file.h"
#include "tests/support/capture_stream.h"
#include "tests/support/test_packer.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using encoder_test::CaptureStream;
using encoder_test::StreamField;
using encoder_test::TestPacker;

// A block whose columns each draw from one range, so that every column mode
// turns up: zeros, -1..1, -2..2, -3..3, -4..3, -4..4, -5..5 with zeros of
// any density, and wide ranges up to the whole 16 bits. Sometimes every
// value is a multiple of a common factor, so that the step exceeds 1.
std::vector<int16_t> RandomBlock(std::mt19937& random, int columns, int rows) {
  const int factor = random() % 3 == 0 ? 2 + static_cast<int>(random() % 6) : 1;
  std::vector<int16_t> block(static_cast<size_t>(columns) * rows);
  for (int j = 0; j < columns; ++j) {
    const int kind = static_cast<int>(random() % 9);
    const int zeroPercent = static_cast<int>(random() % 101);
    int lo = 0, hi = 0;
    switch (kind) {
      case 0: break;
      case 1: lo = -1, hi = 1; break;
      case 2: lo = -2, hi = 2; break;
      case 3: lo = -3, hi = 3; break;
      case 4: lo = -4, hi = 3; break;
      case 5: lo = -4, hi = 4; break;
      case 6: lo = -5, hi = 5; break;
      case 7: {
        const int bits = 3 + static_cast<int>(random() % 13);
        hi = (1 << bits) - 1;
        lo = -hi - 1;
        break;
      }
      default: lo = -32768, hi = 32767; break;
    }
    lo = std::max(lo, -32768 / factor);
    hi = std::min(hi, 32767 / factor);
    for (int r = 0; r < rows; ++r) {
      int v = 0;
      if (static_cast<int>(random() % 100) >= zeroPercent) {
        v = lo + static_cast<int>(random() % static_cast<uint32_t>(hi - lo + 1));
      }
      block[static_cast<size_t>(r) * columns + j] = static_cast<int16_t>(v * factor);
    }
  }
  return block;
}

struct Shape {
  int levels;
  int subblocks;
  int blocks;
};

// Packs blocks back to back into one stream, reads them back with the
// unpacker and compares every value with (value / step) x step, step being
// the one the quantiser chose for that block: the value itself without a
// budget.
void RoundTrip(const Shape& shape, bool withBudget, std::mt19937& random,
               std::set<int>* modesSeen, int* lossyBlocks) {
  const int columns = AcmColumns(shape.levels);
  const int rows = shape.subblocks;
  const int blockSize = columns * rows;
  std::vector<std::vector<int16_t>> blocks;
  std::vector<int32_t> budgets, steps;
  CaptureStream stream;
  {
    const int32_t budget =
        withBudget ? static_cast<int32_t>(random() % (6 * static_cast<uint32_t>(blockSize) + 1))
                   : -1;
    Packer packer(stream.file(), columns, rows, budget);
    ASSERT_TRUE(packer.Init());
    for (int b = 0; b < shape.blocks; ++b) {
      blocks.push_back(RandomBlock(random, columns, rows));
      packer.PackBlock(blocks.back().data());
      // The same block alone, to learn its step and the modes it takes.
      CaptureStream alone;
      TestPacker probe(alone.file(), columns, rows, budget);
      ASSERT_TRUE(probe.Init());
      probe.QuantiseBlock(blocks.back().data());
      probe.bitWriter->Flush();
      steps.push_back(static_cast<int32_t>(StreamField(alone.bytes(), 4, 16)));
      for (int j = 0; j < columns; ++j) {
        modesSeen->insert(ChooseColumnMode(probe.GatherColumnStats(j), rows));
      }
    }
    packer.Finish();
  }
  testing_support::TempDir dir;
  const std::unique_ptr<InputStream> file =
      InputStream::OverFile(std::fopen(dir.Write("stream", stream.bytes()).c_str(), "rb"));
  ASSERT_TRUE(file);
  AcmUnpacker unpacker(file.get(), shape.levels, shape.subblocks);
  ASSERT_TRUE(unpacker.Init());
  std::vector<int32_t> out(blockSize);
  for (int b = 0; b < shape.blocks; ++b) {
    ASSERT_TRUE(unpacker.UnpackBlock(out.data())) << "block " << b;
    const int32_t step = steps[b];
    const int32_t start = std::max(1, GcdOfValues(blocks[b].data(), blockSize));
    if (!withBudget) {
      ASSERT_EQ(step, start);
    }
    ASSERT_GE(step, start);
    if (step > start) ++*lossyBlocks;
    for (int i = 0; i < blockSize; ++i) {
      const int32_t v = blocks[b][i];
      ASSERT_EQ(out[i], withBudget ? v / step * step : v)
          << "levels " << shape.levels << " subblocks " << shape.subblocks << " block " << b
          << " value " << i << " step " << step;
    }
  }
  // The stream ends where the last block ends: the reader is left in its
  // zero bits, which decode as all-zero blocks.
  ASSERT_TRUE(unpacker.UnpackBlock(out.data()));
  for (int32_t v : out) ASSERT_EQ(v, 0);
}

TEST(RoundTripTest, EveryShapeAndModeComesBack) {
  std::vector<Shape> shapes;
  for (int levels = 0; levels <= 15; ++levels) {
    for (int subblocks : {1, 2, 3}) {
      shapes.push_back({levels, subblocks, levels <= 10 ? 4 : 1});
    }
  }
  for (int levels : {0, 1, 3, 7}) {
    for (int subblocks : {4, 5, 6, 7, 16, 31, 100}) shapes.push_back({levels, subblocks, 6});
  }
  shapes.push_back({0, 4095, 3});
  shapes.push_back({2, 4095, 2});

  std::mt19937 random(2024);
  std::set<int> modesSeen;
  int lossyBlocks = 0;
  for (const Shape& shape : shapes) {
    for (bool withBudget : {false, true}) {
      SCOPED_TRACE(testing::Message() << "levels " << shape.levels << " subblocks "
                                      << shape.subblocks << (withBudget ? " with" : " without")
                                      << " budget");
      RoundTrip(shape, withBudget, random, &modesSeen, &lossyBlocks);
      if (HasFatalFailure()) return;
    }
  }
  std::set<int> allModes = {0, 17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 29};
  for (int width = 3; width <= 16; ++width) allModes.insert(width);
  EXPECT_EQ(modesSeen, allModes);
  EXPECT_GT(lossyBlocks, 20) << "the budgets hardly ever raised the step";
}

// A whole file as the converter lays it out: the header written first, the
// packer's stream from byte 14, read through the ACM sound file. With one
// column the samples are the block values themselves.
TEST(RoundTripTest, AcmFileReadsBackTheValues) {
  testing_support::TempDir dir;
  const std::string path = dir.File("values.acm");
  const int subblocks = 5;
  const std::vector<int16_t> samples = {3, -1, 0, 0, 7, -32768, 32767, 0, 0, 0, 12, 4, 0};
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  AcmHeader header;
  header.sampleCount = static_cast<uint32_t>(samples.size());
  header.levels = 0;
  header.subblocks = subblocks;
  unsigned char headerBytes[kAcmHeaderSize];
  AcmWriteHeader(header, headerBytes);
  std::fwrite(headerBytes, 1, kAcmHeaderSize, out);
  int64_t streamBytes = 0;
  {
    Packer packer(out, 1, subblocks, -1);
    ASSERT_TRUE(packer.Init());
    for (size_t at = 0; at < samples.size(); at += subblocks) {
      int16_t block[subblocks] = {};
      for (size_t i = at; i < samples.size() && i < at + subblocks; ++i) block[i - at] = samples[i];
      packer.PackBlock(block);
    }
    streamBytes = packer.Finish();
  }
  std::fclose(out);
  EXPECT_EQ(static_cast<int64_t>(testing_support::ReadFileBytes(path).size()),
            kAcmHeaderSize + streamBytes);

  SoundFilePtr file(OpenSoundFile(path.c_str(), SoundFileType::Acm));
  ASSERT_TRUE(file);
  std::vector<int16_t> read(samples.size() + 3, 99);
  EXPECT_EQ(file->Read(read.data(), static_cast<int>(read.size())),
            static_cast<int>(samples.size()));
  read.resize(samples.size());
  EXPECT_EQ(read, samples);
}

}  // namespace
