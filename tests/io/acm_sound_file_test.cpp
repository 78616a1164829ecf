#include "io/acm_sound_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "io/sound_file.h"
#include "tests/support/acm_support.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using testing_support::AcmBits;
using testing_support::AcmFileBytes;
using testing_support::Bytes;
using testing_support::OpenCapturing;
using testing_support::Opened;
using testing_support::TempDir;

// The name is always s.acm, so a test that opens two files in one dir has to finish reading the
// first before it makes the second.
Opened OpenAcm(const TempDir& dir, const Bytes& bytes) {
  return OpenCapturing(dir.Write("s.acm", bytes), SoundFileType::Acm);
}

// One Read of count samples, checking the zero fill and samplesLeft.
std::vector<int16_t> ReadOnce(SoundFile& f, int count) {
  // The fill is a nonzero pattern, so an element that Read failed to zero shows up in the check
  // below.
  std::vector<int16_t> buffer(static_cast<size_t>(count), int16_t{0x5A5A});
  const int32_t before = f.samplesLeft;
  const int got = f.Read(buffer.data(), count);
  EXPECT_GE(got, 0);
  EXPECT_LE(got, count);
  // The drop must equal the delivered count even when the read comes back short, because callers
  // loop on samplesLeft: with 4 left and 2 delivered, 2 remain for the next call.
  EXPECT_EQ(f.samplesLeft, before - got);
  for (int i = got; i < count; ++i) EXPECT_EQ(buffer[i], 0) << "element " << i;
  buffer.resize(static_cast<size_t>(got));
  return buffer;
}

// Values in linear mode 16, which codes any value: power 15, step 1.
AcmBits& PutLinearBlock(AcmBits& bits, const std::vector<std::vector<int>>& columns) {
  // With step 1 the amplitude equals the value written. The decoder takes the block's shape from
  // the file header, so columns must hold 2^levels lists of subblocks values each; another shape
  // would shift the bits of the blocks after it.
  bits.PutBlockHeader(15, 1);
  for (const auto& column : columns) {
    bits.PutMode(16);
    // The offset maps -32768..32767 onto the codes 0..65535, which just fill 16 bits: 10 goes out
    // as 32778.
    for (int v : column) bits.Put(static_cast<uint32_t>(v + 32768), 16);
  }
  return bits;
}

TEST(AcmSoundFileTest, RefusesWhatIsNoUsableAcmFile) {
  Bytes wrongMagic = AcmFileBytes(4, 1, 1, {});
  wrongMagic[0] = 0x98;
  Bytes cut = AcmFileBytes(4, 1, 1, {});
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty file", {}},
      {"header cut at 13 bytes", cut},
      {"wrong magic", wrongMagic},
      {"subblocks 0", AcmFileBytes(4, 3, 0, {0xFF, 0xFF})},
      {"sample count 2^31", AcmFileBytes(0x80000000u, 0, 1, {})},
      {"sample count 2^32 - 1", AcmFileBytes(0xFFFFFFFFu, 0, 1, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Write("s.acm", c.bytes);
    Opened typed = OpenCapturing(path, SoundFileType::Acm);
    EXPECT_FALSE(typed.file);
    EXPECT_EQ(typed.err, "Error: Not an ACM file: '" + path + "'\n");
    // Detection passes over it quietly and ends at raw 16-bit data.
    Opened detected = OpenCapturing(path, SoundFileType::Auto);
    ASSERT_TRUE(detected.file);
    EXPECT_EQ(detected.err, "");
    EXPECT_EQ(detected.file->Type(), SoundFileType::Raw16);
    EXPECT_EQ(detected.file->sampleCount, static_cast<int32_t>(c.bytes.size() / 2));
  }
}

// Unlike a bad header, a missing file leaves nothing to fall back on, so detection gives no reader
// either, but stays silent.
TEST(AcmSoundFileTest, MissingFile) {
  TempDir dir;
  const std::string path = dir.File("none.acm");
  Opened typed = OpenCapturing(path, SoundFileType::Acm);
  EXPECT_FALSE(typed.file);
  EXPECT_EQ(typed.err, "Error: No such file or directory: '" + path + "'\n");
  Opened detected = OpenCapturing(path, SoundFileType::Auto);
  EXPECT_FALSE(detected.file);
  EXPECT_EQ(detected.err, "");
}

TEST(AcmSoundFileTest, TypedAndDetectedOpenGiveTheSameReader) {
  AcmBits bits;
  PutLinearBlock(bits, {{10}, {4}});
  TempDir dir;
  const std::string path = dir.Write("s.acm", AcmFileBytes(2, 1, 1, bits.bytes()));
  for (SoundFileType type : {SoundFileType::Acm, SoundFileType::Auto}) {
    SCOPED_TRACE(type);
    Opened o = OpenCapturing(path, type);
    ASSERT_TRUE(o.file);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.file->Type(), SoundFileType::Acm);
    EXPECT_EQ(o.file->is16Bit, 1);
    EXPECT_EQ(o.file->sampleCount, 2);
    EXPECT_EQ(o.file->samplesLeft, 2);
    EXPECT_EQ(ReadOnce(*o.file, 3), (std::vector<int16_t>{5, 8}));
  }
}

