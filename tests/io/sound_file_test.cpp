/*
 * Writes small files into a temporary directory, opens them through OpenCapturing, and checks the
 * reader and the error text that come back. The cases cover raw 8-bit and 16-bit data, type
 * detection, refusals, and data that ends early. ReadAll drains a reader through repeated Read
 * calls while samplesLeft falls from sampleCount to zero, so the tests that use it also check what
 * Read promises on each call. ASSERT on the opened file comes before its first use, because a
 * refused open gives a null file.
 */
#include "io/sound_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using testing_support::Bytes;
using testing_support::OpenCapturing;
using testing_support::Opened;
using testing_support::TempDir;

// Reads everything in chunks of the given size, checking the Read contract
// on every call.
std::vector<int16_t> ReadAll(SoundFile& f, int chunk) {
  // The chunk must be at least 1. A zero-length read returns 0, which equals the chunk and so
  // counts as a full read, and the loop would not end while samples are left.
  std::vector<int16_t> all;
  std::vector<int16_t> buffer(chunk);
  while (f.samplesLeft > 0) {
    // The filler is refreshed before each call, so a zero found past the returned count must have
    // been written by this Read and not left by an earlier one.
    std::fill(buffer.begin(), buffer.end(), int16_t{0x5A5A});
    const int32_t before = f.samplesLeft;
    const int got = f.Read(buffer.data(), chunk);
    EXPECT_GE(got, 0);
    EXPECT_LE(got, chunk);
    for (int i = got; i < chunk; ++i) EXPECT_EQ(buffer[i], 0) << "element " << i;
    // The exact countdown holds only for full reads. A short read may drop samplesLeft straight to
    // 0, as when the file shrank after opening and the rest of the count can't be delivered.
    if (got == chunk) {
      EXPECT_EQ(f.samplesLeft, before - got);
    }
    // Only the delivered samples are kept; the zero fill after them is not data.
    all.insert(all.end(), buffer.begin(), buffer.begin() + got);
    if (got < chunk) break;
  }
  return all;
}

// The detail is optional: without it the line ends after the message, and with it a colon and the
// detail in single quotes follow, so a name with a space stays readable.
TEST(ReportErrorTest, FormatsWithAndWithoutDetail) {
  // Declared before the first report, since its Text() has to hold all three lines in order.
  const testing_support::ErrorLines lines;
  ReportNoMemory();
  ReportError("Not a WAV file", "a b.wav");
  // A path longer than the line buffer on the stack still comes whole.
  const std::string longPath(3000, 'p');
  ReportError("No such file or directory", longPath.c_str());
  EXPECT_EQ(lines.Text(), "Error: Cannot allocate memory\nError: Not a WAV file: 'a b.wav'\n"
                          "Error: No such file or directory: '" + longPath + "'\n");
}

// Each unsigned byte becomes (byte - 128) * 256: 0x80 gives 0, 0xFF gives 127 * 256 = 32512, and
// 0x00 gives -32768. With chunks of 3, the five samples arrive as a full read and then a short one
// of 2.
TEST(RawSoundFileTest, EightBitBytesWidenInPlace) {
  TempDir dir;
  const std::string path = dir.Write("s.raw", {0x80, 0xFF, 0x00, 0x7F, 0x81});
  Opened o = OpenCapturing(path, SoundFileType::Raw8);
  ASSERT_TRUE(o.file);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.file->Type(), SoundFileType::Raw8);
  EXPECT_EQ(o.file->is16Bit, 0);
  EXPECT_EQ(o.file->sampleCount, 5);
  // Odd chunk sizes make the widening run over a partly used buffer.
  EXPECT_EQ(ReadAll(*o.file, 3), (std::vector<int16_t>{0, 32512, -32768, -256, 256}));
}

