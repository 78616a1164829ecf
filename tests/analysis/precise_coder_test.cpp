// The double-precision bank: the coder's tree with values rounded only at
// the end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/coder.h"
#include "analysis/precise_coder.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

std::vector<int16_t> Noise(int n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<int16_t> s(static_cast<size_t>(n));
  for (int16_t& v : s) v = static_cast<int16_t>(static_cast<int32_t>(random() % 40001) - 20000);
  return s;
}

// Feeds samples then Delay zeros in chunks of chunk, collecting the output.
template <class Bank>
std::vector<int32_t> Stream(Bank& bank, const std::vector<int16_t>& samples, int chunk) {
  std::vector<int16_t> input = samples;
  input.resize(samples.size() + static_cast<size_t>(bank.Delay()), 0);
  std::vector<int32_t> out;
  std::vector<int32_t> buffer(static_cast<size_t>(chunk));
  for (size_t at = 0; at < input.size(); at += static_cast<size_t>(chunk)) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(chunk, input.size() - at));
    const int32_t m = bank.Process(input.data() + at, n, buffer.data());
    out.insert(out.end(), buffer.begin(), buffer.begin() + m);
  }
  return out;
}

std::unique_ptr<CoderD> Design(char design, int32_t levels, int32_t length) {
  if (design == 'O') return std::make_unique<CoderO>(levels, length);
  return std::make_unique<CoderD>(levels, length);
}

// With one level there is nothing between levels to keep: the precise bank
// forms the very sums of the coder and only rounds where the coder
// truncates. Every value is then the coder's or one further from zero.
TEST(PreciseCoderTest, OneLevelRoundsWhereTheCoderTruncates) {
  for (const char design : {'D', 'O'}) {
    for (const int32_t length : {3, 11, 17}) {
      SCOPED_TRACE(testing::Message() << design << length);
      const std::vector<int16_t> samples = Noise(3000, 7);
      std::unique_ptr<CoderD> coder = Design(design, 1, length);
      ASSERT_TRUE(coder->Init());
      PreciseCoder precise(Design(design, 0, length), 1, 1000);
      ASSERT_TRUE(precise.Init());
      ASSERT_EQ(precise.Delay(), coder->Delay());
      const std::vector<int32_t> truncated = Stream(*coder, samples, 1000);
      const std::vector<int32_t> rounded = Stream(precise, samples, 1000);
      ASSERT_EQ(rounded.size(), samples.size());
      ASSERT_EQ(truncated.size(), samples.size());
      int differ = 0;
      for (size_t i = 0; i < samples.size(); ++i) {
        const int32_t d = rounded[i] - truncated[i];
        if (d != 0) {
          ++differ;
          EXPECT_EQ(std::abs(d), 1) << i;
          EXPECT_EQ(d > 0, rounded[i] > 0) << i;
        }
      }
      // About half the values have a fraction of a half or more.
      EXPECT_GT(differ, 1000);
      EXPECT_LT(differ, 2000);
    }
  }
}

// Chunks of any size give the same stream, exactly one value per sample,
// at every number of levels.
TEST(PreciseCoderTest, StreamsTheSameInAnyChunksWithOneValuePerSample) {
  const std::vector<int16_t> samples = Noise(5000, 3);
  for (const int32_t levels : {0, 1, 3, 7}) {
    SCOPED_TRACE(levels);
    PreciseCoder whole(Design('D', 0, 17), levels, 1 << 16);
    PreciseCoder pieces(Design('D', 0, 17), levels, 7);
    ASSERT_TRUE(whole.Init() && pieces.Init());
    EXPECT_EQ(whole.Delay(), 17 * ((1 << levels) - 1));
    const std::vector<int32_t> a = Stream(whole, samples, 1 << 16);
    EXPECT_EQ(a.size(), samples.size());
    EXPECT_EQ(Stream(pieces, samples, 7), a);
    if (levels == 0) {
      EXPECT_EQ(a, std::vector<int32_t>(samples.begin(), samples.end()));
    }
  }
}

