#include "coding/bit_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/support/capture_stream.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using encoder_test::CaptureStream;
using encoder_test::Fields;
using Bytes = std::vector<unsigned char>;

struct WriterCase {
  const char* name;
  Fields puts;
  Bytes bytes;  // what reaches the stream once flushed
};

TEST(BitWriterTest, WritesBytesLowBitFirstAndDropsTrailingZeros) {
  const WriterCase cases[] = {
      {"nothing", {}, {}},
      {"width 0 does nothing", {{0xFFFFFFFF, 0}}, {}},
      {"one bit", {{1, 1}}, {0x01}},
      {"bits above the width are ignored", {{0xFE, 1}, {0xFF, 2}}, {0x06}},
      {"sixteen zero bits", {{0, 16}}, {}},
      {"a zero byte before 05", {{0, 8}, {5, 8}}, {0x00, 0x05}},
      {"nine zeros between", {{0x80, 8}, {0, 32}, {0, 32}, {0, 8}, {1, 8}},
       {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {"zero partial byte is dropped", {{5, 3}, {0, 5}, {0, 4}}, {0x05}},
      {"zero bytes inside a word stay in place", {{0x01000001, 32}}, {0x01, 0x00, 0x00, 0x01}},
      {"zeros at the end are dropped", {{0x0101, 32}}, {0x01, 0x01}},
      {"zeros precede the last partial byte", {{0, 8}, {4, 3}}, {0x00, 0x04}},
      {"32 one bits at once", {{0xFFFFFFFF, 32}}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"32 bits across a word", {{1, 1}, {0xFFFFFFFF, 32}}, {0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"the high bits keep their order", {{0x5, 3}, {0x89ABCDEF, 32}},
       // 0x89ABCDEF << 3 | 5, as 35 bits: 7D 6F 5E 4D 04
       {0x7D, 0x6F, 0x5E, 0x4D, 0x04}},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStream stream;
    BitWriter writer(stream.file());
    ASSERT_TRUE(writer.Init());
    int64_t widths = 0;
    for (const auto& [value, width] : c.puts) {
      writer.Put(value, width);
      widths += width;
    }
    // Nothing goes out before a buffer is full.
    EXPECT_TRUE(stream.bytes().empty());
    writer.Flush();
    EXPECT_EQ(stream.bytes(), c.bytes);
    if (CaptureStream::kCountsWrites) {
      EXPECT_LE(stream.writes().size(), 2u);  // held-back zeros, then the rest
    }
    EXPECT_EQ(writer.bytesWritten, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(writer.totalBits, widths);
    writer.Flush();
    EXPECT_EQ(stream.bytes(), c.bytes) << "a second Flush wrote";
    EXPECT_EQ(writer.bytesWritten, static_cast<int64_t>(c.bytes.size()));
  }
}

// Any mix of widths, over many buffers with runs of zero bytes across their
// hand-overs, gives the stream that a bit-by-bit model gives, without its
// trailing zero bytes; PutAll over the same fields makes the same write
// calls as one Put per field.
TEST(BitWriterTest, MatchesBitByBitModelForRandomWidths) {
  std::mt19937 random(12345);
  for (int trial = 0; trial < 120; ++trial) {
    const Fields prefix = trial % 2 ? Fields{{0, 8}, {1, 3}} : Fields{};
    Fields fields;
    std::vector<bool> model;
    for (const auto& [value, width] : prefix) {
      for (int b = 0; b < width; ++b) model.push_back((value >> b) & 1);
    }
    // Short streams, and long ones of several buffers.
    const int puts = trial % 4 == 3 ? 20000 + static_cast<int>(random() % 60000)
                                    : 1 + static_cast<int>(random() % 80);
    // Sparse values in some trials so that long runs of zero bytes occur.
    const int density = static_cast<int>(random() % 4);
    for (int p = 0; p < puts; ++p) {
      const int width = random() % 3 == 0 ? static_cast<int>(random() % 33)
                                          : static_cast<int>(random() % 17);
      // Stretches of zeros far longer than a buffer in the sparse trials.
      const bool zeroRun = density == 0 && (p / 5000) % 2 == 1;
      const uint32_t value = !zeroRun && static_cast<int>(random() % 4) <= density
                                 ? static_cast<uint32_t>(random())
                                 : 0;
      fields.push_back({value, width});
      for (int b = 0; b < width; ++b) model.push_back((value >> b) & 1);
    }
    Bytes expected((model.size() + 7) / 8, 0);
    for (size_t i = 0; i < model.size(); ++i) {
      if (model[i]) expected[i / 8] |= static_cast<unsigned char>(1 << (i % 8));
    }
    while (!expected.empty() && expected.back() == 0) expected.pop_back();

    CaptureStream single;
    BitWriter one(single.file());
    ASSERT_TRUE(one.Init());
    for (const auto& [value, width] : prefix) one.Put(value, width);
    for (const auto& [value, width] : fields) one.Put(value, width);
    one.Flush();
    ASSERT_EQ(single.bytes(), expected) << "trial " << trial;
    EXPECT_EQ(one.totalBits, static_cast<int64_t>(model.size()));
    EXPECT_EQ(one.bytesWritten, static_cast<int64_t>(expected.size()));

    CaptureStream batched;
    BitWriter all(batched.file());
    ASSERT_TRUE(all.Init());
    for (const auto& [value, width] : prefix) all.Put(value, width);
    size_t next = 0;
    all.PutAll([&](uint32_t& value, int& width) {
      if (next == fields.size()) return false;
      value = fields[next].first;
      width = fields[next].second;
      ++next;
      return true;
    });
    all.Flush();
    EXPECT_EQ(batched.bytes(), single.bytes()) << "trial " << trial;
    if (CaptureStream::kCountsWrites) {
      EXPECT_EQ(batched.writes(), single.writes()) << "trial " << trial;
    }
    EXPECT_EQ(all.totalBits, one.totalBits);
    EXPECT_EQ(all.bytesWritten, one.bytesWritten);

    // Kept in memory, the stream is the model's bits, zero bytes included.
    BitWriter kept(nullptr);
    ASSERT_TRUE(kept.Init());
    for (const auto& [value, width] : prefix) kept.Put(value, width);
    for (const auto& [value, width] : fields) kept.Put(value, width);
    size_t size = 0;
    uint32_t tail = 0;
    int tailCount = 0;
    unsigned char* data = kept.Release(&size, &tail, &tailCount);
    ASSERT_EQ(size, model.size() / 8);
    ASSERT_EQ(tailCount, static_cast<int>(model.size() % 8));
    Bytes whole(data, data + size);
    std::free(data);
    if (tailCount > 0) whole.push_back(static_cast<unsigned char>(tail));
    while (!whole.empty() && whole.back() == 0) whole.pop_back();
    EXPECT_EQ(whole, expected) << "trial " << trial;
  }
}

TEST(BitWriterTest, CountersPassTwoToThe31) {
  CaptureStream stream;
  BitWriter writer(stream.file());
  ASSERT_TRUE(writer.Init());
  writer.totalBits = INT32_MAX;
  writer.bytesWritten = INT32_MAX;
  writer.pendingZeros = INT32_MAX;
  writer.Put(0, 8);
  writer.Put(0, 1);
  writer.Flush();  // all zeros: the held-back ones grow, none is written
  EXPECT_EQ(writer.totalBits, int64_t{INT32_MAX} + 9);
  EXPECT_EQ(writer.pendingZeros, int64_t{INT32_MAX} + 1);
  EXPECT_EQ(writer.bytesWritten, int64_t{INT32_MAX});
  EXPECT_TRUE(stream.bytes().empty());
}

TEST(BitWriterTest, BytesReachARealFile) {
  testing_support::TempDir dir;
  const std::string path = dir.File("bits.bin");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  {
    BitWriter writer(file);
    ASSERT_TRUE(writer.Init());
    writer.Put(0x80, 8);
    for (int i = 0; i < 9; ++i) writer.Put(0, 8);
    writer.Put(0x3, 2);
    writer.Put(0, 20);  // ends in two zero bytes and a zero partial byte
    writer.Flush();
    EXPECT_EQ(writer.bytesWritten, 11);
  }
  std::fclose(file);
  EXPECT_EQ(testing_support::ReadFileBytes(path),
            (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}));
}

}  // namespace
