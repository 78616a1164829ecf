#include "toneunpack/decoding.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "cli/console.h"
#include "cli/same_file.h"
#include "cli/staged_input.h"
#include "tonepack/tonepack.hpp"
#include "toneunpack/command_line.h"

namespace tonepack::internal {

namespace {

constexpr int32_t kChunk = 65536;
constexpr int kWavHeaderSize = 44;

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
  Reader input;
  Info info = {};
  uint32_t channels = 1;
  uint32_t rate = 22050;
  WavWriter output;
  std::unique_ptr<int16_t[]> samples;
};

int Decoding::Prepare() {
  // The reader's default for damaged data: silence from the damage on,
  // whatever the size of the reads, and the place it starts.
  if (!source.Open(s.inputPath, static_cast<Type>(s.inputType), DamageMode::kStop,
                   PrintLibraryLine, nullptr, input)) {
    return 1;
  }
  info = input.GetInfo();
  if (const int status = ChooseHeader(); status != 0) return status;
  if (!CheckNotSameFile(source.Location(), s.outputPath)) return 1;
  if (output.OpenPath(s.outputPath, channels, rate, info.sample_count, PrintLibraryLine) !=
      Status::kOk) {
    return 1;
  }
  samples.reset(new (std::nothrow) int16_t[kChunk]);
  if (!samples) {
    PrintNoMemory();
    return 1;
  }
  return 0;
}

int Decoding::ChooseHeader() {
  // A header that names no channels or no rate (a short WAV format chunk)
  // falls back to what raw data gets.
  const int64_t c = s.channels > 0 ? s.channels : (info.channels > 0 ? info.channels : 1);
  const int64_t r = s.rate > 0 ? s.rate : (info.rate > 0 ? info.rate : 22050);
  // The block alignment (2 bytes a channel) has 16 bits, the byte rate 32:
  // figures that would wrap there are refused, the input's own as well as
  // the options', with the range that fits.
  if (c > kMaxWavChannels) {
    PrintChannelsRange();
    return 2;
  }
  const int64_t maxRate = int64_t{UINT32_MAX} / (2 * c);
  if (r > maxRate) {
    std::printf("'rate' parameter (-r) should be between 1 and %lld with %lld channels.\n",
                static_cast<long long>(maxRate), static_cast<long long>(c));
    return 2;
  }
  // The RIFF size counts the data and 36 header bytes in 32 bits.
  if (int64_t{2} * info.sample_count > int64_t{UINT32_MAX} - (kWavHeaderSize - 8)) {
    std::fflush(stdout);
    PrintError("Too many samples for a WAV file", s.inputPath);
    return 1;
  }
  channels = static_cast<uint32_t>(c);
  rate = static_cast<uint32_t>(r);
  return 0;
}

bool Decoding::CheckDamage() {
  const std::optional<int64_t> at = input.Damage();
  if (!at) return true;
  char message[64];
  std::snprintf(message, sizeof message, "Damaged ACM data at sample %lld", static_cast<long long>(*at));
  std::fflush(stdout);
  if (s.keepDamaged) {
    PrintWarning(message, s.inputPath);
    return true;
  }
  // Unfinished, the output is discarded and what was there stays.
  PrintError(message, s.inputPath);
  return false;
}

bool Decoding::Run() {
  const int64_t count = info.sample_count;
  std::printf("Input type: %s\t%lld samples\n", tonepack_type_name(info.type),
              static_cast<long long>(count));

  // Exactly the samples the header announces: a file that ends early is
  // padded with zeros.
  int64_t left = count;
  Progress progress;
  while (left > 0) {
    const int32_t n = left < kChunk ? static_cast<int32_t>(left) : kChunk;
    const int64_t got = input.Read(samples.get(), static_cast<size_t>(n));
    if (got < 0) {
      progress.Clear();
      std::printf("#\n");
      std::fflush(stdout);
      std::fprintf(stderr, "Cannot read input file.\n");
      return false;
    }
    std::memset(samples.get() + got, 0, sizeof(int16_t) * static_cast<size_t>(n - got));
    // Without -k the rest need not be decoded: the output is not kept.
    if (!s.keepDamaged && !CheckDamage()) {
      progress.Clear();
      std::printf("#\n");
      return false;
    }
    output.Write(samples.get(), static_cast<size_t>(n));
    std::printf("#");
    left -= n;
    progress.Show(static_cast<double>(count - left) / static_cast<double>(count));
  }
  progress.Clear();
  std::printf("#\n");
  CheckDamage();
  if (output.Finish() != Status::kOk) return false;
  std::printf("Output file size: %lld\n", static_cast<long long>(kWavHeaderSize + int64_t{2} * count));
  return true;
}

int Unpack(int argc, char** argv) {
  if (int status; AnswerInfoRequest(argc, argv, PrintUnpackerHelp, &status)) return status;
  const int given = argc;
  argc = TakeQuietSwitch(argc, argv);
  const bool quiet = argc < given;
  if (!quiet) PrintBanner("Sound to WAV converter");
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
