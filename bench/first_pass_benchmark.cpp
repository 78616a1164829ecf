// The first pass of -hq under a budget, alone: the plans of the levels
// search's four trials for a WAV file named by TONEPACK_FIRST_PASS_INPUT (a
// minute of music or speech from bench/make_inputs.py, say), at budgets of
// 50%, 25% and 10%, on one thread and on 15.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "encoder/encoding.h"
#include "encoder/levels_search.h"
#include "io/sound_file.h"
#include "rate/first_pass.h"

using namespace tonepack::internal;

namespace {

class Input : public InputSource {
 public:
  explicit Input(const char* path) : path(path) {}
  SoundFilePtr Open() override { return SoundFilePtr(OpenSoundFile(path, SoundFileType::Wav)); }

 private:
  const char* path;
};

void BM_FirstPass(benchmark::State& state) {
  const char* path = std::getenv("TONEPACK_FIRST_PASS_INPUT");
  Input input(path != nullptr ? path : "");
  const SoundFilePtr probe = input.Open();
  if (!probe) {
    state.SkipWithError("set TONEPACK_FIRST_PASS_INPUT to a WAV file");
    return;
  }
  EncodingSettings s;
  s.design.length = 17;
  s.highQuality = true;
  s.percents = static_cast<double>(state.range(0));
  s.threads = static_cast<int>(state.range(1));
  s.samples = probe->sampleCount;
  s.sampleBits = probe->is16Bit ? 16 : 8;
  s.levels = kSearchedLevels[0];
  RateChoice choices[kSearchTrials];
  for (auto _ : state) {
    if (!PlanRates(s, kSearchedLevels, kSearchTrials, input, choices)) {
      state.SkipWithError("the first pass failed");
      return;
    }
    benchmark::DoNotOptimize(choices);
  }
  state.SetItemsProcessed(state.iterations() * s.samples);
}
BENCHMARK(BM_FirstPass)
    ->ArgsProduct({{50, 25, 10}, {1, 15}})
    ->ArgNames({"percents", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
