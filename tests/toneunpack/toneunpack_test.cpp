// End-to-end runs of the built toneunpack, with tonepack making its ACM
// input and compare checking what it wrote.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>  // symlink
#endif

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/acm_support.h"
#include "tests/support/test_support.h"
#include "toneunpack/command_line.h"
#include "tonepack/tonepack.hpp"

using namespace tonepack::internal;

namespace {

using testing_support::Bytes;
using testing_support::MakeWav;
using testing_support::ReadFileBytes;
using testing_support::RunResult;
using testing_support::Samples16;
using testing_support::TempDir;
using testing_support::WavFormat;

// The program prints this line before it reads its arguments, so failed runs show it too. The
// tests skip it with sizeof kBanner - 1, because sizeof also counts the closing NUL of the array.
const char kBanner[] = "Sound to WAV converter v1.0 beta\n";

// Runs the program with the case's directory as its working directory, so plain names such as "in"
// or "out.wav" mean the files written there with dir.Write.
RunResult Exec(const char* program, const std::vector<std::string>& args, const TempDir& dir) {
  return testing_support::Run(program, args, dir.path());
}

// The top byte is widened before its shift: bytes promote to int, and 0x80 or more shifted by 24
// would not fit one. The caller makes sure that at + 3 is inside the vector. The bytes 44 AC 00 00
// give 0x44 + 0xAC00 = 44100.
uint32_t Le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint32_t Le16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }

// Checks the canonical header and returns the sample count it announces.
uint32_t CheckWavHeader(const Bytes& wav, uint32_t channels, uint32_t rate) {
  // An EXPECT only records the failure and goes on, so the return below it is what keeps a short
  // file from being read past its end. Callers then get 0 samples.
  EXPECT_GE(wav.size(), 44u);
  if (wav.size() < 44) return 0;
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // The RIFF size leaves out the eight bytes of its own tag and size field, while the data size
  // further down leaves out the whole header. Five samples make a 54-byte file with 46 here and 10
  // there.
  EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(Le32(wav, 16), 16u);
  EXPECT_EQ(Le16(wav, 20), 1u);
  EXPECT_EQ(Le16(wav, 22), channels);
  EXPECT_EQ(Le32(wav, 24), rate);
  // Bytes a second at two bytes a sample: 44100 Hz mono gives 88200.
  EXPECT_EQ(Le32(wav, 28), rate * channels * 2);
  EXPECT_EQ(Le16(wav, 32), channels * 2);
  EXPECT_EQ(Le16(wav, 34), 16u);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
  // Single values over all channels, not frames.
  return Le32(wav, 40) / 2;
}

// The product of the two waves stays within the amplitude, so the cast is in range for any
// amplitude up to 32767. The same arguments give the same samples on each call.
std::vector<int16_t> Tones(int n, double amplitude) {
  std::vector<int16_t> s(n);
  for (int i = 0; i < n; ++i) {
    s[i] = static_cast<int16_t>(amplitude * std::sin(i * 0.05) * std::cos(i * 0.0007));
  }
  return s;
}

// Cuts out the one line that tells the largest difference. When it is missing the whole output is
// returned, so that the failed expectation shows what compare printed instead. Without a line end
// after it, substr simply stops at the end of the text.
std::string ErrorLine(const RunResult& compared) {
  const size_t at = compared.out.find("Max. error: ");
  return at == std::string::npos ? compared.out
                                 : compared.out.substr(at, compared.out.find('\n', at) - at);
}

// One row of the round trip. The channels and rate are those expected in the output's header,
// which for a packed case come from the ACM file and may differ from those of the WAV that was
// packed.
struct RoundTripCase {
  const char* name;
  Bytes input;                        // written as "in"
  std::vector<std::string> packArgs;  // tonepack options after the paths; none: decode "in"
  std::vector<std::string> inputType;  // switch for reading "in" itself
  uint32_t channels;
  uint32_t rate;
  // Counted over all channels, so an odd number is allowed for stereo, as in the row with 20001.
  uint32_t samples;
};