TEST(RawSoundFileTest, SixteenBitLittleEndianDropsOddLastByte) {
  TempDir dir;
  Bytes bytes;
  // The values run from -32768 up to 499 * 131 - 32768 = 32601, so they span nearly the whole
  // 16-bit range without wrapping, and each sample differs from its neighbours.
  for (int i = 0; i < 500; ++i) testing_support::PutLe16(bytes, static_cast<uint16_t>(i * 131 - 32768));
  // Makes 1001 bytes. Half a sample can't be delivered, so the count is 1001 / 2 = 500.
  bytes.push_back(0x7F);
  const std::string path = dir.Write("s.raw", bytes);
  Opened o = OpenCapturing(path, SoundFileType::Raw16);
  ASSERT_TRUE(o.file);
  EXPECT_EQ(o.file->Type(), SoundFileType::Raw16);
  EXPECT_EQ(o.file->sampleCount, 500);
  const std::vector<int16_t> all = ReadAll(*o.file, 7);
  ASSERT_EQ(all.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(all[i], static_cast<int16_t>(i * 131 - 32768));
  EXPECT_EQ(o.file->samplesLeft, 0);
}

TEST(RawSoundFileTest, ShortLastReadZeroFillsAndEnds) {
  TempDir dir;
  const std::string path = dir.Write("s.raw", Bytes(200, 0x11));
  Opened o = OpenCapturing(path, SoundFileType::Raw16);
  ASSERT_TRUE(o.file);
  std::vector<int16_t> buffer(4096, 0x5A5A);
  // 200 bytes hold 100 samples, so one oversized request returns 100, clears the other 3996
  // elements and ends the data.
  EXPECT_EQ(o.file->Read(buffer.data(), 4096), 100);
  EXPECT_EQ(buffer[99], 0x1111);
  for (int i = 100; i < 4096; ++i) ASSERT_EQ(buffer[i], 0);
  EXPECT_EQ(o.file->samplesLeft, 0);
  // Filled again so that the zeros checked next come from the read at the end, which still clears
  // the whole buffer although it returns 0.
  std::fill(buffer.begin(), buffer.end(), int16_t{0x5A5A});
  EXPECT_EQ(o.file->Read(buffer.data(), 4096), 0);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(buffer[i], 0);
  EXPECT_EQ(o.file->Read(buffer.data(), 0), 0);
  EXPECT_EQ(o.file->Read(buffer.data(), 1), 0);
  EXPECT_EQ(buffer[0], 0);
}

TEST(RawSoundFileTest, EmptyFileDeliversOnlyZeros) {
  TempDir dir;
  const std::string path = dir.Write("empty.raw", {});
  // An empty file is a valid source with no samples, not a failure, and that holds for detection
  // too.
  for (SoundFileType type : {SoundFileType::Raw8, SoundFileType::Raw16, SoundFileType::Auto}) {
    Opened o = OpenCapturing(path, type);
    ASSERT_TRUE(o.file) << static_cast<int>(type);
    EXPECT_EQ(o.file->sampleCount, 0);
    EXPECT_EQ(o.file->samplesLeft, 0);
    int16_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), int16_t{7});
    EXPECT_EQ(o.file->Read(buffer, 16), 0);
    for (int16_t s : buffer) EXPECT_EQ(s, 0);
  }
}

TEST(RawSoundFileTest, FileCutShortAfterOpeningEndsTheData) {
  TempDir dir;
  const std::string path = dir.Write("s.raw", Bytes(200000, 0x22));
  Opened o = OpenCapturing(path, SoundFileType::Raw8);
  ASSERT_TRUE(o.file);
  // The cut has to come after opening, so that sampleCount still stands for 200000 one-byte
  // samples while the file holds only 50000.
  ASSERT_EQ(truncate(path.c_str(), 50000), 0);
  // The stream may have buffered a little before the cut.
  const std::vector<int16_t> all = ReadAll(*o.file, 4096);
  EXPECT_GE(all.size(), 50000u);
  EXPECT_LT(all.size(), 60000u);
  // The declared count can no longer be reached; a caller looping on
  // samplesLeft must not wait for it.
  EXPECT_EQ(o.file->samplesLeft, 0);
}