// A bank of more levels gives, after each of its levels, exactly the stream
// of the bank of that many: in chunks of any size, across the grid's widths
// and past the widest level kept in a grid.
TEST(PreciseCoderTest, GivesTheValuesOfEveryFewerLevelsOnTheWay) {
  const std::vector<int16_t> samples = Noise(40000, 5);
  for (const int32_t levels : {3, 7, 10}) {
    for (const int chunk : {7, 8192}) {
      SCOPED_TRACE(testing::Message() << levels << " levels, chunks of " << chunk);
      PreciseCoder bank(Design('D', 0, 17), levels, chunk);
      ASSERT_TRUE(bank.Init());
      std::vector<int16_t> input = samples;
      input.resize(samples.size() + static_cast<size_t>(bank.Delay()), 0);
      std::vector<std::vector<int32_t>> got(static_cast<size_t>(levels) + 1);
      std::vector<std::vector<int32_t>> buffers(got.size(), std::vector<int32_t>(chunk));
      for (size_t at = 0; at < input.size(); at += static_cast<size_t>(chunk)) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(chunk, input.size() - at));
        int32_t* outputs[Coder::kMaxLevels + 1] = {};
        int32_t counts[Coder::kMaxLevels + 1] = {};
        // Level 1 is skipped: only the levels asked for are given.
        for (int32_t l = 0; l <= levels; ++l) {
          if (l != 1) outputs[l] = buffers[static_cast<size_t>(l)].data();
        }
        bank.ProcessLevels(input.data() + at, n, outputs, counts);
        for (int32_t l = 0; l <= levels; ++l) {
          if (l == 1) continue;
          const int32_t* b = buffers[static_cast<size_t>(l)].data();
          got[static_cast<size_t>(l)].insert(got[static_cast<size_t>(l)].end(), b, b + counts[l]);
        }
      }
      for (int32_t l = 0; l <= levels; ++l) {
        if (l == 1) continue;
        PreciseCoder fewer(Design('D', 0, 17), l, chunk);
        ASSERT_TRUE(fewer.Init());
        const std::vector<int32_t> want = Stream(fewer, samples, chunk);
        std::vector<int32_t>& have = got[static_cast<size_t>(l)];
        // The longer run of zeros only adds values after the stream's.
        ASSERT_GE(have.size(), want.size()) << l;
        have.resize(want.size());
        EXPECT_EQ(have, want) << l;
      }
    }
  }
}

// Between levels the values stay doubles. With design D of length 12 the
// low-pass taps sum to 19600/19601, so three levels turn a constant 1000
// into 999.85: the precise bank gives 1000 in column 0, where the coder,
// truncating at each level, gives 997.
TEST(PreciseCoderTest, KeepsTheFractionsBetweenLevels) {
  const std::vector<int16_t> samples(4000, 1000);
  PreciseCoder precise(Design('D', 0, 12), 3, 4096);
  ASSERT_TRUE(precise.Init());
  const std::vector<int32_t> out = Stream(precise, samples, 4096);
  ASSERT_EQ(out.size(), samples.size());
  CoderD coder(3, 12);
  ASSERT_TRUE(coder.Init());
  const std::vector<int32_t> truncated = Stream(coder, samples, 4096);
  EXPECT_EQ(truncated[200 * 8], 997);
  // Rows after the start-up, before the end of the input.
  for (size_t row = 100; row < 400; ++row) {
    EXPECT_EQ(out[row * 8], 1000) << row;
    for (size_t c = 1; c < 8; ++c) EXPECT_EQ(out[row * 8 + c], 0) << row << " " << c;
  }
}

// The bank written out plainly, the whole stream at once: node r of a level
// of width nodes takes every width-th value from the r-th, output m of a node
// is 0 plus input i times tap m - i of input i's phase for i = m - T + 1 .. m,
// oldest first, and each node drops its first filterLength outputs.
std::vector<int32_t> PlainBank(const CoderD& design, int32_t levels,
                               const std::vector<int16_t>& samples) {
  const int32_t T = design.TapCount();
  const double* taps[2] = {design.LowPassTaps(), design.HighPassTaps()};
  std::vector<double> values(samples.begin(), samples.end());
  values.resize(samples.size() + static_cast<size_t>(design.FilterLength() * ((1 << levels) - 1)),
                0.0);
  for (int32_t j = 0; j < levels; ++j) {
    const size_t width = size_t{1} << j;
    std::vector<double> kept;
    for (size_t t = 0; t < values.size(); ++t) {
      const int64_t m = static_cast<int64_t>(t / width);
      double acc = 0.0;
      for (int64_t i = m - T + 1; i <= m; ++i) {
        if (i >= 0) acc += values[static_cast<size_t>(i) * width + t % width] * taps[i & 1][m - i];
      }
      if (m >= design.FilterLength()) kept.push_back(acc);
    }
    values = kept;
  }
  std::vector<int32_t> out;
  for (const double v : values) out.push_back(static_cast<int32_t>(std::lround(v)));
  return out;
}

