#include "toneunpack/decoding.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cli/console.h"
#include "cli/same_file.h"
#include "io/acm_sound_file.h"
#include "io/output_file.h"
#include "io/sound_file.h"
#include "io/staged_input.h"
#include "io/temporary_file.h"
#include "toneunpack/command_line.h"

namespace tonepack::internal {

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
  PutLe32(h + 28, rate * align);
  PutLe16(h + 32, align);
  PutLe16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  PutLe32(h + 40, dataBytes);
}

class Decoding {
 public:
  explicit Decoding(const UnpackerSettings& settings) : s(settings) {}

  // 0 when the decoding can run, else the exit status, after the lines
  // that say why.
  int Prepare();
  bool Run();

 private:
  // 0 when the WAV header's fields hold the input's figures, else the exit
  // status after the lines that say why.
  int ChooseHeader();

  // Once the input has turned out to be damaged, prints where: an error,
  // returning false, or with -k a warning.
  bool CheckDamage();

  const UnpackerSettings& s;
  StagedInput source;
  SoundFilePtr input;
  AcmSoundFile* acm = nullptr;  // the input, when it is an ACM file
  uint32_t channels = 1;
  uint32_t rate = 22050;
  OutputFile output;
  std::unique_ptr<int16_t[]> samples;
  std::unique_ptr<unsigned char[]> bytes;
};

int Decoding::Prepare() {
  if (source.Stage(s.inputPath)) {
    input.reset(OpenSoundFile(s.inputPath, s.inputType, source.Location()));
  }
  if (!input) {
    std::fflush(stdout);
    std::fprintf(stderr, "Cannot open input file.\n");
    return 1;
  }
  // Silence from damaged data on, whatever the size of the reads, and a
  // line that says where.
  acm = dynamic_cast<AcmSoundFile*>(input.get());
  if (acm != nullptr) acm->StopAtDamage();
  if (const int status = ChooseHeader(); status != 0) return status;
  if (!CheckNotSameFile(source.Location(), s.outputPath) || !output.Open(s.outputPath)) return 1;
  samples.reset(new (std::nothrow) int16_t[kChunk]);
  bytes.reset(new (std::nothrow) unsigned char[2 * kChunk]);
  if (!samples || !bytes) {
    ReportNoMemory();
    return 1;
  }
  return 0;
}

int Decoding::ChooseHeader() {
  // A header that names no channels or no rate (a short WAV format chunk)
  // falls back to what raw data gets.
  const int64_t c = s.channels > 0 ? s.channels : (input->channels > 0 ? input->channels : 1);
  const int64_t r = s.rate > 0 ? s.rate : (input->rate > 0 ? input->rate : 22050);
  // The block alignment (2 bytes a channel) has 16 bits, the byte rate 32:
  // figures that would wrap there are refused, the input's own as well as
  // the options', with the range that fits.
  if (c > kMaxWavChannels) {
    PrintChannelsRange();
    return 2;
  }
  const int64_t maxRate = int64_t{UINT32_MAX} / (2 * c);
  if (r > maxRate) {
    std::printf("'rate' parameter (-r) should be between 1 and %ld with %ld channels.\n",
                static_cast<long>(maxRate), static_cast<long>(c));
    return 2;
  }
  // The RIFF size counts the data and 36 header bytes in 32 bits.
  if (int64_t{2} * input->sampleCount > int64_t{UINT32_MAX} - (kWavHeaderSize - 8)) {
    std::fflush(stdout);
    ReportError("Too many samples for a WAV file", s.inputPath);
    return 1;
  }
  channels = static_cast<uint32_t>(c);
  rate = static_cast<uint32_t>(r);
  return 0;
}

bool Decoding::CheckDamage() {
  if (acm == nullptr || acm->DamagedAt() < 0) return true;
  char message[64];
  std::snprintf(message, sizeof message, "Damaged ACM data at sample %ld",
                static_cast<long>(acm->DamagedAt()));
  std::fflush(stdout);
  if (s.keepDamaged) {
    ReportWarning(message, s.inputPath);
    return true;
  }
  // Unclosed, the output is discarded and what was there stays.
  ReportFailure(Failure::Content, message, s.inputPath);
  return false;
}

bool Decoding::Run() {
  const int32_t count = input->sampleCount;
  const uint32_t dataBytes = static_cast<uint32_t>(count) * 2u;
  std::printf("Input type: %s\t%ld samples\n", input->TypeName(), static_cast<long>(count));

  unsigned char header[kWavHeaderSize];
  MakeWavHeader(channels, rate, dataBytes, header);
  std::fwrite(header, 1, sizeof header, output.stream());
  output.CheckWrites();

  // Exactly the samples the header announces: a file that ends early is
  // padded with the zeros Read puts after its data.
  int64_t left = count;
  Progress progress;
  while (left > 0) {
    const int32_t n = left < kChunk ? static_cast<int32_t>(left) : kChunk;
    input->Read(samples.get(), n);
    // Without -k the rest need not be decoded: the output is not kept.
    if (!s.keepDamaged && !CheckDamage()) {
      progress.Clear();
      std::printf("#\n");
      return false;
    }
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
    progress.Show(static_cast<double>(count - left) / static_cast<double>(count));
  }
  progress.Clear();
  std::printf("#\n");
  CheckDamage();
  if (!output.Close()) return false;
  std::printf("Output file size: %ld\n", static_cast<long>(kWavHeaderSize + int64_t{2} * count));
  return true;
}

int Unpack(int argc, char** argv) {
  if (int status; AnswerInfoRequest(argc, argv, PrintUnpackerHelp, &status)) return status;
  const int given = argc;
  argc = TakeQuietSwitch(argc, argv);
  const bool quiet = argc < given;
  if (!quiet) std::printf("Sound to WAV converter %s\n", kVersion);
  UnpackerSettings settings;
  const int parsed = ParseUnpackerCommandLine(argc, argv, &settings);
  if (parsed == 0) PrintUnpackerUsage();
  if (parsed != 1) return 2;
  SetUpConsole(settings.outputPath, quiet);
  Decoding decoding(settings);
  if (const int status = decoding.Prepare(); status != 0) return status;
  return decoding.Run() ? 0 : 1;
}

}  // namespace

int RunUnpacker(int argc, char** argv) {
  return RunProgram(argc, argv, Unpack);
}

}  // namespace tonepack::internal