// Passing over samples leaves the reader where reading them would: the
// samples after are the same, past the end of the data as well, in a WAV
// file after its header and in a file cut short after it was opened.
TEST(RawSoundFileTest, SkipLeavesTheReaderWhereReadingWould) {
  Bytes samples;
  // The cast keeps the low 16 bits, so the products wrap and give a varied pattern in which a
  // reader off by one sample would show.
  for (int i = 0; i < 3000; ++i) testing_support::PutLe16(samples, static_cast<uint16_t>(i * 7919));
  testing_support::WavFormat format;
  struct Case {
    const char* name;
    Bytes bytes;
    SoundFileType type;
    int64_t cutTo;  // bytes, after opening; -1: not cut
  };
  const std::vector<Case> cases = {
      {"raw 16-bit", samples, SoundFileType::Raw16, -1},
      {"raw 8-bit", samples, SoundFileType::Raw8, -1},
      {"WAV", testing_support::MakeWav(format, samples), SoundFileType::Wav, -1},
      {"cut short", samples, SoundFileType::Raw16, 2400},
  };
  // Skips and reads in turn, over the end of the data.
  const std::vector<std::pair<bool, int>> steps = {
      {true, 700}, {false, 100}, {true, 1}, {false, 999}, {true, 2000}, {false, 300}, {false, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Write("s", c.bytes);
    Opened whole = OpenCapturing(path, c.type);
    Opened skipping = OpenCapturing(path, c.type);
    ASSERT_TRUE(whole.file && skipping.file);
    // Both readers are open before the cut, so both start from the same count of 3000 while 2400
    // bytes hold just 1200 samples.
    if (c.cutTo >= 0) {
      ASSERT_EQ(truncate(path.c_str(), c.cutTo), 0);
    }
    for (const auto& [skip, n] : steps) {
      std::vector<int16_t> expected(n, 0x5A5A);
      // This reader takes every step by reading and so sets the expected position. The steps add
      // up to 4150 samples: past the end of 3000 16-bit samples, but inside the 6000 of the 8-bit
      // case.
      whole.file->Read(expected.data(), n);
      std::vector<int16_t> got(n, 0x5A5A);
      if (skip) {
        // What Skip leaves in the buffer is not compared; only the position counts, checked by
        // samplesLeft here and by the samples of the next read.
        skipping.file->Skip(got.data(), n);
      } else {
        skipping.file->Read(got.data(), n);
        EXPECT_EQ(got, expected);
      }
      EXPECT_EQ(skipping.file->samplesLeft, whole.file->samplesLeft);
    }
  }
}

TEST(RawSoundFileTest, ReadsOneSampleAtATime) {
  TempDir dir;
  // Low byte first: 0x34 0x12 reads as 0x1234, and 0xFF 0xFF as -1.
  const std::string path = dir.Write("s.raw", {0x34, 0x12, 0xFF, 0xFF});
  Opened o = OpenCapturing(path, SoundFileType::Raw16);
  ASSERT_TRUE(o.file);
  int16_t sample = 0x5A5A;
  EXPECT_EQ(o.file->Read(&sample, 1), 1);
  EXPECT_EQ(sample, 0x1234);
  EXPECT_EQ(o.file->Read(&sample, 1), 1);
  EXPECT_EQ(sample, -1);
  EXPECT_EQ(o.file->samplesLeft, 0);
  EXPECT_EQ(o.file->Read(&sample, 1), 0);
  EXPECT_EQ(sample, 0);
}

TEST(OpenSoundFileTest, MissingFileIsQuietOnlyWhenDetecting) {
  TempDir dir;
  const std::string path = dir.File("missing.raw");
  // Detection returns no file and prints nothing here, so a caller that needs a message for a
  // missing file has to supply it. Opening by a named type prints the system's reason with the
  // path.
  Opened detected = OpenCapturing(path, SoundFileType::Auto);
  EXPECT_FALSE(detected.file);
  EXPECT_EQ(detected.err, "");
  for (SoundFileType type : {SoundFileType::Raw8, SoundFileType::Raw16, SoundFileType::Wav}) {
    Opened typed = OpenCapturing(path, type);
    EXPECT_FALSE(typed.file);
    EXPECT_EQ(typed.err, "Error: No such file or directory: '" + path + "'\n") << type;
  }
}

TEST(OpenSoundFileTest, DirectoryIsRefused) {
  TempDir dir;
  for (SoundFileType type : {SoundFileType::Raw8, SoundFileType::Raw16, SoundFileType::Wav, SoundFileType::Acm}) {
    Opened typed = OpenCapturing(dir.path(), type);
    EXPECT_FALSE(typed.file);
    EXPECT_EQ(typed.err, "Error: Is a directory: '" + dir.path() + "'\n") << type;
  }
  // As with a missing file, detection refuses a directory without a message.
  Opened detected = OpenCapturing(dir.path(), SoundFileType::Auto);
  EXPECT_FALSE(detected.file);
  EXPECT_EQ(detected.err, "");
}

TEST(OpenSoundFileTest, DetectsTextAsRaw16) {
  TempDir dir;
  // Seven bytes give three samples and the last '!' is dropped. The first pair, 'h' 0x68 and 'e'
  // 0x65, reads as 0x6568.
  const std::string path = dir.Write("notes.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n', '!'});
  Opened o = OpenCapturing(path, SoundFileType::Auto);
  ASSERT_TRUE(o.file);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.file->Type(), SoundFileType::Raw16);
  EXPECT_EQ(o.file->sampleCount, 3);
  EXPECT_EQ(ReadAll(*o.file, 4096), (std::vector<int16_t>{0x6568, 0x6c6c, 0x0a6f}));
}

TEST(OpenSoundFileTest, DetectsWav) {
  TempDir dir;
  const std::string path =
      dir.Write("s.wav", testing_support::MakeWav({}, testing_support::Samples16({1, -2, 3})));
  Opened o = OpenCapturing(path, SoundFileType::Auto);
  ASSERT_TRUE(o.file);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.file->Type(), SoundFileType::Wav);
  EXPECT_EQ(ReadAll(*o.file, 2), (std::vector<int16_t>{1, -2, 3}));
}