TEST(AcmSoundFileTest, EmptyFileAndEmptyReads) {
  TempDir dir;
  Opened o = OpenAcm(dir, AcmFileBytes(0, 7, 16, {}));
  ASSERT_TRUE(o.file);
  EXPECT_EQ(o.file->sampleCount, 0);
  EXPECT_EQ(ReadOnce(*o.file, 4096).size(), 0u);

  Opened two = OpenAcm(dir, AcmFileBytes(2, 0, 2, {}));
  ASSERT_TRUE(two.file);
  int16_t sentinel = 0x5A5A;
  EXPECT_EQ(two.file->Read(&sentinel, 0), 0);  // count 0 writes nothing
  EXPECT_EQ(sentinel, 0x5A5A);
  EXPECT_EQ(two.file->samplesLeft, 2);
}

TEST(AcmSoundFileTest, SamplesAreTheSynthesisShiftedByLevels) {
  struct Case {
    const char* name;
    int levels, subblocks;
    std::vector<std::vector<std::vector<int>>> blocks;  // block, column, row
    std::vector<int16_t> samples;
  };
  const Case cases[] = {
      // 11 and 17 after the synthesis; then 16 and -16 with the carried pair.
      {"levels 1", 1, 1, {{{10}, {4}}, {{-3}, {7}}}, {5, 8, 8, -8}},
      // 11, 18, 46, 44 after the synthesis.
      {"levels 2", 2, 1, {{{10}, {4}, {-6}, {2}}}, {2, 4, 11, 11}},
      {"levels 0: the amplitudes", 0, 3, {{{-32768, 7, 32767}}}, {-32768, 7, 32767}},
      // 32768 and 98303 leave the 16-bit range: their low 16 bits, unclipped.
      {"levels 1, no clipping", 1, 1, {{{32767}, {-32768}}}, {16384, -16385}},
  };
  // The shift rounds down: 11 and 17 give 5 and 8 at levels 1, while 46 and 44 both give 11 at
  // levels 2. In the last case 32768 >> 1 is 16384, and 98303 >> 1 is 49151, whose low 16 bits
  // read as signed are -16385.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcmBits bits;
    for (const auto& block : c.blocks) PutLinearBlock(bits, block);
    TempDir dir;
    const auto count = static_cast<uint32_t>(c.samples.size());
    Opened o = OpenAcm(dir, AcmFileBytes(count, c.levels, c.subblocks, bits.bytes()));
    ASSERT_TRUE(o.file);
    EXPECT_EQ(ReadOnce(*o.file, 4096), c.samples);
    EXPECT_EQ(o.file->samplesLeft, 0);
    EXPECT_EQ(ReadOnce(*o.file, 16).size(), 0u);
  }
}

