#include "compare/comparator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/console.h"
#include "cli/file_arguments.h"
#include "compare/accumulate_body.h"
#include "io/output_file.h"
#include "io/staged_input.h"

namespace tonepack::internal {

namespace {

constexpr int kChunk = 4096;
constexpr const char* kVersion = "v1.0 beta";

// Takes an optional switch and a file name from argv[*at]; false when the
// arguments do not fit.
bool ParseFile(int argc, char** argv, int* at, const char** name, SoundFileType* type) {
  if (*at >= argc) return false;
  *type = SoundFileType::Auto;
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
  if (input(first) && input(second)) return true;
  struct stat a, b;
  const auto look = [&](const char* name, struct stat* info) {
    return input(name) ? fstat(STDIN_FILENO, info) == 0 : stat(name, info) == 0;
  };
  return look(first, &a) && look(second, &b) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (S_ISFIFO(a.st_mode) || S_ISSOCK(a.st_mode));
}

using compare::AccumulateBody;

double AccumulatePortable(const int16_t* first, const int16_t* second, int n, int32_t* maxFirst,
                          int32_t* maxSecond, int32_t* maxError) {
  return AccumulateBody(first, second, n, maxFirst, maxSecond, maxError);
}

}  // namespace

AccumulateKernel AccumulateChunkFor(Isa isa) {
  return BuildFor<AccumulateKernel>(isa, AccumulatePortable, kAccumulateAvx2);
}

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

double AccumulateChunk(const int16_t* first, const int16_t* second, int n,
                       int32_t* maxFirst, int32_t* maxSecond, int32_t* maxError) {
  static const AccumulateKernel chosen = AccumulateChunkFor(MachineIsa());
  return chosen(first, second, n, maxFirst, maxSecond, maxError);
}

double CompareSoundFiles(SoundFile& first, SoundFile& second, int32_t* maxFirst,
                         int32_t* maxSecond, int32_t* maxError) {
  if (first.sampleCount != second.sampleCount) {
    std::printf("The files are of different sizes. The gap is filled with zero.\n");
  }
  const int32_t divisor =
      first.sampleCount > second.sampleCount ? first.sampleCount : second.sampleCount;
  *maxFirst = *maxSecond = *maxError = 0;
  double sum = 0.0;
  int16_t a[kChunk];
  int16_t b[kChunk];
  while (first.samplesLeft > 0 || second.samplesLeft > 0) {
    const int c = first.Read(a, kChunk);
    const int d = second.Read(b, kChunk);
    sum += AccumulateChunk(a, b, c > d ? c : d, maxFirst, maxSecond, maxError);
  }
  // Two empty files do not differ.
  return divisor > 0 ? sum / divisor : 0.0;
}

namespace {

int Compare(int argc, char** argv) {
  if (int status; AnswerInfoRequest(argc, argv, PrintComparatorHelp, &status)) return status;
  std::printf("Sound signal comparator %s\n", kVersion);
  int at = 1;
  const char* names[2];
  SoundFileType types[2];
  for (int i = 0; i < 2; ++i) {
    if (!ParseFile(argc, argv, &at, &names[i], &types[i])) {
      PrintComparatorUsage();
      return 2;
    }
  }
  if (OneStreamTwice(names[0], names[1])) {
    std::fflush(stdout);
    ReportError("Both files are one stream, which can be read only once", names[1]);
    return 2;
  }
  StagedInput sources[2];
  SoundFilePtr files[2];
  for (int i = 0; i < 2; ++i) {
    if (sources[i].Stage(names[i])) {
      files[i].reset(OpenSoundFile(names[i], types[i], sources[i].Location()));
    }
    if (!files[i]) {
      std::fflush(stdout);
      std::fprintf(stderr, "Cannot open input file.\n");
      return 1;
    }
  }
  for (int i = 0; i < 2; ++i) {
    std::printf("%s\t%s\t%ld samples\n", names[i], files[i]->TypeName(),
                static_cast<long>(files[i]->sampleCount));
  }
  std::printf("Comparing...\n");
  int32_t maxFirst, maxSecond, maxError;
  const double mse = CompareSoundFiles(*files[0], *files[1], &maxFirst, &maxSecond, &maxError);
  std::printf("Max. abs. value in the 1st file: %ld\n", static_cast<long>(maxFirst));
  std::printf("Max. abs. value in the 2nd file: %ld\n", static_cast<long>(maxSecond));
  std::printf("Max. error: %ld\n", static_cast<long>(maxError));
  std::printf("Mean square error: %g\n", mse);
  std::printf("Root mean square error: %10.3f\n", std::sqrt(mse));
  return 0;
}

}  // namespace

int RunComparator(int argc, char** argv) {
  return RunProgram(argc, argv, Compare);
}

}  // namespace tonepack::internal