TEST(OpenSoundFileTest, RefusedWavIsNotReadAsRawUnlessAskedTo) {
  TempDir dir;
  testing_support::WavFormat format;
  // Format tag 2 makes the WAV reader refuse the file. Detection then stops with an error and does
  // not fall back to raw, which would turn the header and encoded data into noise.
  format.formatTag = 2;
  const Bytes bytes = testing_support::MakeWav(format, Bytes(100, 0));
  const std::string path = dir.Write("adpcm.wav", bytes);
  Opened detected = OpenCapturing(path, SoundFileType::Auto);
  EXPECT_FALSE(detected.file);
  EXPECT_EQ(detected.err, "Error: Unsupported WAV format: '" + path + "'\n");
  Opened raw = OpenCapturing(path, SoundFileType::Raw16);
  ASSERT_TRUE(raw.file);
  EXPECT_EQ(raw.err, "");
  // Asked for as raw, the file is samples from its first byte, so the WAV header is counted too.
  EXPECT_EQ(raw.file->sampleCount, static_cast<int32_t>(bytes.size() / 2));
}

TEST(OpenSoundFileTest, UnknownTypeCodeOpensNothing) {
  TempDir dir;
  const std::string path = dir.Write("s.raw", Bytes(4, 0));
  // Values outside the known types must give a null file even though the path exists and is
  // readable.
  EXPECT_FALSE(OpenCapturing(path, static_cast<SoundFileType>(5)).file);
  EXPECT_FALSE(OpenCapturing(path, static_cast<SoundFileType>(-1)).file);
}

}  // namespace
