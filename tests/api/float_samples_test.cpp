// Samples as floats: the reader's are its 16-bit ones over 32768, and the
// encoder takes floats as a float WAV file is turned into 16 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/support/test_support.h"
#include "tonepack/tonepack.hpp"

namespace {

using tonepack::Status;

std::vector<int16_t> ReadInts(tonepack::Reader& reader) {
  std::vector<int16_t> all(static_cast<size_t>(reader.GetInfo().sample_count));
  EXPECT_EQ(reader.Read(all), static_cast<int64_t>(all.size()));
  return all;
}

TEST(FloatSamplesTest, ReadsAreTheSamplesOver32768) {
  const std::string path = testing_support::TestData("vectors/q25-l5-s10-wav/expected.acm");
  tonepack::Reader ints;
  ASSERT_EQ(ints.OpenPath(path.c_str()), Status::kOk);
  const std::vector<int16_t> want = ReadInts(ints);
  tonepack::Reader floats;
  ASSERT_EQ(floats.OpenPath(path.c_str()), Status::kOk);
  // Pieces that straddle the reader's own, then a seek back.
  std::vector<float> got(want.size());
  size_t at = 0;
  for (size_t piece : {1u, 4095u, 4097u, 10000u}) {
    ASSERT_EQ(floats.ReadFloat(got.data() + at, piece), static_cast<int64_t>(piece));
    at += piece;
  }
  ASSERT_EQ(floats.ReadFloat(got.data() + at, got.size() - at), static_cast<int64_t>(got.size() - at));
  EXPECT_EQ(floats.ReadFloat(got.data(), 10), 0);
  EXPECT_EQ(floats.Tell(), static_cast<int64_t>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i] / 32768.0f) << i;
  ASSERT_EQ(floats.Seek(100), Status::kOk);
  ASSERT_EQ(floats.ReadFloat(got.data(), 1), 1);
  EXPECT_EQ(got[0], want[100] / 32768.0f);
  EXPECT_EQ(tonepack_reader_read_float(nullptr, got.data(), 1), -TONEPACK_ERROR_ARGUMENT);
}

// Floats written at no levels without quantisation loss, which the reader
// gives back exactly, as 16-bit samples.
std::vector<int16_t> RoundTrip(const std::vector<float>& samples) {
  tonepack::EncoderOptions options;
  options.levels = 0;
  options.percents = -1.0;
  tonepack::Encoder encoder;
  EXPECT_EQ(encoder.OpenMemory(static_cast<int64_t>(samples.size()), options), Status::kOk);
  EXPECT_EQ(encoder.WriteFloat(samples), Status::kOk);
  EXPECT_EQ(encoder.Finish(), Status::kOk);
  tonepack::Reader reader;
  EXPECT_EQ(reader.OpenMemory(encoder.Memory()), Status::kOk);
  return ReadInts(reader);
}

TEST(FloatSamplesTest, WritesRoundAndClipTo16Bits) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},           {-0.0f, 0},         {1.0f / 32768, 1},  {-1.0f / 32768, -1},
      {0.5f / 32768, 1},   {-0.5f / 32768, -1}, {0.49f / 32768, 0}, {1.5f / 32768, 2},
      {-1.0f, -32768},     {32767.0f / 32768, 32767}, {1.0f, 32767}, {2.0f, 32767},
      {-3.0f, -32768},     {inf, 32767},       {-inf, -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  std::vector<float> in;
  std::vector<int16_t> want;
  for (const auto& c : cases) {
    in.push_back(c.in);
    want.push_back(c.out);
  }
  EXPECT_EQ(RoundTrip(in), want);

  // Every 16-bit sample read as a float comes back as it was, through
  // pieces of the writer's own size and beyond.
  std::vector<float> every;
  std::vector<int16_t> ints;
  for (int v = -32768; v <= 32767; ++v) {
    every.push_back(static_cast<float>(v) / 32768.0f);
    ints.push_back(static_cast<int16_t>(v));
  }
  EXPECT_EQ(RoundTrip(every), ints);
}

TEST(FloatSamplesTest, ACountBeyondThoseLeftTakesNone) {
  tonepack::Encoder encoder;
  ASSERT_EQ(encoder.OpenMemory(5000), Status::kOk);
  const std::vector<float> samples(6000, 0.25f);
  EXPECT_EQ(encoder.WriteFloat(samples.data(), 6000), Status::kState);
  EXPECT_EQ(encoder.WriteFloat(samples.data(), 5000), Status::kOk);
  EXPECT_EQ(encoder.WriteFloat(samples.data(), 1), Status::kState);
  EXPECT_EQ(encoder.Finish(), Status::kOk);
  EXPECT_EQ(tonepack_encoder_write_float(nullptr, samples.data(), 1), TONEPACK_ERROR_ARGUMENT);
}

}  // namespace