TEST(AcmSoundFileTest, LastBlockDeliversOnlyUpToTheSampleCount) {
  // 5000 samples in blocks of 2048: the third block delivers 904.
  TempDir dir;
  // A block holds 2^levels times subblocks samples: 128 x 16 = 2048 here and 128 x 10 = 1280
  // below.
  Opened o = OpenAcm(dir, AcmFileBytes(5000, 7, 16, {}));
  ASSERT_TRUE(o.file);
  EXPECT_EQ(ReadOnce(*o.file, 2048).size(), 2048u);
  EXPECT_EQ(ReadOnce(*o.file, 2048).size(), 2048u);
  EXPECT_EQ(ReadOnce(*o.file, 2048).size(), 904u);
  EXPECT_EQ(ReadOnce(*o.file, 2048).size(), 0u);

  // Blocks of 1280 in requests of 4096: the first request takes four blocks.
  Opened p = OpenAcm(dir, AcmFileBytes(5000, 7, 10, {}));
  ASSERT_TRUE(p.file);
  // Three blocks give 3840, so 256 come from the fourth. Its other 1024 values must be kept for
  // the next call, which wants only 904 of them.
  EXPECT_EQ(ReadOnce(*p.file, 4096).size(), 4096u);
  EXPECT_EQ(p.file->samplesLeft, 904);
  EXPECT_EQ(ReadOnce(*p.file, 4096).size(), 904u);
  EXPECT_EQ(p.file->samplesLeft, 0);
}

TEST(AcmSoundFileTest, FourthBlockIsUnpackedWithinTheFirstRequest) {
  // Three all-zero blocks of 1280 (660 bits each), then a fourth whose first
  // column has an invalid mode: the first request stops at 3 x 1280.
  AcmBits bits;
  // A zero block is a 20-bit header and 128 column modes of 5 bits, 20 + 640 = 660 bits, so the
  // two runs of 990 bits make exactly three blocks.
  bits.Put(0, 3 * 660 / 2).Put(0, 3 * 660 / 2).PutBlockHeader(0, 0).PutMode(1);
  TempDir dir;
  Opened o = OpenAcm(dir, AcmFileBytes(5000, 7, 10, bits.bytes()));
  ASSERT_TRUE(o.file);
  EXPECT_EQ(ReadOnce(*o.file, 4096).size(), 3840u);
  // 5000 - 3840 = 1160: the failed block uses up none of the count.
  EXPECT_EQ(o.file->samplesLeft, 1160);
  // The bits after the mode field (all past the end) are a zero block.
  EXPECT_EQ(ReadOnce(*o.file, 4096).size(), 1160u);
}

