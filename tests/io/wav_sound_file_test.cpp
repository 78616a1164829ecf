#include "io/wav_sound_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using testing_support::Bytes;
using testing_support::MakeWav;
using testing_support::OpenCapturing;
using testing_support::Opened;
using testing_support::PutLe32;
using testing_support::PutText;
using testing_support::Samples16;
using testing_support::TempDir;
using testing_support::WavFormat;

Opened OpenWav(const std::string& path, bool report = true) {
  const testing_support::ErrorLines lines;
  SoundFilePtr f(new WavSoundFile(path.c_str()));
  if (!f->OpenFile(report)) f.reset();
  return {std::move(f), lines.Text()};
}

std::vector<int16_t> ReadAll(SoundFile& f) {
  std::vector<int16_t> all;
  int16_t buffer[1000];
  int got;
  while ((got = f.Read(buffer, 1000)) > 0) all.insert(all.end(), buffer, buffer + got);
  return all;
}

struct AcceptCase {
  const char* name;
  WavFormat format;
  size_t dataBytes;
  int is16Bit;
  int32_t sampleCount;
};

class WavAcceptTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(WavAcceptTest, OpensWithCount) {
  const AcceptCase& c = GetParam();
  TempDir dir;
  Bytes data(c.dataBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 0x80);
  const std::string path = dir.Write("s.wav", MakeWav(c.format, data));
  Opened o = OpenWav(path);
  ASSERT_TRUE(o.file) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.file->Type(), SoundFileType::Wav);
  EXPECT_EQ(o.file->is16Bit, c.is16Bit);
  EXPECT_EQ(o.file->sampleCount, c.sampleCount);
  EXPECT_EQ(o.file->samplesLeft, c.sampleCount);
  const std::vector<int16_t> samples = ReadAll(*o.file);
  ASSERT_EQ(samples.size(), static_cast<size_t>(c.sampleCount));
  // The first data byte (0x80 unsigned, or 0x80 0x87 little-endian) shows
  // that reading starts right after the data chunk header.
  if (c.sampleCount > 0) {
    EXPECT_EQ(samples[0], c.is16Bit ? int16_t(0x8780) : int16_t(0));
  }
}

WavFormat Fmt(uint16_t bits, uint32_t formatSize, uint16_t channels = 1, bool fact = false,
             uint32_t dataSize = ~0u) {
  WavFormat s;
  s.bits = bits;
  s.formatSize = formatSize;
  s.channels = channels;
  s.fact = fact;
  s.dataSize = dataSize;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WavAcceptTest,
    testing::Values(
        AcceptCase{"Stereo16", Fmt(16, 16, 2), 4000, 1, 2000},
        AcceptCase{"Mono8", Fmt(8, 16), 1000, 0, 1000},
        AcceptCase{"FactChunk", Fmt(16, 16, 1, true), 10, 1, 5},
        AcceptCase{"Format18", Fmt(16, 18), 10, 1, 5},
        AcceptCase{"Format20", Fmt(16, 20), 10, 1, 5},
        // Bits per sample lies beyond a 14-byte chunk and reads as 0: 8-bit.
        AcceptCase{"Format14", Fmt(16, 14), 10, 0, 10},
        AcceptCase{"OddDataSize16", Fmt(16, 16), 11, 1, 5},
        AcceptCase{"EmptyData", Fmt(16, 16), 0, 1, 0},
        // The declared size counts only as far as the file bears it out.
        AcceptCase{"CutOffData", Fmt(16, 16, 1, false, 1000), 100, 1, 50},
        AcceptCase{"StreamingSize", Fmt(8, 16, 1, false, 0xFFFFFFFF), 33, 0, 33},
        AcceptCase{"ShorterDeclared", Fmt(16, 16, 1, false, 6), 100, 1, 3}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return std::string(info.param.name); });

struct RefuseCase {
  const char* name;
  Bytes bytes;
  const char* message;  // printed even when not reporting; null: "Not a WAV file"
};

Bytes WithChunkAfterFormat(const char* id) {
  Bytes b = MakeWav(Fmt(16, 16), {});
  b.resize(36);  // up to the data chunk header
  PutText(b, id);
  PutLe32(b, 4);
  PutLe32(b, 0);
  PutText(b, "data");
  PutLe32(b, 2);
  b.insert(b.end(), {1, 2});
  return b;
}

Bytes WithHugeFact() {
  Bytes b = MakeWav(Fmt(16, 16), {});
  b.resize(36);
  PutText(b, "fact");
  PutLe32(b, 0x7FFFFFF0);
  PutLe32(b, 0);
  return b;
}

