/*
 * Measures how far two sound files differ, sample by sample, and prints their peaks, the largest
 * error and the mean square error. RunComparator parses both arguments before it opens either
 * file, so a bad command line returns 2 and a failed open returns 1. CompareSoundFiles then reads
 * both files in step, chunk by chunk, while AccumulateChunk carries the maxima along and returns
 * the chunk's sum of squares.
 */
#include "compare/comparator.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr int kChunk = 4096;
constexpr const char* kVersion = "v1.0 beta";

// Takes an optional switch and a file name from argv[*at]; false when the
// arguments do not fit.
bool ParseFile(int argc, char** argv, int* at, const char** name, SoundFileType* type) {
  if (*at >= argc) return false;
  *type = Auto;
  if (argv[*at][0] == '-') {
    // A switch must have a name after it. That name is taken unchecked, so "-WAV -x.wav" opens a
    // file whose name starts with a dash.
    if (*at + 1 >= argc || !ParseSoundFileType(argv[*at], type)) return false;
    ++*at;
  }
  *name = argv[(*at)++];
  return true;
}

}  // namespace

void PrintUsage() {
  std::printf("Usage: COMPARE [-file_type1] file_name1 [-file_type2] file_name2\n");
  std::printf("   Compare trys to open a file as WAV, then as ACM, and finally as RAW16.\n");
  std::printf("   Use file_type parameter(s) to specify file(s) format explicitly:\n");
  std::printf("     -8     8-bit raw PCM sound\n");
  std::printf("     -16   16-bit raw PCM file\n");
  std::printf("     -ACM  ACM file\n");
  std::printf("     -WAV  WAV file.\n");
}

// Pure integer work, so the wider clone gives exactly the same results.
__attribute__((target_clones("avx2", "default")))
double AccumulateChunk(const int16_t* first, const int16_t* second, int n,
                       int32_t* maxFirst, int32_t* maxSecond, int32_t* maxError) {
  // The maxima continue from the caller's values, so they must be set before the first chunk.
  int32_t m1 = *maxFirst, m2 = *maxSecond, me = *maxError;
  // e is at most 65535, so e * e fits 32 unsigned bits; summed in 64 bits,
  // every partial sum of a chunk is exact, as it would be in a double below
  // 2^53.
  uint64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    const int32_t x = first[i];
    const int32_t y = second[i];
    // Widened to 32 bits first: -32768 becomes 32768, which int16_t cannot hold.
    const int32_t ax = x < 0 ? -x : x;
    const int32_t ay = y < 0 ? -y : y;
    const int32_t d = x - y;
    const uint32_t e = static_cast<uint32_t>(d < 0 ? -d : d);
    m1 = ax > m1 ? ax : m1;
    m2 = ay > m2 ? ay : m2;
    me = static_cast<int32_t>(e) > me ? static_cast<int32_t>(e) : me;
    sum += e * e;
  }
  *maxFirst = m1;
  *maxSecond = m2;
  *maxError = me;
  // With 4096 samples the sum is below 2^12 * 2^32 = 2^44, so the conversion to double is exact.
  return static_cast<double>(sum);
}

double CompareSoundFiles(SoundFile& first, SoundFile& second, int32_t* maxFirst,
                         int32_t* maxSecond, int32_t* maxError) {
  if (first.sampleCount != second.sampleCount) {
    std::printf("The files are of different sizes. The gap is filled with zero.\n");
  }
  // The longer count divides the sum, so padded samples weigh in the mean: 3 samples against 5
  // give a divisor of 5.
  const int32_t divisor =
      first.sampleCount > second.sampleCount ? first.sampleCount : second.sampleCount;
  *maxFirst = *maxSecond = *maxError = 0;
  double sum = 0.0;
  int16_t a[kChunk];
  int16_t b[kChunk];
  while (first.samplesLeft > 0 || second.samplesLeft > 0) {
    const int c = first.Read(a, kChunk);
    const int d = second.Read(b, kChunk);
    // The longer read sets the length, which relies on Read zeroing the rest of its buffer. With
    // 5000 and 4500 samples, the second round reads 904 and 404 and compares the last 500 with
    // zeros.
    sum += AccumulateChunk(a, b, c > d ? c : d, maxFirst, maxSecond, maxError);
  }
  // Two empty files do not differ.
  return divisor > 0 ? sum / divisor : 0.0;
}

int RunComparator(int argc, char** argv) {
  std::printf("Sound signal comparator %s\n", kVersion);
  // Skips the program name; ParseFile then moves it on, from 1 to 3 for "-WAV a.wav" and to 4 for
  // a plain second name.
  int at = 1;
  const char* names[2];
  SoundFileType types[2];
  for (int i = 0; i < 2; ++i) {
    if (!ParseFile(argc, argv, &at, &names[i], &types[i])) {
      PrintUsage();
      return 2;
    }
  }
  SoundFilePtr files[2];
  for (int i = 0; i < 2; ++i) {
    files[i].reset(OpenSoundFile(names[i], types[i]));
    if (!files[i]) {
      // Pushes the banner out first, so that it precedes the error when both streams share a
      // destination.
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
