#include "compare/comparator.h"

#include <cmath>
#include <cstdio>

#include "cli/console.h"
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

// AccumulateChunk's work, for both builds. Pure integer work, so they give
// exactly the same results.
[[gnu::always_inline]] inline double AccumulateBody(const int16_t* first, const int16_t* second, int n,
                        int32_t* maxFirst, int32_t* maxSecond, int32_t* maxError) {
  // The magnitudes (at most 32768) and differences (at most 65535) fit 16
  // unsigned bits, so the maxima run in the narrowest lanes.
  uint16_t m1 = 0, m2 = 0, me = 0;
  for (int i = 0; i < n; ++i) {
    const int16_t x = first[i];
    const int16_t y = second[i];
    const auto ax = static_cast<uint16_t>(x < 0 ? -x : x);
    const auto ay = static_cast<uint16_t>(y < 0 ? -y : y);
    const auto e = static_cast<uint16_t>(x > y ? x - y : y - x);
    m1 = ax > m1 ? ax : m1;
    m2 = ay > m2 ? ay : m2;
    me = e > me ? e : me;
  }
  if (m1 > *maxFirst) *maxFirst = m1;
  if (m2 > *maxSecond) *maxSecond = m2;
  if (me > *maxError) *maxError = me;

  // e * e fits 32 unsigned bits. Its low and high halves are summed apart
  // in 32-bit lanes, which cannot overflow within 65536 values; the total is
  // exact, as a double sum of these values would be below 2^53.
  uint64_t sum = 0;
  for (int start = 0; start < n; start += 65536) {
    const int end = n - start > 65536 ? start + 65536 : n;
    uint32_t low = 0, high = 0;
    for (int i = start; i < end; ++i) {
      const int32_t d = first[i] - second[i];
      const auto e = static_cast<uint32_t>(d < 0 ? -d : d);
      const uint32_t square = e * e;
      low += square & 0xFFFF;
      high += square >> 16;
    }
    sum += (static_cast<uint64_t>(high) << 16) + low;
  }
  return static_cast<double>(sum);
}

double AccumulatePortable(const int16_t* first, const int16_t* second, int n, int32_t* maxFirst,
                          int32_t* maxSecond, int32_t* maxError) {
  return AccumulateBody(first, second, n, maxFirst, maxSecond, maxError);
}
TONEPACK_AVX2_BUILD double AccumulateAvx2(const int16_t* first, const int16_t* second, int n,
                                          int32_t* maxFirst, int32_t* maxSecond,
                                          int32_t* maxError) {
  return AccumulateBody(first, second, n, maxFirst, maxSecond, maxError);
}

}  // namespace

AccumulateKernel AccumulateChunkFor(Isa isa) {
  return BuildFor<AccumulateKernel>(isa, AccumulatePortable, AccumulateAvx2);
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
  return FinishRun(Compare(argc, argv));
}

}  // namespace tonepack::internal
