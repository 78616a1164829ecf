// The packer on blocks of the default shape (128 columns, 16 rows): the
// subband values of the shipped speech recording through the default filter
// bank (design D, filter_length 11), and a denser synthetic set with large
// values in every band. Without a budget and with budgets of half (the
// default) and a quarter of 16 bits per value, where the step search runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "analysis/coder.h"
#include "coding/packer.h"
#include "io/sound_file.h"

using namespace tonepack::internal;

namespace {

constexpr int kLevels = 7;
constexpr int kColumns = 1 << kLevels;
constexpr int kRows = 16;
constexpr int kBlockSize = kColumns * kRows;

// Clipped to 16 bits, as the converter does; whole blocks only, the last one
// completed with zeros. Empty when the recording cannot be read.
std::vector<int16_t> RecordingBlocks() {
  SoundFilePtr file(OpenSoundFile(TONEPACK_SAMPLE_WAV, SoundFileType::Wav));
  if (!file || file->sampleCount <= 0) return {};
  std::vector<int16_t> samples(static_cast<size_t>(file->sampleCount));
  file->Read(samples.data(), file->sampleCount);
  CoderD coder(kLevels, 11);
  if (!coder.Init()) return {};
  samples.resize(samples.size() + coder.Delay(), 0);
  std::vector<int16_t> values;
  std::vector<int32_t> out(65536);
  for (size_t at = 0; at < samples.size(); at += out.size()) {
    const int32_t n = static_cast<int32_t>(std::min(out.size(), samples.size() - at));
    const int32_t m = coder.Process(&samples[at], n, out.data());
    for (int32_t i = 0; i < m; ++i) {
      values.push_back(static_cast<int16_t>(std::clamp(out[i], -32768, 32767)));
    }
  }
  values.resize((values.size() + kBlockSize - 1) / kBlockSize * kBlockSize, 0);
  return values;
}

// Exponentially distributed magnitudes, large in the low bands, shrinking
// towards the high ones, with a loudness that varies from block to block.
std::vector<int16_t> SyntheticBlocks() {
  constexpr int kBlocks = 256;
  std::mt19937 random(7);
  std::exponential_distribution<double> magnitude(1.0);
  std::bernoulli_distribution negative(0.5);
  std::vector<int16_t> values(static_cast<size_t>(kBlocks) * kBlockSize);
  for (int b = 0; b < kBlocks; ++b) {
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

void PackBlocks(benchmark::State& state, const std::vector<int16_t>& values, int32_t budget) {
  if (values.empty()) {
    state.SkipWithError("no input");
    return;
  }
  const size_t blocks = values.size() / kBlockSize;
  std::FILE* sink = std::fopen("/dev/null", "wb");
  if (sink == nullptr) std::abort();
  {
    Packer packer(sink, kColumns, kRows, budget);
    if (!packer.Init()) std::abort();
    size_t b = 0;
    for (auto _ : state) {
      packer.PackBlock(&values[b * kBlockSize]);
      if (++b == blocks) b = 0;
    }
    const double packed = static_cast<double>(state.iterations()) * kBlockSize;
    state.SetItemsProcessed(static_cast<int64_t>(packed));
    state.counters["ns_per_value"] =
        benchmark::Counter(packed, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bits_per_value"] = 8.0 * static_cast<double>(packer.Finish()) / packed;
  }
  std::fclose(sink);
}

const std::vector<int16_t>& Recording() {
  static const std::vector<int16_t> values = RecordingBlocks();
  return values;
}
const std::vector<int16_t>& Synthetic() {
  static const std::vector<int16_t> values = SyntheticBlocks();
  return values;
}

// Budget in bits per block for state.range(0) percent of 16-bit input; -1
// for none.
int32_t Budget(const benchmark::State& state) {
  const int64_t percents = state.range(0);
  return percents < 0 ? -1 : static_cast<int32_t>(kBlockSize * 16 * percents / 100);
}

void BM_PackRecording(benchmark::State& state) { PackBlocks(state, Recording(), Budget(state)); }
void BM_PackSynthetic(benchmark::State& state) { PackBlocks(state, Synthetic(), Budget(state)); }

BENCHMARK(BM_PackRecording)->ArgName("percents")->Arg(-1)->Arg(50)->Arg(25);
BENCHMARK(BM_PackSynthetic)->ArgName("percents")->Arg(-1)->Arg(50)->Arg(25);

}  // namespace
