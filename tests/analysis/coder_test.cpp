#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/analysis/coder_access.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using testing_support::TempDir;
using Path = CoderD::FilterPath;

// Speech-like test signal: a few drifting tones over low-passed noise, with
// stretches of exact silence and of full-scale square wave.
std::vector<int16_t> Signal(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::vector<int16_t> out(n);
  double smooth = 0;
  for (size_t i = 0; i < n; ++i) {
    smooth = 0.9 * smooth + 0.1 * noise(random);
    const double t = static_cast<double>(i);
    double v = 6000 * std::sin(t * 0.031) + 3000 * std::sin(t * 0.257 + 1) + 20000 * smooth;
    const size_t phrase = i % 5000;
    if (phrase >= 4000 && phrase < 4000 + 37 + i / 5000 * 101) v = 0;
    if (phrase >= 2500 && phrase < 2600) v = (i / 3) % 2 == 0 ? 32767 : -32768;
    out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return out;
}

// Feeds samples (and, with flush, Delay zeros after them) in chunks of the
// given sizes, repeated, and collects everything the coder delivers.
std::vector<int32_t> RunBank(Coder& coder, std::vector<int16_t> samples,
                             const std::vector<size_t>& chunks, bool flush = true) {
  if (flush) samples.resize(samples.size() + static_cast<size_t>(coder.Delay()), 0);
  std::vector<int32_t> out;
  std::vector<int32_t> buffer(*std::max_element(chunks.begin(), chunks.end()));
  size_t next = 0;
  for (size_t pos = 0; pos < samples.size(); next = (next + 1) % chunks.size()) {
    const auto n = static_cast<int32_t>(std::min(chunks[next], samples.size() - pos));
    const int32_t m = coder.Process(samples.data() + pos, n, buffer.data());
    EXPECT_GE(m, 0);
    EXPECT_LE(m, n);
    out.insert(out.end(), buffer.begin(), buffer.begin() + m);
    pos += static_cast<size_t>(n);
  }
  return out;
}

std::vector<int32_t> RunBank(Coder& coder, std::vector<int16_t> samples, size_t chunk,
                             bool flush = true) {
  return RunBank(coder, std::move(samples), std::vector<size_t>{chunk}, flush);
}

int32_t Saturated(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// The bank computed the direct way, level by level: value t of a level's
// output is kept output k = t div W of node t mod W (W nodes), made from the
// node's input m = L + k as the low-pass (k even) or high-pass (k odd) sum of
// its last inputs, oldest first.
std::vector<int32_t> ReferenceBank(const std::vector<int16_t>& samples, int32_t levels,
                                   const std::vector<double>& low,
                                   const std::vector<double>& high) {
  const auto T = static_cast<size_t>(low.size());
  const size_t L = (T + 1) / 2;
  std::vector<int32_t> stream(samples.begin(), samples.end());
  for (int32_t j = 0; j < levels; ++j) {
    const size_t W = size_t{1} << j;
    std::vector<int32_t> next(stream.size() > L * W ? stream.size() - L * W : 0);
    for (size_t t = 0; t < next.size(); ++t) {
      const size_t node = t % W;
      const size_t k = t / W;
      const size_t m = L + k;
      const std::vector<double>& taps = k % 2 == 0 ? low : high;
      double sum = 0;
      for (size_t age = T; age-- > 0;) {
        if (age <= m) sum += taps[age] * stream[(m - age) * W + node];
      }
      next[t] = Saturated(sum);
    }
    stream.swap(next);
  }
  return stream;
}

// The block paths this machine can run, the fastest last.
std::vector<Path> FastPaths() {
  std::vector<Path> paths{Path::kPortable};
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) paths.push_back(Path::kAvx2);
#endif
  return paths;
}

// Calls f with a fresh coder of the design ('D', 'O', or 'C' reading the taps
// file).
template <class F>
void WithCoder(char design, int32_t levels, int32_t length, F&& f,
               const std::string& tapsFile = "") {
  if (design == 'C') {
    Exposed<CoderC> coder(levels, length, tapsFile.c_str());
    f(coder);
  } else if (design == 'O') {
    Exposed<CoderO> coder(levels, length);
    f(coder);
  } else {
    Exposed<CoderD> coder(levels, length);
    f(coder);
  }
}

TEST(Coder, WithoutLevelsPassesSamplesThrough) {
  Exposed<CoderD> coder(0, 11);
  ASSERT_TRUE(coder.Init());
  EXPECT_EQ(coder.Delay(), 0);
  EXPECT_EQ(coder.delayLines, nullptr);
  EXPECT_EQ(coder.nodes, nullptr);
  EXPECT_EQ(coder.levelTable, nullptr);
  const std::vector<int16_t> samples{-32768, -1, 0, 1, 32767, 1234};
  EXPECT_EQ(RunBank(coder, samples, 4), std::vector<int32_t>(samples.begin(), samples.end()));
}

TEST(Coder, DelayIsFilterLengthTimesNodeCount) {
  struct Case {
    int32_t levels, length, delay;
  };
  for (const Case& c : {Case{0, 11, 0}, Case{1, 3, 3}, Case{3, 4, 28}, Case{7, 11, 1397},
                        Case{15, 11, 360437}}) {
    CoderD coder(c.levels, c.length);
    ASSERT_TRUE(coder.Init());
    EXPECT_EQ(coder.Delay(), c.delay) << c.levels << " " << c.length;
  }
}

// With design D at length 3 the taps are (-1, 2, 5, 2, -1)/7 and
// (-1, -2, 5, -2, -1)/7; the node drops its first 3 outputs, then alternates
// low and high band, truncating toward zero.
TEST(Coder, DropsTheStartAndAlternatesBands) {
  for (Path path : {Path::kPlain, Path::kPortable}) {
    Exposed<CoderD> coder(1, 3);
    coder.filterPath = path;
    ASSERT_TRUE(coder.Init());
    const int16_t samples[] = {100, 500, 200, 800, 300, 900};
    std::vector<int32_t> returned;
    std::vector<int32_t> delivered;
    for (int16_t s : samples) {
      int32_t out = 0;
      returned.push_back(coder.Process(&s, 1, &out));
      if (returned.back() == 1) delivered.push_back(out);
    }
    EXPECT_EQ(returned, (std::vector<int32_t>{0, 0, 0, 1, 1, 1}));
    // 23/7 x 100, -20/7 x 100, 36/7 x 100.
    EXPECT_EQ(delivered, (std::vector<int32_t>{328, -285, 514}));
  }
}

TEST(Coder, MatchesTheBankComputedDirectly) {
  struct Case {
    char design;
    int32_t levels, length;
  };
  const std::vector<int16_t> samples = Signal(3000, 7);
  for (const Case& c : {Case{'D', 1, 3}, Case{'D', 2, 4}, Case{'O', 3, 3}, Case{'D', 4, 11},
                        Case{'O', 2, 11}, Case{'D', 7, 11}, Case{'D', 3, 20}}) {
    for (Path path : {Path::kPlain, FastPaths().back()}) {
      for (size_t chunk : {size_t{7}, size_t{65536}}) {
        SCOPED_TRACE(testing::Message() << c.design << " levels " << c.levels << " length "
                                        << c.length << " path " << static_cast<int>(path)
                                        << " chunk " << chunk);
        WithCoder(c.design, c.levels, c.length, [&](auto& coder) {
          coder.filterPath = path;
          ASSERT_TRUE(coder.Init());
          // The reference has no flush: it sees the zeros as samples.
          std::vector<int16_t> fed = samples;
          fed.resize(samples.size() + static_cast<size_t>(coder.Delay()), 0);
          const std::vector<int32_t> expected =
              ReferenceBank(fed, c.levels, coder.LowPass(), coder.HighPass());
          ASSERT_EQ(expected.size(), samples.size());
          EXPECT_EQ(RunBank(coder, samples, chunk), expected);
        });
      }
    }
  }
}

TEST(Coder, DeliversOneValuePerSampleWhenFlushed) {
  for (int32_t levels : {0, 1, 3, 7}) {
    for (size_t n : {0, 1, 5, 1000, 4097}) {
      CoderD coder(levels, 11);
      ASSERT_TRUE(coder.Init());
      EXPECT_EQ(RunBank(coder, Signal(n, 3), 1000).size(), n) << levels << " levels, " << n;
    }
  }
}

// Every path, fed in chunks of any size, gives the values and leaves the state
// that one FilterStep per value gives for the whole stream in one call.
TEST(Coder, FastPathsAreBitIdenticalToThePlainLoop) {
  struct Case {
    char design;
    int32_t levels, length;
  };
  const std::vector<int16_t> samples = Signal(60000, 11);
  // Unnormalised taps whose sums leave the int32 range after a few levels.
  TempDir dir;
  const std::string text = "3 1 2 5";
  const std::string taps = dir.Write("taps", testing_support::Bytes(text.begin(), text.end()));
  for (const Case& c : {Case{'D', 7, 11}, Case{'D', 1, 3}, Case{'O', 3, 4}, Case{'D', 5, 15},
                        Case{'D', 10, 11}, Case{'O', 2, 16}, Case{'D', 4, 2}, Case{'C', 7, 3},
                        // Levels wide enough to go through the scratch rows.
                        Case{'D', 12, 3}}) {
    WithCoder(c.design, c.levels, c.length, [&](auto& plain) {
      plain.filterPath = Path::kPlain;
      ASSERT_TRUE(plain.Init());
      const std::vector<int32_t> expected = RunBank(plain, samples, samples.size() + 20000);
      ASSERT_EQ(plain.runs, 0);
      if (c.design == 'C') {
        ASSERT_NE(std::find(expected.begin(), expected.end(), INT32_MAX), expected.end());
      }
      const bool blocks = 2 * c.length - 1 + 3 <= CoderD::kMaxWindow;
      for (Path path : FastPaths()) {
        int runs = 0;
        // The last pattern ends a level's start-up inside a long chunk, after a
        // part of a round of the level.
        const std::vector<std::vector<size_t>> patterns{{65536}, {4096}, {1000}, {7},
                                                        {500, 9000, 13}};
        for (const std::vector<size_t>& chunk : patterns) {
          SCOPED_TRACE(testing::Message() << c.design << " levels " << c.levels << " length "
                                          << c.length << " path " << static_cast<int>(path)
                                          << " chunk " << chunk[0]);
          WithCoder(c.design, c.levels, c.length, [&](auto& fast) {
            fast.filterPath = path;
            ASSERT_TRUE(fast.Init());
            EXPECT_EQ(RunBank(fast, samples, chunk), expected);
            EXPECT_EQ(fast.Elements(), plain.Elements());
            for (int32_t i = 0; i < fast.nodeCount; ++i) {
              EXPECT_EQ(fast.nodes[i].slotIndex, plain.nodes[i].slotIndex);
              EXPECT_EQ(fast.nodes[i].inputCount, plain.nodes[i].inputCount);
              EXPECT_EQ(fast.nodes[i].phase, plain.nodes[i].phase);
            }
            for (int32_t j = 0; j < c.levels; ++j) {
              EXPECT_EQ(fast.levelTable[j].currentIndex, plain.levelTable[j].currentIndex);
              EXPECT_EQ(fast.levelTable[j].currentNode - fast.nodes.get(),
                        plain.levelTable[j].currentNode - plain.nodes.get());
            }
            runs += fast.runs;
          }, taps);
        }
        // The comparison means something only if the runs were taken.
        EXPECT_EQ(runs > 0, blocks) << c.levels << " " << c.length;
      }
    }, taps);
  }
}

TEST(Coder, DefaultsToTheFastestPath) {
  Exposed<CoderD> coder(7, 11);
  EXPECT_EQ(coder.filterPath, FastPaths().back());
}

// Every row after the start-up: the low band of a constant, or the high band
// of level 0 of an alternating signal, within 1 per level of the input; the
// other columns 0.
TEST(Coder, SeparatesConstantAndAlternatingInput) {
  struct Case {
    int32_t levels, length;
    bool alternating;
    int32_t low, high;  // range of the column that holds the signal
  };
  const Case cases[] = {
      {1, 11, false, 999, 1000},  {2, 11, false, 998, 1000}, {3, 11, false, 997, 1000},
      {7, 11, false, 993, 1000},  {1, 11, true, 999, 1000},  {3, 11, true, 997, 1000},
      {7, 11, true, 993, 1000},   {1, 12, false, 999, 999},  {2, 12, false, 998, 998},
      {3, 12, false, 997, 997},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "levels " << c.levels << " length " << c.length
                                    << (c.alternating ? " alternating" : " constant"));
    CoderD coder(c.levels, c.length);
    ASSERT_TRUE(coder.Init());
    const size_t columns = size_t{1} << c.levels;
    const size_t rows = 60;
    std::vector<int16_t> samples(rows * columns + static_cast<size_t>(coder.Delay()));
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = c.alternating && i % 2 == 1 ? -1000 : 1000;
    }
    const std::vector<int32_t> out = RunBank(coder, samples, 4096, false);
    ASSERT_EQ(out.size(), rows * columns);
    const size_t signalColumn = c.alternating ? 1 : 0;
    for (size_t row = static_cast<size_t>(c.length); row < rows; ++row) {
      for (size_t column = 0; column < columns; ++column) {
        const int32_t v = out[row * columns + column];
        if (column == signalColumn) {
          EXPECT_GE(v, c.low) << "row " << row;
          EXPECT_LE(v, c.high) << "row " << row;
        } else {
          EXPECT_EQ(v, 0) << "row " << row << " column " << column;
        }
      }
    }
  }
}

