/*
 * Checks how the bit writer packs fields of 0 to 32 bits into bytes, low bit first, and when those
 * bytes reach the stream. Zero bytes are counted instead of written until a nonzero byte follows,
 * so a stream never ends in zeros and the counters must be read with that in mind. A capturing
 * stream records both the bytes and the size of each write call, since the tests fix the write
 * pattern as well as the content. Fixed cases come first, then a comparison with a simple bit
 * model, then large counters and a real file.
 */
#include "encoder/bit_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/encoder/capture_stream.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using encoder_test::CaptureStream;
using encoder_test::Fields;
using Bytes = std::vector<unsigned char>;

// puts holds value and width pairs in the order they are put, and flush tells whether Flush
// follows them. pendingZeros is the number of zero bytes still held back at the end, which are in
// neither bytes nor writes.
struct WriterCase {
  const char* name;
  Fields puts;
  bool flush;
  Bytes bytes;                 // what reaches the stream
  std::vector<size_t> writes;  // in these write calls
  int64_t pendingZeros;
};

TEST(BitWriterTest, WritesBytesLowBitFirstAndHoldsBackTrailingZeros) {
  // For bits above the width, 0xFE cut to one bit gives 0 and 0xFF cut to two bits gives 3, placed
  // one bit up: 3 << 1 = 0x06. In the nine-zero case, 0x80 goes out alone, the zeros wait until
  // the final 1 arrives, and they then leave in calls of 4, 4 and 1 before it.
  const WriterCase cases[] = {
      {"width 0 does nothing", {{0xFFFFFFFF, 0}}, true, {}, {}, 0},
      {"one bit", {{1, 1}}, true, {0x01}, {1}, 0},
      {"bits above the width are ignored", {{0xFE, 1}, {0xFF, 2}}, true, {0x06}, {1}, 0},
      {"sixteen zero bits", {{0, 16}}, true, {}, {}, 2},
      {"held-back zero goes out before 05", {{0, 8}, {5, 8}}, false, {0x00, 0x05}, {1, 1}, 0},
      {"nine zeros in writes of 4, 4 and 1",
       {{0x80, 8}, {0, 8}, {0, 8}, {0, 8}, {0, 8}, {0, 8}, {0, 8}, {0, 8}, {0, 8}, {0, 8},
        {1, 8}},
       false,
       {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
       {1, 4, 4, 1, 1},
       0},
      {"zero partial byte is dropped", {{5, 3}, {0, 5}, {0, 4}}, true, {0x05}, {1}, 0},
      {"zero bytes inside a write stay in place", {{0x01000001, 32}}, false,
       {0x01, 0x00, 0x00, 0x01}, {4}, 0},
      {"zeros at the end of a write are held back", {{0x0101, 32}}, false, {0x01, 0x01}, {2}, 2},
      {"pending zeros precede the last partial byte", {{0, 8}, {4, 3}}, true, {0x00, 0x04},
       {1, 1}, 0},
      {"32 one bits at once", {{0xFFFFFFFF, 32}}, false, {0xFF, 0xFF, 0xFF, 0xFF}, {4}, 0},
      {"32 bits split into 31 and 1", {{1, 1}, {0xFFFFFFFF, 32}}, true,
       {0xFF, 0xFF, 0xFF, 0xFF, 0x01}, {4, 1}, 0},
      {"split keeps the order of the high bits", {{0x5, 3}, {0x89ABCDEF, 32}}, true,
       // 0x89ABCDEF << 3 | 5, as 35 bits: 7D 6F 5E 4D 04
       {0x7D, 0x6F, 0x5E, 0x4D, 0x04}, {4, 1}, 0},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStream stream;
    BitWriter writer(stream.file());
    int64_t widths = 0;
    for (const auto& [value, width] : c.puts) {
      writer.Put(value, width);
      widths += width;
      // Whole bytes leave the bit buffer within the Put that completes them, so at most seven bits
      // wait between calls.
      EXPECT_LT(writer.bitCount, 8);
    }
    if (c.flush) writer.Flush();
    EXPECT_EQ(stream.bytes(), c.bytes);
    EXPECT_EQ(stream.writes(), c.writes);
    // Held-back zeros are not in bytesWritten, whereas totalBits below counts the full width of
    // each field, zeros included.
    EXPECT_EQ(writer.bytesWritten, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(writer.pendingZeros, c.pendingZeros);
    EXPECT_EQ(writer.totalBits, widths);
    if (c.flush) {
      EXPECT_EQ(writer.bitCount, 0);
      EXPECT_EQ(writer.bitBuffer, 0u);
      // The first Flush has emptied the bit buffer, so a repeated one must not write the partial
      // byte again.
      writer.Flush();
      EXPECT_EQ(stream.bytes(), c.bytes) << "a second Flush wrote";
      EXPECT_EQ(writer.bytesWritten, static_cast<int64_t>(c.bytes.size()));
    }
  }
}

// Any mix of widths gives the stream that a bit-by-bit model gives, without
// its trailing zero bytes; PutAll over the same fields makes the same write
// calls as one Put per field.
TEST(BitWriterTest, MatchesBitByBitModelForRandomWidths) {
  // The fixed seed makes a failing trial number repeatable.
  std::mt19937 random(12345);
  for (int trial = 0; trial < 300; ++trial) {
    // In half the trials both writers start at an odd bit position with a
    // zero byte held back, so that PutAll begins on its slow path.
    const Fields prefix = trial % 2 ? Fields{{0, 8}, {1, 3}} : Fields{};
    Fields fields;
    std::vector<bool> model;
    for (const auto& [value, width] : prefix) {
      for (int b = 0; b < width; ++b) model.push_back((value >> b) & 1);
    }
    const int puts = 1 + static_cast<int>(random() % 80);
    // Sparse values in some trials so that runs of zero bytes occur; dense
    // narrow fields in others, which take PutAll's fast path.
    const int density = static_cast<int>(random() % 4);
    for (int p = 0; p < puts; ++p) {
      // A third of the fields take widths of 0 to 32, the others 0 to 16, so empty and full-width
      // fields both turn up.
      const int width = random() % 3 == 0 ? static_cast<int>(random() % 33)
                                          : static_cast<int>(random() % 17);
      // At density 0 about one value in four is random and the rest are zero; at density 3 all of
      // them are random.
      const uint32_t value =
          static_cast<int>(random() % 4) <= density ? static_cast<uint32_t>(random()) : 0;
      fields.push_back({value, width});
      for (int b = 0; b < width; ++b) model.push_back((value >> b) & 1);
    }
    // The bit count is rounded up to whole bytes, so 11 bits need two. Bit 9 of the model, for
    // example, lands in byte 1 as 1 << 1.
    Bytes expected((model.size() + 7) / 8, 0);
    for (size_t i = 0; i < model.size(); ++i) {
      if (model[i]) expected[i / 8] |= static_cast<unsigned char>(1 << (i % 8));
    }
    while (!expected.empty() && expected.back() == 0) expected.pop_back();

    CaptureStream single;
    BitWriter one(single.file());
    for (const auto& [value, width] : prefix) one.Put(value, width);
    for (const auto& [value, width] : fields) one.Put(value, width);
    one.Flush();
    ASSERT_EQ(single.bytes(), expected) << "trial " << trial;
    // Held-back zeros also go out in pieces, so no call passes more than four bytes.
    for (size_t w : single.writes()) EXPECT_LE(w, 4u);
    EXPECT_EQ(one.totalBits, static_cast<int64_t>(model.size()));

    CaptureStream batched;
    BitWriter all(batched.file());
    for (const auto& [value, width] : prefix) all.Put(value, width);
    size_t next = 0;
    // PutAll pulls fields from this callback until it returns false. An empty field still returns
    // true, so a width of 0 does not end the run.
    all.PutAll([&](uint32_t& value, int& width) {
      if (next == fields.size()) return false;
      value = fields[next].first;
      width = fields[next].second;
      ++next;
      return true;
    });
    all.Flush();
    EXPECT_EQ(batched.bytes(), single.bytes()) << "trial " << trial;
    EXPECT_EQ(batched.writes(), single.writes()) << "trial " << trial;
    EXPECT_EQ(all.totalBits, one.totalBits);
    EXPECT_EQ(all.bytesWritten, one.bytesWritten);
    EXPECT_EQ(all.pendingZeros, one.pendingZeros);
  }
}

TEST(BitWriterTest, CountersPassTwoToThe31) {
  CaptureStream stream;
  BitWriter writer(stream.file());
  // The counters are set directly, since reaching these values through Put would take billions of
  // bits. One zero byte then lifts pendingZeros to 2^31, and the 8 + 1 bits give the 9 added to
  // totalBits.
  writer.totalBits = INT32_MAX;
  writer.bytesWritten = INT32_MAX;
  writer.pendingZeros = INT32_MAX;
  writer.Put(0, 8);
  writer.Put(0xFFFFFFFF, 1);  // the pending zeros must not be written here
  // Flush is not called: the partial byte is nonzero, so about two gigabytes of held-back zeros
  // would have to go out ahead of it.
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
    writer.Put(0x80, 8);
    for (int i = 0; i < 9; ++i) writer.Put(0, 8);
    writer.Put(0x3, 2);
    writer.Put(0, 20);  // ends in two zero bytes and a zero partial byte
    writer.Flush();
    // 0x80, the nine zeros and 0x03 make 11 bytes. The nine zeros count because a nonzero byte
    // follows them; the zeros after 0x03 do not.
    EXPECT_EQ(writer.bytesWritten, 11);
  }
  // Closing the file pushes out what stdio still buffers, so it must come before the file is read
  // back.
  std::fclose(file);
  EXPECT_EQ(testing_support::ReadFileBytes(path),
            (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}));
}

}  // namespace