// The vector paths, AVX2 and portable, give exactly the plain sums,
// whatever the chunks, at every width of level they treat differently.
TEST(PreciseCoderTest, GivesThePlainSumsExactly) {
  const std::vector<int16_t> samples = Noise(6000, 11);
  for (const int32_t length : {2, 4, 17}) {
    for (const int32_t levels : {1, 3, 4, 7, 10}) {
      SCOPED_TRACE(testing::Message() << length << " " << levels);
      std::unique_ptr<CoderD> design = Design('D', 0, length);
      ASSERT_TRUE(design->Init());
      const std::vector<int32_t> plain = PlainBank(*design, levels, samples);
      for (const int32_t chunk : {1 << 16, 333}) {
        for (const Isa isa : RunnableIsas()) {
          PreciseCoder precise(Design('D', 0, length), levels, chunk, isa);
          ASSERT_TRUE(precise.Init());
          EXPECT_EQ(Stream(precise, samples, chunk), plain)
              << chunk << " isa " << static_cast<int>(isa);
        }
      }
    }
  }
}

struct RoundingCase {
  const char* taps;  // a taps file: the count, then the magnitudes
  std::vector<int16_t> samples;
  std::vector<int32_t> expected;  // empty: only the paths are compared
};

// The last rounding, on every path (four, two and one value at a time):
// halves go away from zero, values beyond the int32 range to its bounds,
// and a sum that is not a number to 0. Design C with one tap of 1 level
// multiplies each sample by it, one sample late (its Delay).
TEST(PreciseCoderTest, RoundsHalvesAwayFromZeroAndHoldsTheRange) {
  const std::vector<RoundingCase> cases = {
      {"1 0.5", {0, 3, -3, 1, -1, 2, -2, 0, 5, -5, 7, 32767, -32768},
       {2, -2, 1, -1, 1, -1, 0, 3, -3, 4, 16384, -16384, 0}},
      {"1 1e6", {0, 30000, -30000, 2000, -2000, 2147, -2148, 1, 0, 3, -3, 5, 9},
       {2147483647, -2147483648, 2000000000, -2000000000, 2147000000, -2147483648, 1000000, 0,
        3000000, -3000000, 5000000, 9000000, 0}},
      // Products beyond the double range: inf - inf is not a number.
      {"2 1e308 1e308", Noise(40, 5), {}},
  };
  testing_support::TempDir dir;
  for (const RoundingCase& c : cases) {
    SCOPED_TRACE(c.taps);
    const std::string text = c.taps;
    const std::string path = dir.Write("taps", testing_support::Bytes(text.begin(), text.end()));
    std::vector<std::vector<int32_t>> streams;
    for (const int32_t chunk : {1, 2, 3, 4096}) {
      for (const Isa isa : RunnableIsas()) {
        PreciseCoder precise(std::make_unique<CoderC>(0, 0, path.c_str()), 1, chunk, isa);
        ASSERT_TRUE(precise.Init());
        streams.push_back(Stream(precise, c.samples, chunk));
      }
    }
    for (const std::vector<int32_t>& s : streams) EXPECT_EQ(s, streams[0]);
    if (!c.expected.empty()) {
      EXPECT_EQ(streams[0], c.expected);
    }
  }
}

TEST(PreciseCoderTest, FailsWithoutADesign) {
  PreciseCoder none(nullptr, 3, 100);
  EXPECT_FALSE(none.Init());
  PreciseCoder tooMany(Design('D', 0, 11), 16, 100);
  EXPECT_FALSE(tooMany.Init());
}

}  // namespace
