// compare's one pass over two 16-bit WAV files of 10 million samples each
// (the library's comparison, as compare calls it), next to plain block
// reads of the same files (what cat costs).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tonepack/tonepack.hpp"

namespace {

constexpr int kSamples = 10'000'000;

// Shifting the value out byte by byte gives the same file whatever the host's byte order: 22050
// (0x5622) is written as 22 56 00 00.
void PutLe32(std::FILE* f, uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

void WriteWav(const std::string& path, unsigned seed) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  const uint32_t bytes = kSamples * 2u;
  std::fwrite("RIFF", 1, 4, f);
  // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the fmt chunk and 8 for the
  // data header make 36, plus 20,000,000 bytes of samples.
  PutLe32(f, 36 + bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  PutLe32(f, 16);
  // Two 16-bit fields share one word; the low half lands first in the file.
  PutLe32(f, 1 | (1u << 16));  // PCM, mono
  PutLe32(f, 22050);
  PutLe32(f, 44100);
  PutLe32(f, 2 | (16u << 16));
  std::fwrite("data", 1, 4, f);
  PutLe32(f, bytes);
  // A slow random walk with noise, in the range speech has.
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 600.0);
  std::vector<int16_t> chunk(65536);
  double level = 0;
  for (int done = 0; done < kSamples; done += static_cast<int>(chunk.size())) {
    const int n = std::min<int>(static_cast<int>(chunk.size()), kSamples - done);
    for (int i = 0; i < n; ++i) {
      level = 0.995 * level + noise(random);
      // Clamping must come before the cast, as converting a double outside the int16 range is
      // undefined. level itself stays unclamped, so the walk goes on from its true value.
      chunk[i] = static_cast<int16_t>(std::clamp(level, -32768.0, 32767.0));
    }
    std::fwrite(chunk.data(), 2, n, f);
  }
  std::fclose(f);
}

struct Files {
  std::string first = "/tmp/compare_benchmark_1.wav";
  std::string second = "/tmp/compare_benchmark_2.wav";
  Files() {
    WriteWav(first, 1);
    WriteWav(second, 2);
  }
  ~Files() {
    std::remove(first.c_str());
    std::remove(second.c_str());
  }
};

// The first caller writes both files, later ones reuse them, and they are removed at exit. Calling
// this ahead of the timing loop keeps the writing out of the measurement.
const Files& TheFiles() {
  static Files files;
  return files;
}

void BM_Compare(benchmark::State& state) {
  const Files& files = TheFiles();
  for (auto _ : state) {
    // Fresh readers in each iteration, so opening the files is part of the measured time.
    tonepack::Reader a, b;
    if (a.OpenPath(files.first.c_str()) != tonepack::Status::kOk ||
        b.OpenPath(files.second.c_str()) != tonepack::Status::kOk ||
        a.SetDamage(tonepack::DamageMode::kGoOn) != tonepack::Status::kOk ||
        b.SetDamage(tonepack::DamageMode::kGoOn) != tonepack::Status::kOk) {
      std::abort();
    }
    tonepack::Comparison c;
    if (tonepack::Compare(a, b, &c) != tonepack::Status::kOk) std::abort();
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * 2LL * kSamples);
  state.SetBytesProcessed(state.iterations() * 4LL * kSamples);
}
BENCHMARK(BM_Compare)->Unit(benchmark::kMillisecond);

// The floor: reading both files in 128 KiB blocks and touching nothing.
void BM_ReadBothFiles(benchmark::State& state) {
  const Files& files = TheFiles();
  std::vector<char> block(1 << 17);
  for (auto _ : state) {
    for (const std::string* path : {&files.first, &files.second}) {
      std::FILE* f = std::fopen(path->c_str(), "rb");
      // The first short read ends the loop with its bytes already read: 20,000,044 bytes are 152
      // full blocks and a last one of 77,100.
      while (std::fread(block.data(), 1, block.size(), f) == block.size()) {
      }
      std::fclose(f);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 2LL * kSamples);
  state.SetBytesProcessed(state.iterations() * 4LL * kSamples);
}
BENCHMARK(BM_ReadBothFiles)->Unit(benchmark::kMillisecond);

}  // namespace
