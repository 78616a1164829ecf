/*
 * Turns toneunpack's arguments into UnpackerSettings and prints the program's help and usage
 * texts. The file arguments are parsed first, and the index they end at is where the option loop
 * starts. Ranges are checked only after that loop, so a malformed command line gives 0 even when
 * an earlier value is out of range.
 */
#include "toneunpack/command_line.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "cli/file_arguments.h"

namespace tonepack::internal {

namespace {

bool Is(const char* arg, const char* word) { return strcasecmp(arg, word) == 0; }

}  // namespace

int ParseUnpackerCommandLine(int argc, char** argv, UnpackerSettings* settings) {
  int at = ParseFileArguments(argc, argv, &settings->inputType, &settings->inputPath,
                              &settings->outputPath);
  if (at == 0) return 0;

  // These flags tell an explicit 0 from an absent option: 0 in the settings means the input's own
  // figure, so -c 0 has to be refused here. Text without a leading number also becomes 0 in atoll
  // and is refused the same way.
  bool channelsGiven = false;
  bool rateGiven = false;
  long long channels = 0;
  long long rate = 0;
  while (at < argc) {
    const char* option = argv[at];
    // Tested before the check for a following value, since -k takes none and may be the last
    // argument.
    if (Is(option, "-k")) {
      settings->keepDamaged = true;
      ++at;
      continue;
    }
    if (at + 1 >= argc) return 0;
    if (Is(option, "-c")) {
      channels = std::atoll(argv[at + 1]);
      channelsGiven = true;
    } else if (Is(option, "-r")) {
      rate = std::atoll(argv[at + 1]);
      rateGiven = true;
    } else {
      return 0;
    }
    at += 2;
  }
  // A repeated option keeps its last value, so -c 0 -c 2 passes as 2.
  if (channelsGiven && (channels < 1 || channels > kMaxWavChannels)) {
    PrintChannelsRange();
    return -1;
  }
  // Only the 32-bit field limit: the channel count may still come from the input, so ChooseHeader
  // applies the tighter bound later. With one channel that is 4294967295 / 2 = 2147483647.
  if (rateGiven && (rate < 1 || rate > 4294967295LL)) {
    std::printf("'rate' parameter (-r) should be between 1 and 4294967295.\n");
    return -1;
  }
  settings->channels = channels;
  settings->rate = rate;
  return 1;
}

void PrintChannelsRange() {
  std::printf("'channels' parameter (-c) should be between 1 and %lld.\n", kMaxWavChannels);
}

void PrintUnpackerHelp(const char* name) {
  (void)name;  // the usage line names the program as it is documented
  std::printf(
      "Usage: toneunpack [-snd_type] snd_file_name wav_file_name [-c channels] [-r rate]\n"
      "Decodes a sound file (an ACM file, a PCM WAV file or headerless 8- or 16-bit PCM)\n"
      "into a 16-bit PCM WAV file.\n"
      "\n");
  PrintSoundTypeHelp();
  // The 32767 is literal text here and in PrintUnpackerUsage, so both must follow any change to
  // kMaxWavChannels.
  std::printf(
      "Options (letter case ignored):\n"
      "  -c N           channel count of the WAV file: 1 to 32767 (default: the input's,\n"
      "                 1 for raw data)\n"
      "  -r N           sample rate of the WAV file in Hz: 1 to what keeps rate x channels\n"
      "                 x 2 within 32 bits (default: the input's, 22050 for raw data)\n"
      "  -k             keep what could be decoded of a damaged ACM file: write it with\n"
      "                 silence from the damage on and warn, status 0 (default: fail,\n"
      "                 status 1, the output left as it was)\n"
      "  -quiet         nothing on standard output; errors still on standard error\n"
      "  --help         this text\n"
      "  --version      the version\n"
      "\n"
      "Example:\n"
      "  toneunpack speech.acm speech.wav -c 1 -r 44100\n");
}

void PrintUnpackerUsage() {
  std::printf("Usage: toneunpack [-snd_type] snd_file_name wav_file_name [-c channels] [-r rate]\n");
  PrintSoundTypeUsage();
  std::printf("Options:\n");
  std::printf("   -c channels    channel count of the WAV file, between 1 and 32767\n");
  std::printf("                  (default: what the input file says, 1 for raw data).\n");
  std::printf("   -r rate        sample rate of the WAV file in Hz\n");
  std::printf("                  (default: what the input file says, 22050 for raw data).\n");
  std::printf("   -k             keep what could be decoded of a damaged ACM file\n");
  std::printf("                  (default: fail and leave the output as it was).\n");
  std::printf("   -quiet         nothing on standard output.\n");
}

}  // namespace tonepack::internal