TEST(Coder, ZerosInGiveZerosOutAndLeaveTheLinesClear) {
  for (Path path : {Path::kPlain, FastPaths().back()}) {
    Exposed<CoderD> coder(3, 11);
    coder.filterPath = path;
    ASSERT_TRUE(coder.Init());
    const std::vector<int32_t> out = RunBank(coder, std::vector<int16_t>(5000), 1000);
    EXPECT_EQ(out, std::vector<int32_t>(5000));
    const std::vector<double> elements = coder.Elements();
    EXPECT_TRUE(std::all_of(elements.begin(), elements.end(), [](double e) { return e == 0; }));
  }
}

// Taps near the top of the double range overflow the sums: infinities reach
// the nearest int32 bound, and infinity minus infinity, not a number, gives 0.
// With magnitudes (h, h) the taps are (h, h, h) and (-h, h, -h): for a constant
// input of 2 or -2 every low-band output sums three infinities of one sign,
// every high-band output infinities of both.
TEST(Coder, SaturatesSumsBeyondTheInt32Range) {
  TempDir dir;
  const std::string text = "2 1e308 1e308";
  const std::string path = dir.Write("taps", testing_support::Bytes(text.begin(), text.end()));
  struct Case {
    int16_t input;
    int32_t even, odd;
  };
  for (Path filterPath : {Path::kPlain, FastPaths().back()}) {
    for (const Case& c : {Case{2, INT32_MAX, 0}, Case{-2, INT32_MIN, 0}}) {
      Exposed<CoderC> coder(1, 0, path.c_str());
      coder.filterPath = filterPath;
      ASSERT_TRUE(coder.Init());
      const std::vector<int32_t> out = RunBank(coder, std::vector<int16_t>(200, c.input), 50);
      ASSERT_EQ(out.size(), 200u);
      for (size_t i = 0; i + 2 < out.size(); ++i) {
        EXPECT_EQ(out[i], i % 2 == 0 ? c.even : c.odd) << i;
      }
    }
  }
}

TEST(Coder, InitFailsCleanlyForSizesThatDoNotFit) {
  EXPECT_FALSE(CoderD(-1, 11).Init());
  EXPECT_FALSE(CoderD(16, 11).Init());
  // 2 x length - 1 beyond 32 bits.
  EXPECT_FALSE(CoderD(1, 1073741825).Init());
  // A length from a file whose Delay would not fit: 65539 x 32767 > 2^31 - 1.
  TempDir dir;
  std::string text = "65539";
  for (int i = 0; i < 65539; ++i) text += " 1";
  const std::string path = dir.Write("taps", testing_support::Bytes(text.begin(), text.end()));
  Exposed<CoderC> coder(15, 0, path.c_str());
  EXPECT_FALSE(coder.Init());
  EXPECT_EQ(coder.delayLines, nullptr);
}

}  // namespace
