// Seeks through the public reader on ten minutes of 44.1 kHz stereo (52.9
// million samples, tones and noise), encoded with the defaults into a file:
// the whole decode, the index built up front, a seek to the last sample, a
// hop back by one block, and 100 seeks at random each followed by a read
// of 4096 samples; and the whole decode from memory against the same bytes
// from a source that cannot seek. Each seek is checked against the whole
// decode once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tonepack/tonepack.hpp"

namespace {

constexpr int64_t kSamples = int64_t{2} * 44100 * 600;
constexpr int64_t kBlock = 128 * 16;  // the defaults' block

struct Fixture {
  std::string path;
  std::vector<int16_t> whole;
  Fixture() {
    path = (std::filesystem::temp_directory_path() / "tonepack-seek-bench.acm").string();
    std::vector<int16_t> sound(static_cast<size_t>(kSamples));
    uint32_t x = 1;
    for (size_t i = 0; i < sound.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      const double t = static_cast<double>(i / 2) / 44100.0;
      sound[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * (i % 2 ? 330 : 220) * t) +
                                      static_cast<int>(x >> 23) - 256);
    }
    tonepack::EncoderOptions options;
    options.channels = 2;
    options.rate = 44100;
    tonepack::Encoder encoder;
    if (encoder.OpenPath(path.c_str(), kSamples, options) != tonepack::Status::kOk ||
        encoder.Write(sound) != tonepack::Status::kOk ||
        encoder.Finish() != tonepack::Status::kOk) {
      std::abort();
    }
    tonepack::Reader reader;
    if (reader.OpenPath(path.c_str()) != tonepack::Status::kOk) std::abort();
    whole.resize(static_cast<size_t>(kSamples));
    if (reader.Read(whole) != kSamples) std::abort();
  }
  ~Fixture() { std::remove(path.c_str()); }
};

const Fixture& File() {
  static const Fixture fixture;
  return fixture;
}

// A reader of the file, with every checkpoint when indexed.
void Open(tonepack::Reader& reader, bool indexed) {
  if (reader.OpenPath(File().path.c_str()) != tonepack::Status::kOk) std::abort();
  if (indexed && reader.BuildIndex() != tonepack::Status::kOk) std::abort();
}

// Reads n samples at the reader's position, which must be those of the
// whole decode there (checked on the first run only, outside the timing).
void ReadChecked(benchmark::State& state, tonepack::Reader& reader, int64_t at, int64_t n,
                 std::vector<int16_t>& buffer, bool check) {
  if (reader.Read(buffer.data(), static_cast<size_t>(n)) != n) state.SkipWithError("short read");
  if (check && !std::equal(buffer.begin(), buffer.begin() + n, File().whole.begin() + at)) {
    state.SkipWithError("the samples differ from the whole decode");
  }
}

void BM_WholeDecode(benchmark::State& state) {
  File();  // made before the timing
  std::vector<int16_t> buffer(65536);
  for (auto _ : state) {
    tonepack::Reader reader;
    Open(reader, false);
    while (reader.Read(buffer) > 0) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_WholeDecode)->Unit(benchmark::kMillisecond);

// The whole decode from memory, and from the caller's functions over the
// same bytes without seek or size: a forward-only source.
struct Pipe {
  const std::vector<unsigned char>* bytes;
  size_t at = 0;
};
const tonepack_io kForwardOnly = {
    [](void* user, void* buffer, size_t size) -> size_t {
      auto* p = static_cast<Pipe*>(user);
      const size_t n = std::min(size, p->bytes->size() - p->at);
      std::memcpy(buffer, p->bytes->data() + p->at, n);
      p->at += n;
      return n;
    },
    nullptr, nullptr};

void BM_WholeDecodeFrom(benchmark::State& state) {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> b(static_cast<size_t>(std::filesystem::file_size(File().path)));
    std::FILE* f = std::fopen(File().path.c_str(), "rb");
    if (f == nullptr || std::fread(b.data(), 1, b.size(), f) != b.size()) std::abort();
    std::fclose(f);
    return b;
  }();
  const bool pipe = state.range(0) != 0;
  std::vector<int16_t> buffer(65536);
  for (auto _ : state) {
    tonepack::Reader reader;
    Pipe source{&bytes};
    const tonepack::Status s = pipe ? reader.OpenIo(kForwardOnly, &source, "pipe")
                                    : reader.OpenMemory(bytes.data(), bytes.size());
    if (s != tonepack::Status::kOk) std::abort();
    int64_t n = 0;
    for (int64_t got; (got = reader.Read(buffer)) > 0;) n += got;
    if (n != kSamples) state.SkipWithError("short");
  }
  state.SetLabel(pipe ? "forward-only source" : "memory");
}
BENCHMARK(BM_WholeDecodeFrom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BuildIndex(benchmark::State& state) {
  for (auto _ : state) {
    tonepack::Reader reader;
    Open(reader, true);
  }
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

void BM_SeekToTheLastSample(benchmark::State& state) {
  tonepack::Reader reader;
  Open(reader, true);
  std::vector<int16_t> buffer(1);
  bool check = true;
  for (auto _ : state) {
    if (reader.Seek(kSamples - 1) != tonepack::Status::kOk) state.SkipWithError("seek");
    ReadChecked(state, reader, kSamples - 1, 1, buffer, check);
    check = false;
  }
}
BENCHMARK(BM_SeekToTheLastSample)->Unit(benchmark::kMicrosecond);

// From the middle, a block back, each run reading on from there first.
void BM_HopBackOneBlock(benchmark::State& state) {
  tonepack::Reader reader;
  Open(reader, true);
  std::vector<int16_t> buffer(4096);
  const int64_t at = kSamples / 2 + 1000;
  bool check = true;
  for (auto _ : state) {
    state.PauseTiming();
    if (reader.Seek(at) != tonepack::Status::kOk) state.SkipWithError("seek");
    ReadChecked(state, reader, at, 4096, buffer, false);
    state.ResumeTiming();
    if (reader.Seek(at - kBlock) != tonepack::Status::kOk) state.SkipWithError("seek");
    ReadChecked(state, reader, at - kBlock, 1, buffer, check);
    check = false;
  }
}
BENCHMARK(BM_HopBackOneBlock)->Unit(benchmark::kMicrosecond);

// 100 positions at random (a fixed seed), each seek followed by a read of
// 4096 samples; indexed up front, or from a fresh reader that keeps its
// checkpoints on the way.
void BM_HundredRandomSeeks(benchmark::State& state) {
  const bool indexed = state.range(0) != 0;
  std::mt19937_64 random(11);
  std::vector<int64_t> targets(100);
  for (int64_t& t : targets) t = static_cast<int64_t>(random() % (kSamples - 4096));
  std::vector<int16_t> buffer(4096);
  bool check = true;
  for (auto _ : state) {
    state.PauseTiming();
    tonepack::Reader reader;
    Open(reader, indexed);
    state.ResumeTiming();
    for (const int64_t t : targets) {
      if (reader.Seek(t) != tonepack::Status::kOk) state.SkipWithError("seek");
      ReadChecked(state, reader, t, 4096, buffer, check);
    }
    check = false;
  }
}
BENCHMARK(BM_HundredRandomSeeks)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
