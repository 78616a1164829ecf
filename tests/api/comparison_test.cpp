// The library's comparison of two readers: its figures against a direct
// computation, the go-on reading of damaged data as the format's reader
// gives it, and every build of its kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "io/acm_sound_file.h"
#include "kernels/comparison_kernels.h"
#include "tests/support/acm_support.h"
#include "tests/support/test_support.h"
#include "tonepack/tonepack.hpp"

namespace {

using testing_support::Bytes;
using testing_support::Samples16;

// The figures straight from the definition: the longer length, zeros after
// the shorter file's samples.
tonepack_comparison Direct(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  tonepack_comparison c = {0, 0, 0, 0.0};
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t x = i < a.size() ? a[i] : 0;
    const int32_t y = i < b.size() ? b[i] : 0;
    c.largest_first = std::max(c.largest_first, std::abs(x));
    c.largest_second = std::max(c.largest_second, std::abs(y));
    c.largest_error = std::max(c.largest_error, std::abs(x - y));
    sum += int64_t{x - y} * (x - y);
  }
  c.mean_square_error = n > 0 ? static_cast<double>(sum) / static_cast<double>(n) : 0.0;
  return c;
}

std::vector<int16_t> Varied(size_t n, uint32_t seed) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>((i * 2654435761u + seed) >> 7);
  return v;
}

struct CompareCase {
  const char* name;
  std::vector<int16_t> first, second;
};

TEST(CompareTest, FiguresAreTheDirectComputations) {
  const std::vector<CompareCase> cases = {
      {"equal", {1, -2, 3}, {1, -2, 3}},
      {"extremes", {-32768, 32767, 0}, {32767, -32768, 0}},
      {"both empty", {}, {}},
      {"first empty", {}, {5, -7}},
      {"one request and one sample", Varied(4096, 1), Varied(4097, 2)},
      {"second shorter by requests", Varied(10000, 3), Varied(5000, 4)},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes a = Samples16(c.first), b = Samples16(c.second);
    tonepack::Reader first, second;
    ASSERT_EQ(first.OpenMemory(a.data(), a.size(), "a", tonepack::Type::kRaw16), tonepack::Status::kOk);
    ASSERT_EQ(second.OpenMemory(b.data(), b.size(), "b", tonepack::Type::kRaw16), tonepack::Status::kOk);
    tonepack::Comparison got = {};
    ASSERT_EQ(tonepack::Compare(first, second, &got), tonepack::Status::kOk);
    const tonepack_comparison want = Direct(c.first, c.second);
    EXPECT_EQ(got.largest_first, want.largest_first);
    EXPECT_EQ(got.largest_second, want.largest_second);
    EXPECT_EQ(got.largest_error, want.largest_error);
    EXPECT_EQ(got.mean_square_error, want.mean_square_error);
  }
}

TEST(CompareTest, RefusesMissingOrRepeatedReaders) {
  const Bytes a = Samples16({1, 2});
  tonepack::Reader r;
  ASSERT_EQ(r.OpenMemory(a.data(), a.size(), "a", tonepack::Type::kRaw16), tonepack::Status::kOk);
  tonepack_comparison c;
  EXPECT_EQ(tonepack_compare(r.get(), r.get(), &c), TONEPACK_ERROR_ARGUMENT);
  EXPECT_EQ(tonepack_compare(r.get(), nullptr, &c), TONEPACK_ERROR_ARGUMENT);
  EXPECT_EQ(tonepack_compare(nullptr, r.get(), &c), TONEPACK_ERROR_ARGUMENT);
}

// A damaged file read on past the damage against itself read with silence
// from it: the figures of the format's reader read in requests of 4096,
// zeros filling what a request did not give, as the comparison defines.
TEST(CompareTest, GoesOnAfterDamageRequestByRequest) {
  const testing_support::TempDir dir;
  constexpr uint32_t kCount = 20000;
  const std::string path = dir.Write("d.acm", testing_support::DamagedAcmFile(kCount, 100));
  AcmSoundFile goingOn(path.c_str()), stopping(path.c_str());
  ASSERT_TRUE(goingOn.Open());
  ASSERT_TRUE(stopping.Open());
  stopping.StopAtDamage();
  int32_t m1 = 0, m2 = 0, me = 0;
  double sum = 0.0;
  int16_t x[4096], y[4096];
  while (goingOn.samplesLeft > 0 || stopping.samplesLeft > 0) {
    const int c = goingOn.Read(x, 4096);
    const int d = stopping.Read(y, 4096);
    sum += AccumulateChunk(x, y, c > d ? c : d, &m1, &m2, &me);
  }
  ASSERT_GT(me, 0);  // the two readings differ after the damage

  tonepack::Reader first, second;
  ASSERT_EQ(first.OpenPath(path.c_str()), tonepack::Status::kOk);
  ASSERT_EQ(first.SetDamage(tonepack::DamageMode::kGoOn), tonepack::Status::kOk);
  ASSERT_EQ(second.OpenPath(path.c_str()), tonepack::Status::kOk);
  tonepack::Comparison got = {};
  ASSERT_EQ(tonepack::Compare(first, second, &got), tonepack::Status::kOk);
  EXPECT_EQ(got.largest_first, m1);
  EXPECT_EQ(got.largest_second, m2);
  EXPECT_EQ(got.largest_error, me);
  EXPECT_EQ(got.mean_square_error, sum / kCount);
}

// Every build of the kernel, and the one AccumulateChunk runs.
TEST(AccumulateChunkTest, RaisesMaximaAndSumsSquares) {
  std::vector<AccumulateKernel> builds = {AccumulateChunk};
  for (Isa isa : RunnableIsas()) builds.push_back(AccumulateChunkFor(isa));
  for (const AccumulateKernel accumulate : builds) {
    const int16_t a[] = {-32768, 5, 0};
    const int16_t b[] = {32767, -5, 0};
    int32_t m1 = 1, m2 = 40000, me = 0;
    EXPECT_EQ(accumulate(a, b, 3, &m1, &m2, &me), 65535.0 * 65535.0 + 100.0);
    EXPECT_EQ(m1, 32768);
    EXPECT_EQ(m2, 40000);  // only raised, never lowered
    EXPECT_EQ(me, 65535);
    EXPECT_EQ(accumulate(a, b, 0, &m1, &m2, &me), 0.0);
    // Long runs of the largest difference stay exact.
    const std::vector<int16_t> low(70001, -32768), high(70001, 32767);
    EXPECT_EQ(accumulate(low.data(), high.data(), 70001, &m1, &m2, &me), 70001 * 65535.0 * 65535.0);
    EXPECT_EQ(accumulate(a, b, -4, &m1, &m2, &me), 0.0);
    // Odd lengths and mixed values: the builds agree with the portable one.
    std::vector<int16_t> x(1001), y(1001);
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<int16_t>(i * 7919 % 65536 - 32768);
      y[i] = static_cast<int16_t>(i * 104729 % 65536 - 32768);
    }
    int32_t r1 = 0, r2 = 0, re = 0, g1 = 0, g2 = 0, ge = 0;
    const double want =
        AccumulateChunkFor(Isa::kPortable)(x.data(), y.data(), 1001, &r1, &r2, &re);
    EXPECT_EQ(accumulate(x.data(), y.data(), 1001, &g1, &g2, &ge), want);
    EXPECT_EQ(g1, r1);
    EXPECT_EQ(g2, r2);
    EXPECT_EQ(ge, re);
  }
}

}  // namespace
