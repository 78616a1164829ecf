/*
 * Takes two sound files from the command line, opens both, has the library measure how far they
 * differ and prints the figures. Compare is the body that RunComparator hands to RunProgram: it
 * parses both names, rules out one stream named twice, and only then opens, since staging a pipe
 * uses up its data. Status 2 stands for a command line that cannot be carried out, 1 for a file
 * that cannot be opened or read.
 */
#include "compare/comparator.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/console.h"
#include "cli/file_arguments.h"
#include "cli/staged_input.h"
#include "platform/platform.h"
#include "tonepack/tonepack.hpp"

namespace tonepack::internal {

namespace {

// Takes an optional switch and a file name from argv[*at]; false when the
// arguments do not fit.
bool ParseFile(int argc, char** argv, int* at, const char** name, tonepack_type* type) {
  // *at is the cursor the two calls share. With "-8 a.raw b.wav" the first call moves it from 1 to
  // 3 and gives RAW8, the second from 3 to 4 and gives AUTO.
  if (*at >= argc) return false;
  *type = TONEPACK_TYPE_AUTO;
  // "-" alone is a name: standard input.
  if (argv[*at][0] == '-' && argv[*at][1] != '\0') {
    if (*at + 1 >= argc || !ParseSoundFileType(argv[*at], type)) return false;
    ++*at;
  }
  *name = argv[(*at)++];
  return true;
}

// True when both names lead to one stream that gives its data only once
// (standard input named twice, one pipe, FIFO or socket): the second file
// would read what the first one left, which is nothing.
bool OneStreamTwice(const char* first, const char* second) {
  const auto input = [](const char* name) { return std::strcmp(name, "-") == 0; };
  // Decided without looking at the descriptor, so it also holds when standard input is redirected
  // from a regular file.
  if (input(first) && input(second)) return true;
  platform::FileStatus a, b;
  const auto look = [&](const char* name, platform::FileStatus* status) {
    // Standard input has no name to look up here, so its status comes from the descriptor.
    return input(name) ? platform::StatusOfDescriptor(platform::DescriptorOf(stdin), status)
                       : platform::StatusOfPath(name, status);
  };
  // A regular file named twice passes, as each reader can open it afresh. A name that cannot be
  // looked at gives false too, and the opening reports it.
  return look(first, &a) && look(second, &b) && platform::SameFile(a, b) &&
         a.kind == platform::FileKind::kStream;
}

}  // namespace

void PrintComparatorUsage() {
  std::printf("Usage: COMPARE [-file_type1] file_name1 [-file_type2] file_name2\n");
  std::printf("   Compare trys to open a file as WAV, then as ACM, and finally as RAW16.\n");
  std::printf("   Use file_type parameter(s) to specify file(s) format explicitly:\n");
  std::printf("     -8     8-bit raw PCM sound\n");
  std::printf("     -16   16-bit raw PCM file\n");
  std::printf("     -ACM  ACM file\n");
  std::printf("     -WAV  WAV file.\n");
}

void PrintComparatorHelp(const char* name) {
  std::printf(
      "Usage: %s [-file_type1] file_name1 [-file_type2] file_name2\n"
      "Reads two sound files side by side (an ACM file through a complete integer decoder)\n"
      "and prints the largest absolute sample value of each, the largest difference, the\n"
      "mean square error and the root mean square error. Files of different lengths are\n"
      "compared over the longer one, zeros standing in for the shorter.\n"
      "\n"
      "A file's type is detected (WAV, then ACM, then raw 16-bit data) unless a switch\n"
      "before its name gives it (letter case ignored):\n"
      "  -8             8-bit unsigned raw PCM\n"
      "  -16            16-bit signed little-endian raw PCM\n"
      "  -wav           PCM WAV file\n"
      "  -acm           ACM file\n"
      "The name - is standard input.\n"
      "\n"
      "Options:\n"
      "  --help         this text\n"
      "  --version      the version\n"
      "\n"
      "Example:\n"
      "  %s speech.acm speech.wav\n",
      name, name);
}

namespace {

int Compare(int argc, char** argv) {
  // Comes before the banner, so that --help and --version print their own text alone. status is
  // set only when the call returns true.
  if (int status; AnswerInfoRequest(argc, argv, PrintComparatorHelp, &status)) return status;
  PrintBanner("Sound signal comparator");
  int at = 1;
  const char* names[2];
  tonepack_type types[2];
  for (int i = 0; i < 2; ++i) {
    if (!ParseFile(argc, argv, &at, &names[i], &types[i])) {
      PrintComparatorUsage();
      return 2;
    }
  }
  if (OneStreamTwice(names[0], names[1])) {
    std::fflush(stdout);
    PrintError("Both files are one stream, which can be read only once", names[1]);
    return 2;
  }
  // Declared before the readers, so destroyed after them: a staged copy's descriptor stays open
  // for as long as its reader lives.
  StagedInput sources[2];
  Reader files[2];
  Info infos[2];
  for (int i = 0; i < 2; ++i) {
    // Damaged ACM data is read on past the damage, request by request.
    if (!sources[i].Open(names[i], static_cast<Type>(types[i]), DamageMode::kGoOn,
                         PrintLibraryLine, nullptr, files[i])) {
      return 1;
    }
    infos[i] = files[i].GetInfo();
  }
  // Printed once both files are open, so a second file that fails leaves no line about the first.
  for (int i = 0; i < 2; ++i) {
    std::printf("%s\t%s\t%lld samples\n", names[i], tonepack_type_name(infos[i].type),
                static_cast<long long>(infos[i].sample_count));
  }
  std::printf("Comparing...\n");
  if (infos[0].sample_count != infos[1].sample_count) {
    std::printf("The files are of different sizes. The gap is filled with zero.\n");
  }
  Comparison c;
  if (tonepack::Compare(files[0], files[1], &c) != Status::kOk) {
    // Flushed first, so that the lines printed so far come before the error when both streams go
    // to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "Cannot read input file.\n");
    return 1;
  }
  std::printf("Max. abs. value in the 1st file: %lld\n", static_cast<long long>(c.largest_first));
  std::printf("Max. abs. value in the 2nd file: %lld\n", static_cast<long long>(c.largest_second));
  std::printf("Max. error: %lld\n", static_cast<long long>(c.largest_error));
  std::printf("Mean square error: %g\n", c.mean_square_error);
  // The root is taken here from the library's mean: 6.25 prints as 2.500, padded to ten columns.
  std::printf("Root mean square error: %10.3f\n", std::sqrt(c.mean_square_error));
  return 0;
}

}  // namespace

// RunProgram flushes standard output at the end, so results that could not be written turn a
// status of 0 into 1.
int RunComparator(int argc, char** argv) {
  return RunProgram(argc, argv, Compare);
}

}  // namespace tonepack::internal