// Sets three fields and leaves the others at the defaults of WavFormat.
WavFormat Wav(uint16_t channels, uint32_t rate, uint16_t bits = 16) {
  WavFormat s;
  s.channels = channels;
  s.rate = rate;
  s.bits = bits;
  return s;
}

// Unsigned 8-bit sound has its middle at 128, and a swing of 100 keeps the values between 28 and
// 228, inside a byte.
Bytes Bytes8(int n) {
  Bytes b(n);
  for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(128 + 100 * std::sin(i * 0.1));
  return b;
}

// Every case decodes to a WAV whose samples are exactly what compare reads
// from the source (the ACM file when there is one, else the input itself).
TEST(ToneunpackTest, RoundTrips) {
  // The 8-bit ACM row packs a mono 11025 Hz file without -c or -r and expects 2 channels at 22050
  // Hz, so it shows that the output follows the ACM header and not the first input. The raw rows
  // have no header at all and expect 1 channel at 22050 Hz.
  const std::vector<RoundTripCase> cases = {
      {"mono 44100 through ACM", MakeWav(Wav(1, 44100), Samples16(Tones(30000, 9000))),
       {"-q0", "-c", "1", "-r", "44100"}, {}, 1, 44100, 30000},
      {"stereo through ACM", MakeWav(Wav(2, 22050), Samples16(Tones(20001, 12000))),
       {"-q", "40"}, {}, 2, 22050, 20001},
      {"8-bit through ACM", MakeWav(Wav(1, 11025, 8), Bytes8(7000)), {"-l", "3"}, {}, 2, 22050,
       7000},
      {"empty WAV through ACM", MakeWav(Wav(1, 8000), {}), {"-c", "1", "-r", "8000"}, {}, 1, 8000,
       0},
      {"WAV as it is", MakeWav(Wav(2, 48000), Samples16(Tones(5000, 30000))), {}, {}, 2, 48000,
       5000},
      {"8-bit WAV as it is", MakeWav(Wav(1, 8000, 8), Bytes8(999)), {}, {}, 1, 8000, 999},
      {"raw 16-bit", Samples16(Tones(4097, 20000)), {}, {"-16"}, 1, 22050, 4097},
      {"raw 8-bit", Bytes8(300), {}, {"-8"}, 1, 22050, 300},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so an out.wav left by an earlier row cannot pass for this
    // one's.
    TempDir dir;
    dir.Write("in", c.input);
    // Type switch and name of the file to decode. The same words are later handed to compare, so
    // both programs read the source in the same way.
    std::vector<std::string> source = c.inputType;
    source.push_back("in");
    if (!c.packArgs.empty()) {
      std::vector<std::string> args = source;
      args.push_back("in.acm");
      args.insert(args.end(), c.packArgs.begin(), c.packArgs.end());
      // Nothing after this makes sense without the ACM file, so a failure here ends the whole test
      // and not just the row.
      ASSERT_EQ(Exec(TONEPACK_PROGRAM, args, dir).status, 0);
      source = {"-acm", "in.acm"};
    }
    std::vector<std::string> args = source;
    args.push_back("out.wav");
    const RunResult r = Exec(TONEUNPACK_PROGRAM, args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // One mark is printed for each chunk of up to 65536 samples and one more at the end. Every row
    // fits in one chunk, so 30000 samples give two marks and an empty input gives only the last.
    std::string expected = "\t";
    expected += std::to_string(c.samples);
    expected += c.samples > 0 ? " samples\n##\n" : " samples\n#\n";
    expected += "Output file size: " + std::to_string(44 + 2 * c.samples) + "\n";
    // The first tab comes after the banner and the type name, so starting there lets one expected
    // text serve all input types.
    EXPECT_EQ(r.out.substr(r.out.find('\t')), expected);
    const Bytes wav = ReadFileBytes(dir.File("out.wav"));
    EXPECT_EQ(CheckWavHeader(wav, c.channels, c.rate), c.samples);
    // The switch before out.wav makes compare read it as a WAV file, and the source follows with
    // its own switch.
    std::vector<std::string> compareArgs = {"-wav", "out.wav"};
    compareArgs.insert(compareArgs.end(), source.begin(), source.end());
    const RunResult compared = Exec(COMPARE_PROGRAM, compareArgs, dir);
    EXPECT_EQ(compared.status, 0);
    EXPECT_EQ(ErrorLine(compared), "Max. error: 0");
    // The length is checked apart from the error, so that equal samples followed by a missing or
    // extra tail do not pass.
    EXPECT_EQ(compared.out.find("different sizes"), std::string::npos);
  }
}

TEST(ToneunpackTest, OptionsOverrideTheHeader) {
  TempDir dir;
  // The input says 1 channel at 44100 Hz, so 3 and 96000 can only come from the options, given
  // here in upper case.
  dir.Write("in.wav", MakeWav(Wav(1, 44100), Samples16({1, 2, 3, 4, 5})));
  const RunResult r = Exec(TONEUNPACK_PROGRAM, {"in.wav", "out.wav", "-C", "3", "-R", "96000"}, dir);
  EXPECT_EQ(r.status, 0);
  // Five samples do not fill two frames of three channels; they stay as they are.
  EXPECT_EQ(CheckWavHeader(ReadFileBytes(dir.File("out.wav")), 3, 96000), 5u);
}

const char kUsage[] =
    "Usage: toneunpack [-snd_type] snd_file_name wav_file_name [-c channels] [-r rate]\n";

TEST(ToneunpackTest, FailuresAndTheirStatuses) {
  struct Case {
    std::vector<std::string> args;
    // 2 when the command line is refused, 1 when a file cannot be opened or written.
    int status;
    std::string out;  // after the banner; a prefix for the usage text
    std::string err;
  };
  // The limits follow from the header's fields. 32767 channels make a block of 65534 bytes, the
  // last even number that 16 bits hold. With 2 channels, 1073741823 Hz is 4294967292 bytes a
  // second, and one more hertz would be 2^32. The row with both figures out of range expects the
  // message about channels.
  const std::vector<Case> cases = {
      {{"in.raw"}, 2, kUsage, ""},
      {{"-wav", "in.raw"}, 2, kUsage, ""},
      {{"-x", "in.raw", "out.wav"}, 2, kUsage, ""},
      {{"in.raw", "out.wav", "extra"}, 2, kUsage, ""},
      {{"in.raw", "out.wav", "-c"}, 2, kUsage, ""},
      {{"in.raw", "out.wav", "-c", "0"}, 2,
       "'channels' parameter (-c) should be between 1 and 32767.\n", ""},
      // Two bytes a channel must fit the header's 16-bit block alignment.
      {{"in.raw", "out.wav", "-c", "32768", "-r", "0"}, 2,
       "'channels' parameter (-c) should be between 1 and 32767.\n", ""},
      // The byte rate has 32 bits.
      {{"in.raw", "out.wav", "-c", "2", "-r", "1073741824"}, 2,
       "'rate' parameter (-r) should be between 1 and 1073741823 with 2 channels.\n", ""},
      {{"in.raw", "out.wav", "-r", "4294967296"}, 2,
       "'rate' parameter (-r) should be between 1 and 4294967295.\n", ""},
      {{"in.raw", "out.wav", "-r", "x"}, 2,
       "'rate' parameter (-r) should be between 1 and 4294967295.\n", ""},
      {{"missing.raw", "out.wav"}, 1, "", "Cannot open input file.\n"},
      {{"-wav", "missing.raw", "out.wav"}, 1, "",
       "Error: No such file or directory: 'missing.raw'\nCannot open input file.\n"},
      {{"in.raw", "nowhere/out.wav"}, 1, "",
       "Error: No such file or directory: 'nowhere/out.wav'\nCannot open output file.\n"},
      {{"in.raw", ""}, 1, "", "Error: No such file or directory: ''\nCannot open output file.\n"},
#ifndef _WIN32  // links and /dev/full
      {{"in.raw", "link.raw"}, 1, "",
       "Error: Input and output are the same file: 'link.raw'\nCannot open output file.\n"},
      {{"in.raw", "/dev/full"}, 1, "Input type: RAW16\t3 samples\n##\n",
       "Error: No space left on device: '/dev/full'\nCannot write output file.\n"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    const Bytes input = Samples16({7, 8, 9});
    dir.Write("in.raw", input);
#ifndef _WIN32
    // The link's target is relative and so is found in the link's own directory: link.raw is a
    // second name for the input.
    ASSERT_EQ(symlink("in.raw", dir.File("link.raw").c_str()), 0);
#endif
    const RunResult r = Exec(TONEUNPACK_PROGRAM, c.args, dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, sizeof kBanner - 1), kBanner);
    EXPECT_EQ(r.out.substr(sizeof kBanner - 1, c.out.size()), c.out);
    // The usage text goes on after the expected prefix, so only the other rows can fix the full
    // length of the output.
    if (c.out != kUsage) {
      EXPECT_EQ(r.out.size(), sizeof kBanner - 1 + c.out.size());
    }
    EXPECT_EQ(r.err, c.err);
    // Matters most for link.raw, where opening the output for writing would empty the input.
    EXPECT_EQ(ReadFileBytes(dir.File("in.raw")), input);
  }
}

// Figures of the input's own header that a WAV header cannot hold are
// refused before anything is written, as the options' are; so is a sample
// count whose RIFF size would wrap.
TEST(ToneunpackTest, InputsThatNoWavHeaderHolds) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<std::string> options;
    int status;
    std::string out;  // after the banner
    std::string err;
  };
  // Builds an ACM file and then overwrites the channel count, stored low byte first at offset 8.
  // 40000 is 0x9C40, so the bytes become 40 9C.
  const auto acm = [](uint32_t count, uint16_t channels) {
    Bytes b = testing_support::AcmFileBytes(count, 0, 1, {});
    b[8] = static_cast<unsigned char>(channels);
    b[9] = static_cast<unsigned char>(channels >> 8);
    return b;
  };
  // The rate itself fits its 32-bit field, but at two bytes a sample the byte rate of 8000000000
  // does not.
  WavFormat fast = Wav(1, 4000000000u);
  // For one channel the highest rate is 4294967295 / 2 = 2147483647. The largest count makes
  // 4294967294 data bytes, which still fit 32 bits, but the 36 header bytes added for the RIFF
  // size carry it past them.
  const std::vector<Case> cases = {
      {"40000 channels", acm(4, 40000), {}, 2,
       "'channels' parameter (-c) should be between 1 and 32767.\n", ""},
      {"40000 channels relabelled", acm(4, 40000), {"-c", "2"}, 0, "", ""},
      {"a rate of 4e9 Hz", MakeWav(fast, Samples16({1, 2})), {}, 2,
       "'rate' parameter (-r) should be between 1 and 2147483647 with 1 channels.\n", ""},
      {"the largest count", acm(2147483647u, 2), {}, 1, "",
       "Error: Too many samples for a WAV file: 'in'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("in", c.input);
    std::vector<std::string> args = {"in", "out.wav"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = Exec(TONEUNPACK_PROGRAM, args, dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // The values below belong to the relabelled row, the only one that succeeds. Another
    // succeeding row with other figures would need them in the table.
    if (c.status == 0) {
      EXPECT_EQ(CheckWavHeader(ReadFileBytes(dir.File("out.wav")), 2, 22050), 4u);
      continue;
    }
    // The exact match also shows that a refused input gets no "Input type" line.
    EXPECT_EQ(r.out, std::string(kBanner) + c.out);
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.wav")));
  }
}

// A damaged ACM file fails, leaving the old output, unless -k keeps what
// could be decoded: the library reader's samples, silence from the damage on.
TEST(ToneunpackTest, DamagedAcmInput) {
  const Bytes damaged = testing_support::DamagedAcmFile(100000, 100);  // from sample 3200
  std::vector<int16_t> decoded(100000);
  // The library decodes the same bytes in this process, and its samples are what the program's
  // output is held against under -k.
  tonepack::Reader reader;
  ASSERT_EQ(reader.OpenMemory(std::as_bytes(std::span(damaged))), tonepack::Status::kOk);
  ASSERT_EQ(reader.Read(decoded), 100000);
  ASSERT_EQ(reader.Damage(), std::optional<int64_t>(3200));
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string err;
    // Not looked at in a failing row, hence the 0 there.
    uint32_t channels;
  };
  const std::vector<Case> cases = {
      {{}, 1, "Error: Damaged ACM data at sample 3200: 'in.acm'\n", 0},
      {{"-k"}, 0, "Warning: Damaged ACM data at sample 3200: 'in.acm'\n", 2},
      {{"-c", "1", "-K"}, 0, "Warning: Damaged ACM data at sample 3200: 'in.acm'\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    TempDir dir;
    dir.Write("in.acm", damaged);
    // Too short to be a WAV file, so it cannot be mistaken for new output.
    const Bytes old = {'o', 'l', 'd'};
    dir.Write("out.wav", old);
    std::vector<std::string> args = {"in.acm", "out.wav"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = Exec(TONEUNPACK_PROGRAM, args, dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    const Bytes wav = ReadFileBytes(dir.File("out.wav"));
    if (c.status != 0) {
      // It stops in the first chunk, which holds the damage.
      EXPECT_EQ(r.out, std::string(kBanner) + "Input type: ACM\t100000 samples\n#\n");
      // Even a header written straight to out.wav before the damage was met would show here.
      EXPECT_EQ(wav, old);
      continue;
    }
    // 100000 samples take two chunks, 65536 and 34464, and the closing mark makes three. The size
    // is 44 + 2 * 100000.
    EXPECT_EQ(r.out.substr(sizeof kBanner - 1),
              "Input type: ACM\t100000 samples\n###\nOutput file size: 200044\n");
    // Must stop the test on a mismatch, since the next line steps 44 bytes into the file and a
    // shorter one has no such place.
    ASSERT_EQ(CheckWavHeader(wav, c.channels, 22050), 100000u);
    EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), Samples16(decoded));
  }
}

TEST(ToneunpackTest, SoxReadsTheOutput) {
#ifdef _WIN32
  GTEST_SKIP() << "soxi is looked for through a POSIX shell";
#endif
  // The shell gives a nonzero status when it finds no soxi, and the test is then skipped, not
  // failed.
  if (std::system("command -v soxi >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "soxi (Debian package sox) is not installed; the check that sox opens the "
                    "WAV file is skipped";
  }
  TempDir dir;
  dir.Write("in.wav", MakeWav(Wav(2, 22050), Samples16(Tones(9000, 10000))));
  // The rate differs from the WAV's 22050, so the 32000 expected below must have come through the
  // ACM header.
  ASSERT_EQ(Exec(TONEPACK_PROGRAM, {"in.wav", "in.acm", "-c", "2", "-r", "32000"}, dir).status, 0);
  ASSERT_EQ(Exec(TONEUNPACK_PROGRAM, {"in.acm", "out.wav"}, dir).status, 0);
  // soxi counts samples for each channel: 9000 values in stereo are 4500.
  const RunResult info = Exec("/bin/sh", {"-c", "soxi -c out.wav; soxi -r out.wav; soxi -s out.wav"},
                             dir);
  EXPECT_EQ(info.out, "2\n32000\n4500\n");
}

}  // namespace
