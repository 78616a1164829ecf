/*
 * Reads the head of a converter's command line: an optional type switch, then the input and the
 * output name. ParseFileArguments walks it and asks ParseSoundFileType about a leading switch; the
 * index it returns is where the caller goes on with its own options. The two print functions
 * describe the same switches, so a new entry in the table needs a line in both texts.
 */
#include "cli/file_arguments.h"

#include <strings.h>

#include <cstdio>

namespace tonepack::internal {

bool ParseSoundFileType(const char* word, tonepack_type* type) {
  static constexpr struct {
    const char* word;
    tonepack_type type;
  } kSwitches[] = {{"-8", TONEPACK_TYPE_RAW8},
                   {"-16", TONEPACK_TYPE_RAW16},
                   {"-wav", TONEPACK_TYPE_WAV},
                   {"-acm", TONEPACK_TYPE_ACM}};
  for (const auto& s : kSwitches) {
    // *type is written on a match only.
    if (strcasecmp(word, s.word) == 0) {
      *type = s.type;
      return true;
    }
  }
  return false;
}

int ParseFileArguments(int argc, char** argv, tonepack_type* type, const char** inputPath,
                       const char** outputPath) {
  if (argc < 3) return 0;
  int at = 1;
  *type = TONEPACK_TYPE_AUTO;
  // "-" alone is a name: standard input.
  if (argv[at][0] == '-' && argv[at][1] != '\0') {
    if (at + 1 >= argc || !ParseSoundFileType(argv[at], type)) return 0;
    ++at;
  }
  *inputPath = argv[at++];
  // Catches a switch that took the place of a name: with "-wav a.wav" argc is 3, and at is already
  // 3 here.
  if (at >= argc) return 0;
  *outputPath = argv[at++];
  return at;
}

void PrintSoundTypeUsage() {
  std::printf("   snd_type can be used to specify the sound file format:\n");
  std::printf("     -8     8-bit raw PCM sound\n");
  std::printf("     -16   16-bit raw PCM file\n");
  std::printf("     -ACM  ACM file\n");
  std::printf("     -WAV  WAV file\n");
}

void PrintSoundTypeHelp() {
  std::printf(
      "The input type is detected (WAV, then ACM, then raw 16-bit data) unless a switch\n"
      "before the input name gives it:\n"
      "  -8             8-bit unsigned raw PCM\n"
      "  -16            16-bit signed little-endian raw PCM\n"
      "  -wav           PCM WAV file\n"
      "  -acm           ACM file\n"
      "The name - is standard input, or standard output for the output.\n"
      "\n");
}

}  // namespace tonepack::internal
