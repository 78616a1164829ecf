#include "cli/staged_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "format/acm_format.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using testing_support::Bytes;

// An ACM header that lets the longest stream of 1000 one-value blocks: each
// block at most 4 + 16 + 5 + 16 bits, 5125 bytes after the header.
Bytes AcmHead() {
  AcmHeader h;
  h.sampleCount = 1000;
  h.levels = 0;
  h.subblocks = 1;
  unsigned char bytes[kAcmHeaderSize];
  AcmWriteHeader(h, bytes);
  return Bytes(bytes, bytes + kAcmHeaderSize);
}

struct SpoolCase {
  const char* name;
  bool acm;       // begins with AcmHead()
  size_t size;    // bytes in all
  bool taken;
};

void PrintTo(const SpoolCase& c, std::ostream* os) { *os << c.name; }

class SpoolLimitTest : public testing::TestWithParam<SpoolCase> {};

// A pipe is copied up to the limit; one byte more fails at once, whatever
// the pipe still holds.
TEST_P(SpoolLimitTest, StopsAtTheFirstByteBeyondTheLimit) {
  const SpoolCase& c = GetParam();
  Bytes input = c.acm ? AcmHead() : Bytes();
  for (size_t i = input.size(); i < c.size; ++i) input.push_back(static_cast<unsigned char>(i * 7));
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Small enough for the pipe to hold whole, so no writer thread is needed.
  ASSERT_EQ(write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(ends[1]);

  const std::string name = "/dev/fd/" + std::to_string(ends[0]);
  testing::internal::CaptureStderr();
  StagedInput staged(100);
  const bool staged_ok = staged.Stage(name.c_str());
  const std::string lines = testing::internal::GetCapturedStderr();
  close(ends[0]);
  EXPECT_EQ(staged_ok, c.taken);
  if (c.taken) {
    EXPECT_EQ(lines, "");
    std::ifstream copy(staged.Location(), std::ios::binary);
    const Bytes got((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, input);
  } else {
    EXPECT_EQ(lines, "Error: File too large: '" + name + "'\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolLimitTest,
    testing::Values(SpoolCase{"AtTheLimit", false, 100, true},
                    SpoolCase{"OneBeyond", false, 101, false},
                    SpoolCase{"AcmLongestStream", true, kAcmHeaderSize + 5125, true},
                    SpoolCase{"AcmOneBeyond", true, kAcmHeaderSize + 5126, false}),
    [](const testing::TestParamInfo<SpoolCase>& info) { return std::string(info.param.name); });

TEST(AcmLargestFileBytesTest, CountsEveryColumnAtSixteenBits) {
  AcmHeader h;
  h.sampleCount = 5000;
  h.levels = 7;
  h.subblocks = 16;
  // Three blocks of 128 columns of 16 values.
  EXPECT_EQ(AcmLargestFileBytes(h), kAcmHeaderSize + (3 * (20 + 128 * (5 + 16 * 16)) + 7) / 8);
  h.sampleCount = 0;
  EXPECT_EQ(AcmLargestFileBytes(h), kAcmHeaderSize);
  // The largest count and shape stays in 64 bits.
  h.sampleCount = 0x7FFFFFFF;
  h.levels = 15;
  h.subblocks = 4095;
  EXPECT_GT(AcmLargestFileBytes(h), int64_t{0x7FFFFFFF} * 2);
}

}  // namespace
