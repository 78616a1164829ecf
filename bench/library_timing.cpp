// The C++ library's own times for what the Python module's benchmark
// measures: decoding an ACM file from memory, and encoding its samples to
// memory with the defaults and a thread count. Prints the median of runs, in
// milliseconds: "decode MS" and "encode MS".
//   library_timing FILE.acm THREADS RUNS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tonepack/tonepack.hpp"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: library_timing FILE.acm THREADS RUNS\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) return 1;
  std::vector<unsigned char> file;
  for (int c; (c = std::getc(f)) != EOF;) file.push_back(static_cast<unsigned char>(c));
  std::fclose(f);
  const int threads = std::atoi(argv[2]);
  const int runs = std::atoi(argv[3]);
  std::vector<double> decode, encode;
  std::vector<int16_t> samples;
  tonepack::Info info{};
  for (int i = 0; i < runs; ++i) {
    const double t0 = Now();
    tonepack::Reader reader;
    if (reader.OpenMemory(file.data(), file.size()) != tonepack::Status::kOk) return 1;
    info = reader.GetInfo();
    samples.resize(static_cast<size_t>(info.sample_count));
    if (reader.Read(samples) != info.sample_count) return 1;
    decode.push_back(Now() - t0);
  }
  for (int i = 0; i < runs; ++i) {
    const double t0 = Now();
    tonepack::EncoderOptions options;
    options.channels = info.channels;
    options.rate = info.rate;
    options.threads = threads;
    tonepack::Encoder encoder;
    if (encoder.OpenMemory(info.sample_count, options) != tonepack::Status::kOk ||
        encoder.Write(samples) != tonepack::Status::kOk || encoder.Finish() != tonepack::Status::kOk) {
      return 1;
    }
    encode.push_back(Now() - t0);
  }
  std::printf("decode %.3f\nencode %.3f\n", Median(decode), Median(encode));
  return 0;
}
