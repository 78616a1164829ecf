// The packer on blocks of the default shape (128 columns, 16 rows) holding
// values shaped like a filter bank's subbands of speech: large in the low
// bands, shrinking towards the high ones, mostly near zero. Without a budget
// and with budgets of half (the default) and a quarter of 16 bits per value.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "encoder/packer.h"

namespace {

constexpr int kColumns = 128;
constexpr int kRows = 16;
constexpr int kBlockSize = kColumns * kRows;
constexpr int kBlocks = 256;  // cycled through, about 1 MiB of values

std::vector<int16_t> SubbandBlocks() {
  std::mt19937 random(7);
  std::exponential_distribution<double> magnitude(1.0);
  std::bernoulli_distribution negative(0.5);
  std::vector<int16_t> values(static_cast<size_t>(kBlocks) * kBlockSize);
  for (int b = 0; b < kBlocks; ++b) {
    // Loudness varies from block to block, as syllables and pauses do.
    const double loudness = 0.05 + 0.95 * std::abs(std::sin(b * 0.37));
    for (int r = 0; r < kRows; ++r) {
      for (int j = 0; j < kColumns; ++j) {
        const double scale = loudness * (4000.0 * std::exp(-j / 6.0) + 3.0);
        double v = std::min(magnitude(random) * scale, 32767.0);
        if (negative(random)) v = -v;
        values[(static_cast<size_t>(b) * kRows + r) * kColumns + j] = static_cast<int16_t>(v);
      }
    }
  }
  return values;
}

void PackBlocks(benchmark::State& state, int32_t budget) {
  const std::vector<int16_t> values = SubbandBlocks();
  std::FILE* sink = std::fopen("/dev/null", "wb");
  if (sink == nullptr) std::abort();
  {
    Packer packer(sink, kColumns, kRows, budget);
    if (!packer.Init()) std::abort();
    int b = 0;
    for (auto _ : state) {
      packer.PackBlock(&values[static_cast<size_t>(b) * kBlockSize]);
      b = (b + 1) % kBlocks;
    }
    state.SetItemsProcessed(state.iterations() * kBlockSize);
    state.counters["ns_per_value"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlockSize,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const int64_t bytes = packer.Finish();
    state.counters["bits_per_value"] =
        8.0 * static_cast<double>(bytes) / (static_cast<double>(state.iterations()) * kBlockSize);
  }
  std::fclose(sink);
}

void BM_PackNoBudget(benchmark::State& state) { PackBlocks(state, -1); }
void BM_PackDefaultBudget(benchmark::State& state) { PackBlocks(state, kBlockSize * 16 / 2); }
// A quarter of 16 bits: most blocks no longer fit at their divisor, so the
// step search runs in full.
void BM_PackQuarterBudget(benchmark::State& state) { PackBlocks(state, kBlockSize * 16 / 4); }

BENCHMARK(BM_PackNoBudget);
BENCHMARK(BM_PackDefaultBudget);
BENCHMARK(BM_PackQuarterBudget);

}  // namespace
