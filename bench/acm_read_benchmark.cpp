// Decoding ACM files through the sound file interface in chunks of 4096
// samples, as compare reads them. The streams are the shipped speech sample,
// repeated to 10 million samples and encoded by the converter itself: with
// its defaults (levels 7, subblocks 16, half the raw size; mostly linear
// modes), without a budget (large powers and steps of 1), with a small budget
// and in a small block shape.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/sound_file.h"
#include "format/subband_synthesis.h"
#include "tonepack/conversion.h"

using namespace tonepack::internal;

namespace {

constexpr int32_t kSamples = 10000000;
constexpr int kChunk = 4096;

// A temporary directory for the streams, removed at exit.
struct WorkDirectory {
  WorkDirectory() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "acm-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~WorkDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

const std::filesystem::path& WorkDir() {
  static const WorkDirectory dir;
  return dir.path;
}

// The speech sample's samples, repeated to kSamples, as raw 16-bit data.
std::string SourceFile() {
  static const std::string path = [] {
    SoundFilePtr wav(OpenSoundFile(TONEPACK_SAMPLE_WAV, SoundFileType::Wav));
    if (!wav) std::abort();
    std::vector<int16_t> speech(static_cast<size_t>(wav->sampleCount));
    if (wav->Read(speech.data(), wav->sampleCount) != wav->sampleCount) std::abort();
    const std::string p = (WorkDir() / "speech.raw").string();
    std::FILE* out = std::fopen(p.c_str(), "wb");
    if (out == nullptr) std::abort();
    for (size_t done = 0; done < kSamples; done += speech.size()) {
      const size_t n = std::min(speech.size(), kSamples - done);
      std::fwrite(speech.data(), sizeof(int16_t), n, out);
    }
    std::fclose(out);
    return p;
  }();
  return path;
}

// The converter's output for these options, made once; its console output
// is kept out of the benchmark's.
std::string AcmFile(const std::vector<std::string>& options) {
  static std::map<std::vector<std::string>, std::string> made;
  auto found = made.find(options);
  if (found != made.end()) return found->second;
  const std::string out = (WorkDir() / ("speech" + std::to_string(made.size()) + ".acm")).string();
  std::vector<std::string> args = {"tonepack", "-16", SourceFile(), out};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  const int status = RunConverter(static_cast<int>(args.size()), argv.data());
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  if (status != 0) std::abort();
  return made[options] = out;
}

void ReadAcm(benchmark::State& state, std::vector<std::string> options) {
  const std::string path = AcmFile(options);
  std::vector<int16_t> buffer(kChunk);
  int64_t samples = 0;
  for (auto _ : state) {
    SoundFilePtr f(OpenSoundFile(path.c_str(), SoundFileType::Acm));
    if (!f) std::abort();
    while (f->samplesLeft > 0) {
      samples += f->Read(buffer.data(), kChunk);
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetItemsProcessed(samples);
  state.counters["bytes_per_sample"] =
      static_cast<double>(std::filesystem::file_size(path)) / kSamples;
}

BENCHMARK_CAPTURE(ReadAcm, default_l7_s16, std::vector<std::string>{})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadAcm, lossless_q0, std::vector<std::string>{"-q0"})
    ->Unit(benchmark::kMillisecond);
// A fifth of the raw size: many columns in escape and grouped modes.
BENCHMARK_CAPTURE(ReadAcm, budget_q20, std::vector<std::string>{"-q", "20"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadAcm, small_blocks_l3_s4, std::vector<std::string>{"-l", "3", "-s", "4"})
    ->Unit(benchmark::kMillisecond);

// The synthesis alone, on blocks of the default shape.
void Synthesize(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  const int subblocks = static_cast<int>(state.range(1));
  SubbandSynthesis synthesis(levels);
  if (!synthesis.Init()) std::abort();
  std::vector<int32_t> block(static_cast<size_t>(subblocks) << levels);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<int32_t>((i * 7919) % 2001) - 1000;
  }
  // The block is transformed again and again; its values wrap, which costs
  // nothing extra.
  for (auto _ : state) {
    synthesis.Synthesize(block.data(), subblocks);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(Synthesize)->Args({7, 16})->Args({3, 4})->Args({12, 2});

}  // namespace