TEST(AcmSoundFileTest, DamagedBlockStopsOneReadAndDecodingGoesOnAfterIt) {
  struct Case {
    const char* name;
    void (*damage)(AcmBits&);
  };
  const Case cases[] = {
      {"invalid mode", [](AcmBits& b) { b.PutMode(16).Put(99 + 32768, 16).PutMode(30); }},
      {"invalid grouped code", [](AcmBits& b) { b.PutMode(19).Put(27, 5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // levels 1: block 10, 4 gives 5, 8; the damaged block changes no carry,
    // so -3, 7 still gives 8, -8.
    AcmBits bits;
    PutLinearBlock(bits, {{10}, {4}});
    bits.PutBlockHeader(15, 1);
    c.damage(bits);
    PutLinearBlock(bits, {{-3}, {7}});
    TempDir dir;
    Opened o = OpenAcm(dir, AcmFileBytes(4, 1, 1, bits.bytes()));
    ASSERT_TRUE(o.file);
    EXPECT_EQ(ReadOnce(*o.file, 4), (std::vector<int16_t>{5, 8}));
    EXPECT_EQ(o.file->samplesLeft, 2);
    EXPECT_EQ(ReadOnce(*o.file, 4), (std::vector<int16_t>{8, -8}));
    EXPECT_EQ(o.file->samplesLeft, 0);

    // Stopped at the damage, the damaged block and all after it are silence.
    Opened stopped = OpenAcm(dir, AcmFileBytes(4, 1, 1, bits.bytes()));
    ASSERT_TRUE(stopped.file);
    auto& acm = static_cast<AcmSoundFile&>(*stopped.file);
    acm.StopAtDamage();
    EXPECT_EQ(ReadOnce(acm, 1), (std::vector<int16_t>{5}));
    EXPECT_EQ(ReadOnce(acm, 4), (std::vector<int16_t>{8, 0, 0}));
    EXPECT_EQ(acm.DamagedAt(), 2);
  }
}

// Every sample of f, read count at a time, with the Read contract checked.
// A read stopped by a damaged block may deliver nothing; the next goes on.
std::vector<int16_t> ReadAllBy(SoundFile& f, int count) {
  std::vector<int16_t> all;
  for (int empty = 0; f.samplesLeft > 0 && empty < 100;) {
    const std::vector<int16_t> got = ReadOnce(f, count);
    empty = got.empty() ? empty + 1 : 0;
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

TEST(AcmSoundFileTest, StoppedAtDamageTheSamplesDoNotDependOnTheReadSizes) {
  struct Case {
    const char* name;
    uint32_t count;
    int damagedBlock;  // -1: none
    int32_t damagedAt;
  };
  const Case cases[] = {
      {"damage inside the first read of 4096", 10000, 100, 3200},
      {"the first block", 10000, 0, 0},
      {"the last block, cut by the count", 3210, 100, 3200},
      {"no damage", 10000, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path =
        dir.Write("d.acm", testing_support::DamagedAcmFile(c.count, c.damagedBlock));
    // The samples before the damage, as the reader without a stop gives them.
    std::vector<int16_t> want;
    {
      SoundFilePtr plain(OpenSoundFile(path.c_str(), SoundFileType::Acm));
      ASSERT_TRUE(plain);
      want = ReadOnce(*plain, c.damagedAt >= 0 ? c.damagedAt : static_cast<int>(c.count));
      ASSERT_EQ(want.size(), c.damagedAt >= 0 ? static_cast<size_t>(c.damagedAt) : c.count);
      if (c.damagedAt >= 0) {
        // Read on, unstopped, it decodes the bits after the damage as sound.
        std::vector<int16_t> after = ReadAllBy(*plain, 4096);
        EXPECT_NE(after, std::vector<int16_t>(after.size(), 0));
      }
    }
    want.insert(want.end(), c.count - want.size(), int16_t{0});
    for (int size : {1, 7, 4096, 65536, static_cast<int>(c.count)}) {
      SCOPED_TRACE(size);
      SoundFilePtr f(OpenSoundFile(path.c_str(), SoundFileType::Acm));
      ASSERT_TRUE(f);
      auto& acm = static_cast<AcmSoundFile&>(*f);
      acm.StopAtDamage();
      EXPECT_EQ(acm.DamagedAt(), -1);
      EXPECT_EQ(ReadAllBy(acm, size), want);
      EXPECT_EQ(acm.DamagedAt(), c.damagedAt);
      EXPECT_EQ(ReadOnce(acm, 16).size(), 0u);
    }
  }
}

TEST(AcmSoundFileTest, SampleCountFarBeyondTheStreamReadsZerosToTheEnd) {
  AcmBits bits;
  PutLinearBlock(bits, {{300}, {-20}, {0}, {1}});
  TempDir dir;
  // Levels 2 with one subblock gives blocks of 4 samples, and the stream codes just one of them.
  // The rest of the million comes from bits past the end, which read as zero.
  Opened o = OpenAcm(dir, AcmFileBytes(1000000, 2, 1, bits.bytes()));
  ASSERT_TRUE(o.file);
  int64_t delivered = 0;
  int nonzero = 0;
  while (o.file->samplesLeft > 0) {
    const std::vector<int16_t> got = ReadOnce(*o.file, 4096);
    // Without this stop, a reader that delivers nothing would leave samplesLeft above 0 and the
    // loop would never end.
    ASSERT_FALSE(got.empty());
    for (int16_t s : got) nonzero += s != 0;
    delivered += static_cast<int64_t>(got.size());
  }
  EXPECT_EQ(delivered, 1000000);
  EXPECT_GT(nonzero, 0);
}

TEST(AcmSoundFileTest, WidestRowsAndLargestBlock) {
  // 32768 columns of one row: the synthesis runs its widest pass.
  TempDir dir;
  // 40000 samples need two blocks of 32768, the second giving 7232, so the step from one block to
  // the next also runs at full width.
  Opened wide = OpenAcm(dir, AcmFileBytes(40000, 15, 1, {}));
  ASSERT_TRUE(wide.file);
  std::vector<int16_t> all;
  while (wide.file->samplesLeft > 0) {
    const std::vector<int16_t> got = ReadOnce(*wide.file, 4096);
    ASSERT_FALSE(got.empty());
    all.insert(all.end(), got.begin(), got.end());
  }
  EXPECT_EQ(all, std::vector<int16_t>(40000, 0));

  // 32768 x 4095 values: the open either gets the block or fails silently.
  Opened largest = OpenAcm(dir, AcmFileBytes(0, 15, 4095, {}));
  EXPECT_EQ(largest.err, "");
  // The block has 134,184,960 values and memory for it may not be had, so a null file is accepted.
  // An opened one has a sample count of 0 and must deliver nothing.
  if (largest.file) {
    EXPECT_EQ(ReadOnce(*largest.file, 16).size(), 0u);
  }
}

// The checkpoints of a long file of the widest blocks stay within their
// memory, their spacing doubled, and seeks still find every sample.
TEST(AcmSoundFileTest, CheckpointsStayWithinTheirMemory) {
  TempDir dir;
  AcmBits bits;
  PutLinearBlock(bits, {{300}, {-20}});
  Opened o = OpenAcm(dir, AcmFileBytes(3000000, 15, 1, bits.bytes()));
  ASSERT_TRUE(o.file);
  auto& acm = static_cast<AcmSoundFile&>(*o.file);
  const std::vector<int16_t> first = ReadOnce(acm, 40000);
  ASSERT_TRUE(acm.BuildIndex(nullptr, nullptr));
  EXPECT_GT(acm.IndexBytes(), AcmSoundFile::kIndexBytes / 4);
  EXPECT_LE(acm.IndexBytes(), AcmSoundFile::kIndexBytes);
  EXPECT_EQ(acm.samplesLeft, 3000000 - 40000);
  ASSERT_TRUE(acm.Seek(2999990));
  EXPECT_EQ(ReadOnce(acm, 100).size(), 10u);
  ASSERT_TRUE(acm.Seek(0));
  EXPECT_EQ(ReadOnce(acm, 40000), first);
}

// compare, run in dir with args, must print exactly expected.
void ExpectCompare(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& expected) {
  // Running in dir lets args name files without a path. The program prints those names, so the
  // expected text does not depend on where dir lies.
  const testing_support::RunResult r = testing_support::Run(COMPARE_PROGRAM, args, dir);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(AcmCompareTest, ConversionVectorsMeasureAsRecorded) {
  const std::string root = testing_support::TestData("vectors");
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string dir = entry.path().string();
    SCOPED_TRACE(dir);
    std::vector<std::string> args;
    // Arguments are split at white space with no quoting, so compare.args cannot hold one that
    // contains a space.
    std::istringstream words(testing_support::ReadFileText(dir + "/compare.args"));
    for (std::string w; words >> w;) args.push_back(w);
    ExpectCompare(dir, args, testing_support::ReadFileText(dir + "/compare.stdout"));
    ++checked;
  }
  // An empty root would pass the loop without a single check. The fixed count catches a lost
  // vector and has to change when a directory is added or removed.
  EXPECT_EQ(checked, 6);
}

// compare reads a damaged file as the reader without a stop reads it in
// its requests of 4096: each request stops at a damaged block and the rest
// of its buffer is zeros; the next goes on after the damage.
TEST(AcmCompareTest, DamagedFileReadAsTheUnstoppedReaderReadsIt) {
  TempDir dir;
  const std::string path = dir.Write("d.acm", testing_support::DamagedAcmFile(10000, 100));
  SoundFilePtr f(OpenSoundFile(path.c_str(), SoundFileType::Acm));
  ASSERT_TRUE(f);
  // The buffers of those requests, side by side with a raw file that holds
  // them, differ nowhere.
  std::vector<int16_t> buffers;
  int largest = 0;
  while (f->samplesLeft > 0) {
    std::vector<int16_t> chunk = ReadOnce(*f, 4096);
    chunk.resize(4096, 0);
    for (int16_t v : chunk) largest = std::max(largest, std::abs(static_cast<int>(v)));
    buffers.insert(buffers.end(), chunk.begin(), chunk.end());
  }
  ASSERT_GT(buffers.size(), 10000u);
  dir.Write("b.raw", testing_support::Samples16(buffers));
  const testing_support::RunResult r =
      testing_support::Run(COMPARE_PROGRAM, {"d.acm", "-16", "b.raw"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string largestLine =
      "Max. abs. value in the 1st file: " + std::to_string(largest) + "\n";
  EXPECT_NE(r.out.find(largestLine), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Max. error: 0\nMean square error: 0\n"), std::string::npos) << r.out;

  // Silence from the damage on would differ from those buffers.
  SoundFilePtr stopped(OpenSoundFile(path.c_str(), SoundFileType::Acm));
  ASSERT_TRUE(stopped);
  static_cast<AcmSoundFile&>(*stopped).StopAtDamage();
  std::vector<int16_t> silenced = ReadAllBy(*stopped, 4096);
  ASSERT_EQ(silenced.size(), 10000u);
  EXPECT_FALSE(std::equal(silenced.begin(), silenced.end(), buffers.begin()));
}

TEST(AcmCompareTest, HandMadeFileTypedAndDetected) {
  AcmBits bits;
  PutLinearBlock(bits, {{10}, {4}});
  PutLinearBlock(bits, {{-3}, {7}});  // 5, 8, 8, -8
  TempDir dir;
  dir.Write("x.acm", AcmFileBytes(4, 1, 1, bits.bytes()));
  dir.Write("y.raw", testing_support::Samples16({5, 8, 8, -10}));
  // Only the last pair differs, -8 against -10: the largest error is 2, the mean square is 2 * 2 /
  // 4 = 1 and its root is 1.
  const std::string result =
      "x.acm\tACM\t4 samples\n"
      "y.raw\tRAW16\t4 samples\n"
      "Comparing...\n"
      "Max. abs. value in the 1st file: 8\n"
      "Max. abs. value in the 2nd file: 10\n"
      "Max. error: 2\n"
      "Mean square error: 1\n"
      "Root mean square error:      1.000\n";
  const std::string banner = "Sound signal comparator v1.0 beta\n";
  // The three runs give both types, then one type in capitals with the other file detected, then
  // no type; the output must stay the same.
  ExpectCompare(dir.path(), {"-acm", "x.acm", "-16", "y.raw"}, banner + result);
  ExpectCompare(dir.path(), {"-ACM", "x.acm", "y.raw"}, banner + result);
  ExpectCompare(dir.path(), {"x.acm", "y.raw"}, banner + result);
}

}  // namespace
