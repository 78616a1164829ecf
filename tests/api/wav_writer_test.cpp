// The WAV writer: its bytes, to a sink and to a path, the old file kept
// when it is not finished, and the calls it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tonepack/tonepack.hpp"

namespace {

using testing_support::Bytes;

// Returns the full size because a sink that reports fewer bytes than it was given fails the write.
// The user pointer must be a Bytes, which grows across calls, so a test sees the whole stream in
// order.
size_t Collect(void* user, const void* data, size_t size) {
  const auto* b = static_cast<const unsigned char*>(data);
  static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), b, b + size);
  return size;
}
constexpr tonepack_sink kCollector = {Collect};

// Ends each message with a newline, so several messages compare as one string.
void Lines(void* user, const char* line) { *static_cast<std::string*>(user) += std::string(line) + "\n"; }

// Three stereo samples at 44100 Hz, the last one left to finish.
const Bytes kThreeSamples = {
    'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
    16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0,  // 44100, 176400
    4, 0, 16, 0, 'd', 'a', 't', 'a', 6, 0, 0, 0,
    0x01, 0x00, 0x00, 0x80, 0, 0};  // 1, -32768, then the zero of finish

TEST(WavWriterTest, WritesTheCanonicalHeaderAndLittleEndianSamples) {
  const int16_t samples[] = {1, -32768};
  Bytes sunk;
  tonepack::WavWriter sink;
  // The count is of single samples, not stereo pairs: 3 samples of 2 bytes give the data size 6,
  // and 36 + 6 gives the 42 in the RIFF field. Only two are written below, so Finish has to supply
  // the third as zero.
  ASSERT_EQ(sink.OpenSink(kCollector, &sunk, 2, 44100, 3), tonepack::Status::kOk);
  ASSERT_EQ(sink.Write(samples, 1), tonepack::Status::kOk);
  ASSERT_EQ(sink.Write(samples + 1, 1), tonepack::Status::kOk);
  ASSERT_EQ(sink.Finish(), tonepack::Status::kOk);
  EXPECT_EQ(sunk, kThreeSamples);
  EXPECT_EQ(sink.Finish(), tonepack::Status::kState);

  const testing_support::TempDir dir;
  const std::string path = dir.File("out.wav");
  tonepack::WavWriter file;
  ASSERT_EQ(file.OpenPath(path.c_str(), 2, 44100, 3), tonepack::Status::kOk);
  ASSERT_EQ(file.Write(samples, 2), tonepack::Status::kOk);
  ASSERT_EQ(file.Finish(), tonepack::Status::kOk);
  EXPECT_EQ(testing_support::ReadFileBytes(path), kThreeSamples);
}

TEST(WavWriterTest, UnfinishedOrFailedItLeavesWhatWasThere) {
  const testing_support::TempDir dir;
  const std::string path = dir.Write("out.wav", Bytes{'o', 'l', 'd'});
  {
    // The inner scope destroys the writer without Finish, even though both promised samples were
    // written. The checks after it depend on that destructor having run.
    tonepack::WavWriter w;
    ASSERT_EQ(w.OpenPath(path.c_str(), 1, 22050, 2), tonepack::Status::kOk);
    const int16_t samples[] = {5, 6};
    ASSERT_EQ(w.Write(samples, 2), tonepack::Status::kOk);
  }
  EXPECT_EQ(testing_support::ReadFileBytes(path), (Bytes{'o', 'l', 'd'}));
  // No hidden file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  // A device that takes nothing is written directly: finish says so.
  struct stat full;
  // The skip ends the test here, after the checks on the old file have already run.
  if (stat("/dev/full", &full) != 0) GTEST_SKIP() << "no /dev/full";
  std::string lines;
  tonepack::WavWriter w;
  ASSERT_EQ(w.OpenPath("/dev/full", 1, 22050, 1, Lines, &lines), tonepack::Status::kOk);
  // The one promised sample was never written, yet opening succeeded, so the device's failure
  // first shows here.
  EXPECT_EQ(w.Finish(), tonepack::Status::kWrite);
  EXPECT_EQ(lines, "Error: No space left on device: '/dev/full'\nCannot write output file.\n");
}

TEST(WavWriterTest, RefusesWhatTheHeaderCannotHoldAndCallsOutOfOrder) {
  // The limits keep the header's fields in range. With 2 channels, rate 1073741823 gives
  // 4294967292 bytes per second, and one more gives 2^32, too big for 32 bits. Likewise 36 + 2 *
  // 2147483629 is 4294967294, while one more sample reaches 2^32.
  const struct {
    uint32_t channels, rate;
    int64_t samples;
    const char* line;
  } refused[] = {
      {0, 22050, 1, "'channels' should be between 1 and 32767\n"},
      {32768, 22050, 1, "'channels' should be between 1 and 32767\n"},
      {2, 0, 1, "'rate' should be between 1 and 1073741823 with 2 channels\n"},
      {2, 1073741824, 1, "'rate' should be between 1 and 1073741823 with 2 channels\n"},
      {1, 22050, 2147483630, "'sample_count' should be between 0 and 2147483629\n"},
      {1, 22050, -1, "'sample_count' should be between 0 and 2147483629\n"},
  };
  for (const auto& r : refused) {
    Bytes sunk;
    std::string lines;
    tonepack::WavWriter w;
    EXPECT_EQ(w.OpenSink(kCollector, &sunk, r.channels, r.rate, r.samples, Lines, &lines),
              tonepack::Status::kArgument);
    EXPECT_EQ(lines, r.line);
    // A refused open leaves the writer testing false, and not even a header reaches the sink.
    EXPECT_FALSE(w);
    EXPECT_TRUE(sunk.empty());
  }
  Bytes sunk;
  tonepack::WavWriter w;
  ASSERT_EQ(w.OpenSink(kCollector, &sunk, 1, 8000, 2), tonepack::Status::kOk);
  const int16_t samples[] = {1, 2, 3};
  // Three samples exceed the two promised, and the call is refused whole: the two that would fit
  // are not passed on either.
  EXPECT_EQ(w.Write(samples, 3), tonepack::Status::kState);
  EXPECT_EQ(sunk.size(), 44u);  // the header alone
  EXPECT_EQ(tonepack_wav_writer_write(w.get(), nullptr, 1), TONEPACK_ERROR_ARGUMENT);

  // A sink that takes less fails the write.
  const tonepack_sink refusing = {[](void*, const void*, size_t size) { return size / 2; }};
  tonepack_wav_writer* none = nullptr;
  // The header is written while opening, so a sink that takes half fails the open itself, and the
  // handle stays null with nothing to close.
  EXPECT_EQ(tonepack_wav_writer_open_sink(&none, &refusing, nullptr, 1, 8000, 2, nullptr, nullptr),
            TONEPACK_ERROR_WRITE);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
