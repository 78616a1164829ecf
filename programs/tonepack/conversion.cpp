// One run of tonepack on the library: the input read through a reader, the
// encoder on the output path, its marks, progress and report on the console.
#include "tonepack/conversion.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/same_file.h"
#include "cli/staged_input.h"
#include "tonepack/command_line.h"
#include "tonepack/tonepack.hpp"

namespace tonepack::internal {

namespace {

class Conversion {
 public:
  explicit Conversion(const ConverterSettings& settings) : s(settings) {}

  bool Prepare();
  // Streams the whole input through the encoder and prints the report;
  // false when the output could not be written.
  bool Run();

 private:
  static void Message(void* user, const char* line);
  static void Advance(void* user, int64_t done, int64_t total);
  // The lines held back while the input is encoded, once it is known
  // whether the marks' line ends before them.
  void ShowHeldLines(bool endMarks);
  void PrintResult(const EncoderResult& result) const;

  const ConverterSettings& s;
  StagedInput source;
  Reader input;
  Info info = {};
  Encoder encoder;
  // On a terminal, for long runs: the share of the input fed so far.
  Progress progress;
  int64_t marks = 0;
  // While the encoding runs its error lines wait: a loop that ended short
  // ends the marks' line before them.
  bool holding = false;
  std::vector<std::string> held;
  // The encoder's last progress call, made as it finishes, marks nothing.
  bool finishing = false;
};

void Conversion::Message(void* user, const char* line) {
  auto& c = *static_cast<Conversion*>(user);
  if (c.holding) {
    try {
      c.held.emplace_back(line);
      return;
    } catch (...) {
      // Shown at once instead.
    }
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line);
}

void Conversion::Advance(void* user, int64_t done, int64_t total) {
  auto& c = *static_cast<Conversion*>(user);
  if (c.finishing) return;
  std::printf("#");
  ++c.marks;
  c.progress.Show(total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0);
}

void Conversion::ShowHeldLines(bool endMarks) {
  progress.Clear();
  if (endMarks) std::printf("\n");
  std::fflush(stdout);
  for (const std::string& line : held) std::fprintf(stderr, "%s\n", line.c_str());
  held.clear();
}

bool Conversion::Prepare() {
  // ACM data is read as the format's reader reads it, damaged data too.
  if (!source.Open(s.inputPath, static_cast<Type>(s.inputType), DamageMode::kGoOn, Message, this,
                   input)) {
    return false;
  }
  info = input.GetInfo();
  if (!CheckNotSameFile(source.Location(), s.outputPath)) return false;
  EncoderOptions options;
  // Without -l, -hq keeps the best of a levels search.
  options.levels = s.highQuality && !s.levelsGiven ? -1 : s.levels;
  options.subblocks = s.subblocks;
  options.percents = s.percents;
  options.design = s.filterDesign;
  options.taps_file = s.filterFile;
  // A length beyond the coder's 32-bit field stays too long to build.
  options.filter_length = s.filter_length > INT_MAX ? INT_MAX : static_cast<int>(s.filter_length);
  options.high_quality = s.highQuality ? 1 : 0;
  options.channels = s.channels;
  options.rate = s.rate;
  options.threads = s.threads;
  options.progress = Advance;
  options.progress_user = this;
  return encoder.OpenPath(s.outputPath, info.sample_count, options, Message, this) == Status::kOk;
}

bool Conversion::Run() {
  std::printf("Input type: %s\t%lld samples\n", tonepack_type_name(info.type),
              static_cast<long long>(info.sample_count));
  holding = true;
  const Status fed = encoder.WriteReader(input);
  holding = false;
  if (fed != Status::kOk) {
    // A write that failed, or memory that ran out, as the encoding ran
    // ends its line of marks; the search's tries report their own.
    const bool searched = s.highQuality && !s.levelsGiven;
    ShowHeldLines(!searched && (fed == Status::kWrite || (fed == Status::kMemory && marks > 0)));
    return false;
  }
  ShowHeldLines(false);
  std::printf("#\n");
  EncoderResult result;
  finishing = true;
  if (encoder.Finish(&result) != Status::kOk) return false;
  if (s.highQuality) {
    std::printf("High quality: levels %d, filter length %d\n", result.levels,
                result.filter_length);
  }
  PrintResult(result);
  return true;
}

void Conversion::PrintResult(const EncoderResult& result) const {
  const int64_t size = result.bytes;
  const int64_t samples = info.sample_count;
  std::printf("Output file size: %lld\n", static_cast<long long>(size));
  const double bits = info.sample_bits == 16 ? 16 : 8;
  const double rate = samples > 0 ? size * 8.0 / samples : 0.0;
  std::printf("Compression rate: %6.3f bits per sample (%6.2f%% of original file)\n", rate,
              rate / bits * 100);
  if (result.clipped > 0) {
    std::printf("Warning: %lld coefficients were truncated. Max. truncated value: %lld\n",
                static_cast<long long>(result.clipped), static_cast<long long>(result.largest_clipped));
    std::printf("Fade out your signal to fit into [-32768;+32767] interval.\n");
  }
}

int Convert(int argc, char** argv) {
  if (int status; AnswerInfoRequest(argc, argv, PrintConverterHelp, &status)) return status;
  const int given = argc;
  argc = TakeQuietSwitch(argc, argv);
  const bool quiet = argc < given;
  if (!quiet) PrintBanner("Sound to ACM converter");
  ConverterSettings settings;
  const int parsed = ParseCommandLine(argc, argv, &settings);
  if (parsed == 0) PrintConverterUsage();
  if (parsed != 1) return 2;
  SetUpConsole(settings.outputPath, quiet);
  Conversion conversion(settings);
  if (!conversion.Prepare()) return 1;
  return conversion.Run() ? 0 : 1;
}

}  // namespace

int RunConverter(int argc, char** argv) {
  return RunProgram(argc, argv, Convert);
}

}  // namespace tonepack::internal
