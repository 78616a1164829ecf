/*
 * Turns tonepack's arguments into ConverterSettings and prints the converter's usage and help
 * texts. ParseCommandLine takes the file names through ParseFileArguments, then reads the options
 * in a loop, and checks ranges only when all of them are read, so the last value given for an
 * option is the one tested. Numbers wait in wide locals until the checks pass, while switches such
 * as -hq and -q go straight into the settings. After a result other than 1 the settings may
 * therefore be partly changed and are not for use.
 */
#include "tonepack/command_line.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "cli/file_arguments.h"
#include "platform/platform.h"

namespace tonepack::internal {

namespace {

bool Is(const char* arg, const char* word) { return strcasecmp(arg, word) == 0; }

// True, after its range message, when value lies outside low to high.
bool Outside(const char* name, const char* option, long long value, long long low, long long high) {
  // Both ends count as inside: for levels, 0 and 15 pass and 16 prints the message.
  if (value >= low && value <= high) return false;
  std::printf("'%s' parameter (%s) should be between %lld and %lld.\n", name, option, low, high);
  return true;
}

}  // namespace

int ParseCommandLine(int argc, char** argv, ConverterSettings* settings) {
  int at = ParseFileArguments(argc, argv, &settings->inputType, &settings->inputPath,
                              &settings->outputPath);
  if (at == 0) return 0;

  // The numbers are tested as read, before they are narrowed to their
  // fields, so that an out-of-range value cannot wrap into a valid one.
  long long levels = settings->levels;
  // The locals start from the settings' defaults, so an option that is not given passes through
  // the same checks with its default.
  long long subblocks = settings->subblocks;
  long long filterLength = static_cast<long long>(settings->filter_length);
  long long channels = settings->channels;
  long long rate = settings->rate;
  // 0 means that -j was not given.
  long long threads = 0;
  bool lengthGiven = false;
  const struct {
    const char* option;
    long long* value;
  } numbers[] = {{"-l", &levels}, {"-s", &subblocks}, {"-c", &channels}, {"-r", &rate},
                 {"-j", &threads}};
  while (at < argc) {
    const char* option = argv[at];
    const bool hasValue = at + 1 < argc;
    long long* number = nullptr;
    for (const auto& n : numbers) {
      if (Is(option, n.option)) number = n.value;
    }
    if (number != nullptr) {
      // The next argument is the value whatever it begins with: "-l -5" is read as -5 and ends in
      // the range message, not in the usage text.
      if (!hasValue) return 0;
      *number = std::atoll(argv[at + 1]);
      // Set even when the value equals the default: "-hq -l 7" keeps 7 levels, where -hq alone
      // makes Conversion::Prepare ask for a search.
      if (number == &levels) settings->levelsGiven = true;
      // Without this, "-j 0" would look like no -j at all and get the default count.
      if (number == &threads && threads <= 0) threads = -1;  // given, and out of range
      at += 2;
    } else if (Is(option, "-hq")) {
      settings->highQuality = true;
      at += 1;
    } else if (Is(option, "-q0")) {
      // The same field as -q, so the later of the two wins.
      settings->percents = -1.0;
      at += 1;
    } else if (Is(option, "-q")) {
      if (!hasValue) return 0;
      settings->percents = std::atof(argv[at + 1]);
      at += 2;
    } else if (Is(option, "-fc")) {
      if (!hasValue) return 0;
      settings->filterDesign = 'C';
      settings->filterFile = argv[at + 1];
      at += 2;
    } else if (Is(option, "-fd") || Is(option, "-fo")) {
      settings->filterDesign = Is(option, "-fd") ? 'D' : 'O';
      // The length is optional, and an argument that begins with '-' is left as the next option:
      // "-fd 20" sets 20, "-fd -hq" keeps the default length.
      if (hasValue && argv[at + 1][0] != '-') {
        filterLength = std::atoll(argv[at + 1]);
        // Looked at after the loop, so "-hq -fd 20" and "-fd 20 -hq" both end with 20.
        lengthGiven = true;
        at += 2;
      } else {
        at += 1;
      }
    } else {
      // -quiet would end here too; Convert takes it out of the arguments before this parser runs.
      return 0;
    }
  }

  // The double-precision bank reaches the exact inverse of the decoder's
  // synthesis from this length on.
  if (settings->highQuality && !lengthGiven) filterLength = 17;
  if (Outside("levels", "-l", levels, 0, kMaxLevels)) return -1;
  // Only the lower end is tested here; Conversion::Prepare caps a length beyond INT_MAX when it
  // fills the encoder's options.
  if (filterLength < 3) {
    std::printf("'filter_length' parameter should be greater than 2.\n");
    return -1;
  }
  if (Outside("subblocks", "-s", subblocks, 1, kMaxSubblocks)) return -1;
  const double percents = settings->percents;
  // Worded as what is accepted, then negated, so that a NaN from atof, for which each comparison
  // is false, is refused. 100 passes, exactly 1 does not, and -1.0 is what -q0 stores.
  if (!((percents > 1.0 && percents <= 100.0) || percents == -1.0)) {
    std::printf("'percents' parameter (-q) should be between 1 and 100.\n");
    return -1;
  }
  // The header holds both in 16 bits.
  if (Outside("channels", "-c", channels, 1, 65535) || Outside("rate", "-r", rate, 1, 65535) ||
      Outside("threads", "-j", threads == 0 ? 1 : threads, 1, kMaxThreads)) {
    return -1;
  }
  if (threads == 0) {
    const int online = tonepack::platform::ProcessorCount();
    // The cap applies to the default only: 32 processors give 16 threads and 4 give 4, while -j
    // may ask for up to kMaxThreads.
    threads = online > kDefaultThreads ? kDefaultThreads : online;
  }
  settings->threads = static_cast<int>(threads);
  // The checks above make these casts lossless; a new numeric option needs its range test before
  // it is stored here.
  settings->levels = static_cast<int32_t>(levels);
  settings->channels = static_cast<uint16_t>(channels);
  settings->rate = static_cast<uint16_t>(rate);
  settings->subblocks = static_cast<int32_t>(subblocks);
  settings->filter_length = filterLength;
  return 1;
}

void PrintConverterUsage() {
  std::printf("Usage: tonepack [-snd_type] snd_file_name acm_file_name [-q0 | -q percents]\n");
  PrintSoundTypeUsage();
  std::printf("Options:\n");
  std::printf("   -q percents    limits the output file length by this percent of input\n");
  std::printf("                  length, sould be between 1 and 100 (default is 50%%).\n");
  std::printf("   -q0            unconstrained output file length.\n");
}

// The parameter stays because AnswerInfoRequest calls the help function through a pointer of this
// signature.
void PrintConverterHelp(const char* name) {
  (void)name;  // the usage line names the program as it is documented
  std::printf(
      "Usage: tonepack [-snd_type] snd_file_name acm_file_name [options]\n"
      "Converts a sound file (headerless 8- or 16-bit PCM, a PCM WAV file or an ACM file)\n"
      "into an ACM file.\n"
      "\n");
  PrintSoundTypeHelp();
  // The defaults and ranges are plain text here, so a change to ConverterSettings or to the kMax
  // constants has to be repeated in these lines.
  std::printf(
      "Options (letter case ignored; a later one overrides an earlier one):\n"
      "  -l N           subband levels, 2^N columns a block: 0 to 15 (default 7;\n"
      "                 with -hq the best of 4 to 7)\n"
      "  -s N           rows (subblocks) a block: 1 to 4095 (default 16)\n"
      "  -q P           size budget in percent of the input's raw size: above 1, at\n"
      "                 most 100 (default 50)\n"
      "  -q0            no budget: the quantiser loses nothing\n"
      "  -fd [N]        filter design D (the default), half length N: 3 or more\n"
      "                 (default 11, 17 with -hq)\n"
      "  -fo [N]        filter design O, half length N: 3 or more (default 11, 17 with -hq)\n"
      "  -fc FILE       filter design C: a tap count and that many tap magnitudes, as text\n"
      "  -hq            the encoder tuned for quality; every reader decodes its files\n"
      "  -j N           threads for the file: 1 to 256 (default: the processors\n"
      "                 online, at most 16); the output is the same for every N\n"
      "  -c N           channel count written to the header: 1 to 65535 (default 2)\n"
      "  -r N           sample rate written to the header: 1 to 65535 (default 22050)\n"
      "  -quiet         nothing on standard output; errors still on standard error\n"
      "  --help         this text\n"
      "  --version      the version\n"
      "The header says 2 channels and 22050 Hz unless -c and -r say otherwise.\n"
      "\n"
      "Example:\n"
      "  tonepack speech.wav speech.acm -c 1 -r 44100\n");
}

}  // namespace tonepack::internal
