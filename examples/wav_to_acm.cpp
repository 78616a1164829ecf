// Encodes a sound file to ACM with tonepack's defaults, as tonepack does,
// then decodes the result from memory and measures it against the input:
//   wav_to_acm in.wav out.acm
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tonepack/tonepack.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wav_to_acm in.wav out.acm\n");
    return 2;
  }
  tonepack::Reader input;
  if (const tonepack::Status s = input.OpenPath(argv[1]); s != tonepack::Status::kOk) {
    std::fprintf(stderr, "%s: %s\n", argv[1], tonepack::StatusText(s));
    return 1;
  }
  std::vector<int16_t> samples(static_cast<size_t>(input.GetInfo().sample_count));
  input.Read(samples);

  tonepack::EncoderOptions options;  // 7 levels, 16 rows, half the raw size
  tonepack::Encoder encoder;
  tonepack::EncoderResult result{};
  if (encoder.OpenMemory(static_cast<int64_t>(samples.size()), options) != tonepack::Status::kOk ||
      encoder.Write(samples) != tonepack::Status::kOk ||
      encoder.Finish(&result) != tonepack::Status::kOk) {
    std::fprintf(stderr, "cannot encode\n");
    return 1;
  }
  const std::span<const std::byte> acm = encoder.Memory();
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr || std::fwrite(acm.data(), 1, acm.size(), out) != acm.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }

  // Decoded from memory, the second half first: a seek, then the start.
  tonepack::Reader decoded;
  if (decoded.OpenMemory(acm) != tonepack::Status::kOk) return 1;
  std::vector<int16_t> back(samples.size());
  const size_t half = back.size() / 2;
  decoded.Seek(static_cast<int64_t>(half));
  decoded.Read(std::span(back).subspan(half));
  decoded.Seek(0);
  decoded.Read(std::span(back).first(half));
  long maxError = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const long e = std::labs(long{samples[i]} - back[i]);
    if (e > maxError) maxError = e;
  }
  std::printf("Output file size: %lld\nMax. error: %ld\n", static_cast<long long>(result.bytes),
              maxError);
  return 0;
}