Bytes WithFormat(uint16_t tag, uint16_t bits, uint32_t formatSize = 16) {
  WavFormat s = Fmt(bits, formatSize);
  s.formatTag = tag;
  return MakeWav(s, Bytes(8, 0));
}

std::vector<RefuseCase> RefuseCases() {
  const Bytes good = MakeWav(Fmt(16, 16), Samples16({1, 2}));
  std::vector<RefuseCase> cases = {
      {"Empty", {}, nullptr},
      {"TextFile", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'}, nullptr},
      {"RiffNotWave", [] { Bytes b = WithFormat(1, 16); b[8] = 'A'; return b; }(), nullptr},
      {"NoFormatChunk", [] { Bytes b = WithFormat(1, 16); b[12] = 'X'; return b; }(), "Unsupported WAV format"},
      {"Format40", WithFormat(1, 16, 40), "Unsupported WAV format"},
      {"FloatData", WithFormat(3, 32), "Unsupported WAV format"},
      {"Adpcm", WithFormat(2, 4), "Unsupported WAV format"},
      {"Bits24", WithFormat(1, 24), "Unsupported WAV format"},
      {"Bits12", WithFormat(1, 12), "Unsupported WAV format"},
      {"Bits32", WithFormat(1, 32), "Unsupported WAV format"},
      {"ListChunk", WithChunkAfterFormat("LIST"), "Unsupported WAV format"},
      {"FactLargerThanFile", WithHugeFact(), "Unsupported WAV format"},
  };
  // Cut inside every header: the RIFF header fails as "not a WAV file",
  // anything later as a WAV file we cannot use.
  for (size_t cut : {4u, 11u, 12u, 19u, 20u, 35u, 36u, 39u}) {
    cases.push_back({"", Bytes(good.begin(), good.begin() + cut),
                     cut < 12 ? nullptr : "Unsupported WAV format"});
  }
  return cases;
}

TEST(WavRefuseTest, EachRefusalHasItsMessage) {
  TempDir dir;
  int index = 0;
  for (const RefuseCase& c : RefuseCases()) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(index++));
    const std::string path = dir.Write("s.wav", c.bytes);
    for (bool report : {true, false}) {
      Opened o = OpenWav(path, report);
      EXPECT_FALSE(o.file);
      std::string expected;
      if (c.message != nullptr) {
        expected = std::string("Error: ") + c.message + ": '" + path + "'\n";
      } else if (report) {
        expected = "Error: Not a WAV file: '" + path + "'\n";
      }
      EXPECT_EQ(o.err, expected) << "report " << report;
    }
  }
}

// A file cut anywhere after the RIFF header, up to the last byte of the data
// chunk header, is a WAV file that cannot be used, whether named or detected:
// detection must stop there rather than read the header as raw samples. The
// whole file, with no data bytes, is the boundary and opens empty.
TEST(WavCutHeaderTest, CutAfterRiffHeaderIsUnsupported) {
  struct Layout {
    const char* name;
    WavFormat format;
  };
  const Layout layouts[] = {
      {"Format16", Fmt(16, 16)},       // data chunk header at 36..43
      {"Format14", Fmt(16, 14)},       // declared short: bytes 20..33
      {"Format20", Fmt(8, 20)},        // format bytes 20..39
      {"Fact", Fmt(16, 16, 1, true)},  // fact 36..47, data header 48..55
  };
  TempDir dir;
  for (const Layout& layout : layouts) {
    const Bytes whole = MakeWav(layout.format, {});
    for (size_t cut = 12; cut <= whole.size(); ++cut) {
      const std::string path =
          dir.Write("s.wav", Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
      for (SoundFileType type : {SoundFileType::Wav, SoundFileType::Auto}) {
        SCOPED_TRACE(std::string(layout.name) + " cut " + std::to_string(cut) + " type " +
                     std::to_string(static_cast<int>(type)));
        Opened o = OpenCapturing(path, type);
        if (cut < whole.size()) {
          EXPECT_FALSE(o.file);
          EXPECT_EQ(o.err, "Error: Unsupported WAV format: '" + path + "'\n");
        } else {
          ASSERT_TRUE(o.file) << o.err;
          EXPECT_EQ(o.err, "");
          EXPECT_EQ(o.file->Type(), SoundFileType::Wav);
          EXPECT_EQ(o.file->sampleCount, 0);
        }
      }
    }
  }
}

TEST(WavSoundFileTest, EightBitSamplesAreWidened) {
  TempDir dir;
  const std::string path = dir.Write("s.wav", MakeWav(Fmt(8, 16), {0x80, 0xFF, 0x00, 0x7F}));
  Opened o = OpenWav(path);
  ASSERT_TRUE(o.file);
  EXPECT_EQ(ReadAll(*o.file), (std::vector<int16_t>{0, 32512, -32768, -256}));
}

}  // namespace
