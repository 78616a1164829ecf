#include "toneunpack/decoding.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "sound/output_file.h"
#include "sound/sound_file.h"
#include "toneunpack/command_line.h"

namespace {

constexpr const char* kVersion = "v1.0 beta";
constexpr int32_t kChunk = 65536;
constexpr int kWavHeaderSize = 44;

void PutLe16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void PutLe32(unsigned char* p, uint32_t v) {
  PutLe16(p, v & 0xFFFF);
  PutLe16(p + 2, v >> 16);
}

// The canonical 44-byte header of 16-bit PCM data.
void MakeWavHeader(uint32_t channels, uint32_t rate, uint32_t dataBytes,
                   unsigned char (&h)[kWavHeaderSize]) {
  const uint32_t align = channels * 2;
  std::memcpy(h, "RIFF", 4);
  PutLe32(h + 4, 36 + dataBytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLe32(h + 16, 16);
  PutLe16(h + 20, 1);
  PutLe16(h + 22, channels);
  PutLe32(h + 24, rate);
  PutLe32(h + 28, rate * align);  // wraps, as the field does, for absurd rates
  PutLe16(h + 32, align);
  PutLe16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  PutLe32(h + 40, dataBytes);
}

class Decoding {
 public:
  explicit Decoding(const UnpackerSettings& settings) : s(settings) {}

  bool Prepare();
  bool Run();

 private:
  const UnpackerSettings& s;
  SoundFilePtr input;
  OutputFile output;
  std::unique_ptr<int16_t[]> samples;
  std::unique_ptr<unsigned char[]> bytes;
};

bool Decoding::Prepare() {
  input.reset(OpenSoundFile(s.inputPath, s.inputType));
  if (!input) {
    std::fflush(stdout);
    std::fprintf(stderr, "Cannot open input file.\n");
    return false;
  }
  if (!output.Open(s.outputPath, s.inputPath)) return false;
  samples.reset(new (std::nothrow) int16_t[kChunk]);
  bytes.reset(new (std::nothrow) unsigned char[2 * kChunk]);
  if (!samples || !bytes) {
    ReportError("Cannot allocate memory", nullptr);
    return false;
  }
  return true;
}

bool Decoding::Run() {
  // A header that names no channels or no rate (a short WAV format chunk)
  // falls back to what raw data gets.
  const uint32_t channels =
      static_cast<uint32_t>(s.channels > 0 ? s.channels : (input->channels > 0 ? input->channels : 1));
  const uint32_t rate =
      static_cast<uint32_t>(s.rate > 0 ? s.rate : (input->rate > 0 ? input->rate : 22050));
  const int32_t count = input->sampleCount;
  // At most 2^32 - 2 bytes; the RIFF size then wraps as the format's 32-bit
  // field must for a file that large.
  const uint32_t dataBytes = static_cast<uint32_t>(count) * 2u;
  std::printf("Input type: %s\t%ld samples\n", input->TypeName(), static_cast<long>(count));

  unsigned char header[kWavHeaderSize];
  MakeWavHeader(channels, rate, dataBytes, header);
  std::fwrite(header, 1, sizeof header, output.stream());
  output.CheckWrites();

  // Exactly the samples the header announces: a file that ends early is
  // padded with the zeros Read puts after its data.
  int64_t left = count;
  while (left > 0) {
    const int32_t n = left < kChunk ? static_cast<int32_t>(left) : kChunk;
    input->Read(samples.get(), n);
    unsigned char* b = bytes.get();
    for (int32_t i = 0; i < n; ++i) {
      const auto v = static_cast<uint16_t>(samples[i]);
      b[2 * i] = static_cast<unsigned char>(v);
      b[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    std::fwrite(b, 2, static_cast<size_t>(n), output.stream());
    output.CheckWrites();
    std::printf("#");
    left -= n;
  }
  std::printf("#\n");
  if (!output.Close()) return false;
  std::printf("Output file size: %ld\n", static_cast<long>(kWavHeaderSize + int64_t{2} * count));
  return true;
}

}  // namespace

int RunUnpacker(int argc, char** argv) {
  std::printf("Sound to WAV converter %s\n", kVersion);
  UnpackerSettings settings;
  const int parsed = ParseUnpackerCommandLine(argc, argv, &settings);
  if (parsed == 0) PrintUnpackerUsage();
  if (parsed != 1) return 2;
  Decoding decoding(settings);
  if (!decoding.Prepare()) return 1;
  return decoding.Run() ? 0 : 1;
}
