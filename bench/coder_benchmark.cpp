// The default filter bank (7 levels, filter_length 11, design D) over 10
// million samples, fed in the converter's chunks of 65536, on every filter
// path: the shipped speech recording repeated, and filtered noise. Then the
// precise bank of -hq (filter_length 17) on the recording at each number of
// levels its search tries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "analysis/coder.h"
#include "analysis/precise_coder.h"
#include "io/sound_file.h"

using namespace tonepack::internal;

namespace {

constexpr size_t kSamples = 10'000'000;
constexpr int32_t kChunk = 65536;

using Path = CoderD::FilterPath;

// CoderD's constructor sets filterPath to the fastest path the CPU supports, so path() on a fresh
// object tells what this machine can run, and set_path() then forces another. FilterRun acts on
// filterPath without asking the CPU again, so kAvx2 may be set only where it is supported.
class BenchCoder : public CoderD {
 public:
  BenchCoder() : CoderD(7, 11) {}
  Path path() const { return filterPath; }
  void set_path(Path path) { filterPath = path; }
};

// The recording repeated to kSamples; empty when it cannot be read.
std::vector<int16_t> Recording() {
  SoundFilePtr file(OpenSoundFile(TONEPACK_SAMPLE_WAV, SoundFileType::Wav));
  if (!file || file->sampleCount <= 0) return {};
  std::vector<int16_t> once(static_cast<size_t>(file->sampleCount));
  file->Read(once.data(), file->sampleCount);
  std::vector<int16_t> out(kSamples);
  // Wraps round the recording: with 3 samples, output 7 takes once[1]. The sampleCount check above
  // keeps the divisor from being zero.
  for (size_t i = 0; i < kSamples; ++i) out[i] = once[i % once.size()];
  return out;
}

// Noise through two one-pole low-passes, at a speech-like level.
std::vector<int16_t> FilteredNoise() {
  // The fixed seed gives every path the same noise to filter.
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 4000.0);
  std::vector<int16_t> out(kSamples);
  double a = 0, b = 0;
  for (int16_t& s : out) {
    a = 0.7 * a + noise(random);
    b = 0.5 * b + a;
    // Converting a double beyond the int16_t range would be undefined, and the noise deviation of
    // 4000 grows to about 9300 in b, so some peaks do reach the bounds.
    s = static_cast<int16_t>(std::clamp(b, -32768.0, 32767.0));
  }
  return out;
}

void RunBank(benchmark::State& state, const std::vector<int16_t>& samples, Path path) {
  if (samples.empty()) {
    state.SkipWithError("no input");
    return;
  }
  if (path == Path::kAvx2 && BenchCoder().path() != Path::kAvx2) {
    state.SkipWithError("no AVX2 on this machine");
    return;
  }
  std::vector<int32_t> out(kChunk);
  for (auto _ : state) {
    // Each iteration needs a new coder: delay lines, phases and input counts carry over between
    // Process calls, so a used one would not repeat the start-up.
    BenchCoder coder;
    coder.set_path(path);
    if (!coder.Init()) std::abort();
    for (size_t pos = 0; pos < samples.size(); pos += kChunk) {
      // 10,000,000 samples make 152 whole chunks and a last one of 38,528.
      const auto n = static_cast<int32_t>(std::min<size_t>(kChunk, samples.size() - pos));
      benchmark::DoNotOptimize(coder.Process(samples.data() + pos, n, out.data()));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(samples.size()));
}

void BM_CoderRecording(benchmark::State& state) {
  // Built on the first call, before the timed loop, and shared by later calls for the other paths.
  static const std::vector<int16_t> samples = Recording();
  RunBank(state, samples, static_cast<Path>(state.range(0)));
}

void BM_CoderNoise(benchmark::State& state) {
  static const std::vector<int16_t> samples = FilteredNoise();
  RunBank(state, samples, static_cast<Path>(state.range(0)));
}

void BM_PreciseCoderRecording(benchmark::State& state) {
  static const std::vector<int16_t> samples = Recording();
  if (samples.empty()) {
    state.SkipWithError("no input");
    return;
  }
  const auto levels = static_cast<int32_t>(state.range(0));
  const auto piece = static_cast<int32_t>(state.range(1));
  std::vector<int32_t> out(piece);
  for (auto _ : state) {
    // The design has 0 levels because PreciseCoder takes only its taps, and piece is the maxCount
    // that sizes the work array, so no Process call below may pass more.
    PreciseCoder coder(std::make_unique<CoderD>(0, 17), levels, piece);
    if (!coder.Init()) std::abort();
    for (size_t pos = 0; pos < samples.size(); pos += piece) {
      const auto n = static_cast<int32_t>(std::min<size_t>(piece, samples.size() - pos));
      benchmark::DoNotOptimize(coder.Process(samples.data() + pos, n, out.data()));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(samples.size()));
}

// Registers the paths as numbers, which the benchmarks cast back to Path; kAvx2 is listed on any
// machine, and RunBank skips it where the CPU lacks it.
void Paths(benchmark::internal::Benchmark* b) {
  b->ArgName("path");
  for (Path p : {Path::kPlain, Path::kPortable, Path::kAvx2}) b->Arg(static_cast<int>(p));
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_CoderRecording)->Apply(Paths);
BENCHMARK(BM_CoderNoise)->Apply(Paths);
// The pieces tonepack gives it, and whole chunks.
BENCHMARK(BM_PreciseCoderRecording)
    ->ArgNames({"levels", "piece"})
    ->ArgsProduct({{4, 5, 6, 7}, {8192, 65536}})
    ->Unit(benchmark::kMillisecond);
