// The three filter designs and the finishing step they share.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "analysis/coder.h"
#include "io/sound_file.h"
#include "platform/platform.h"

namespace tonepack::internal {

namespace {

bool AllFinite(const double* values, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// Reads an integer as "%d" does (white space skipped, an optional sign, the
// digits), except that a value beyond the int range reads as the nearest bound
// instead of being undefined. Returns 1, 0 when the text there is no number,
// EOF when the file ends before any text.
int ScanInt(std::FILE* file, int32_t* value) {
  int c = std::getc(file);
  while (c != EOF && std::isspace(c)) c = std::getc(file);
  if (c == EOF) return EOF;
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = std::getc(file);
  }
  if (c == EOF || !std::isdigit(c)) {
    if (c != EOF) std::ungetc(c, file);
    return 0;
  }
  constexpr int64_t kBeyond = int64_t{INT32_MAX} + 2;  // past both bounds
  int64_t magnitude = 0;
  while (c != EOF && std::isdigit(c)) {
    magnitude = std::min(magnitude * 10 + (c - '0'), kBeyond);
    c = std::getc(file);
  }
  if (c != EOF) std::ungetc(c, file);
  const int64_t v = negative ? -magnitude : magnitude;
  *value = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  return 1;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool CoderD::ObtainTaps() {
  if (tapCount < 1) return false;
  lowPass.reset(new (std::nothrow) double[tapCount]);
  highPass.reset(new (std::nothrow) double[tapCount]);
  return lowPass && highPass;
}

// Every design writes each magnitude before reading it and CompleteTaps writes
// the mirrored half, so the arrays need no clearing; that matters for the
// lengths whose magnitudes overflow, which stop after a few hundred taps.
bool CoderD::DesignFilters() {
  if (!ObtainTaps()) return false;
  lowPass[0] = 1;
  double a = 1;
  double b = 0;
  for (int32_t i = 1; i < filter_length; ++i) {
    const double next = b + 2 * a;
    b = a;
    a = next;
    if (!std::isfinite(a)) return false;
    lowPass[i] = a;
  }
  normaliser = a + b;
  if (!std::isfinite(normaliser)) return false;
  CompleteTaps();
  return true;
}

bool CoderO::DesignFilters() {
  // The normaliser takes the two outermost magnitudes.
  if (filter_length < 2 || !ObtainTaps()) return false;
  double* c = lowPass.get();
  c[0] = 1;
  for (int32_t i = 1; i < filter_length; ++i) {
    const double p = c[i - 1];
    const double below = i >= 2 ? c[i - 2] : 0.0;
    c[i - 1] = 2 * c[i - 1] + below;
    if (i % 2 == 1) c[i - 1] = c[i - 1] + 1;
    // Below i - 1 the indices go in pairs from the top: an odd one and the
    // even one under it become (2 x odd + even, old odd).
    double a = 0;
    for (int32_t j = i - 2; j >= 0; --j) {
      if (j % 2 == 1) {
        a = c[j];
        c[j] = 2 * a + c[j - 1];
      } else {
        c[j] = j == i - 2 ? p : a;
      }
    }
    c[i] = 2 * c[i - 1] + (i >= 2 ? c[i - 2] : 0.0) + 1;
    if (!std::isfinite(c[i])) return false;  // the largest; the rest would follow
  }
  normaliser = c[1] * c[0] * 0.5;
  if (!AllFinite(c, filter_length) || !std::isfinite(normaliser)) return false;
  CompleteTaps();
  return true;
}

bool CoderC::TakeMagnitudes(const double* given, int32_t count) {
  filter_length = count;
  if (filter_length < 1 || filter_length > (INT32_MAX + int64_t{1}) / 2) return false;
  tapCount = 2 * filter_length - 1;
  if (!ObtainTaps()) return false;
  for (int32_t k = 0; k < filter_length; ++k) lowPass[k] = std::fabs(given[k]);
  if (!AllFinite(lowPass.get(), filter_length)) return false;
  CompleteTaps();
  return true;
}

bool CoderC::DesignFilters() {
  if (filterFile == nullptr) return magnitudes != nullptr && TakeMagnitudes(magnitudes, magnitudeCount);
  std::unique_ptr<std::FILE, FileCloser> file(platform::OpenFile(filterFile, "r"));
  if (!file) {
    ReportSystemError(filterFile);
    return false;
  }
  // fopen opens a directory for reading; its reads would fail as an empty
  // file does, without a word.
  platform::FileStatus info;
  if (platform::StatusOfDescriptor(platform::DescriptorOf(file.get()), &info) &&
      info.kind == platform::FileKind::kDirectory) {
    errno = EISDIR;
    ReportSystemError(filterFile);
    return false;
  }
  if (ScanInt(file.get(), &filter_length) == 0) {
    ReportError("Bad tap count in file", filterFile);
    return false;
  }
  // A count whose tap count would not fit is storage that cannot be obtained.
  if (filter_length < 1 || filter_length > (INT32_MAX + int64_t{1}) / 2) return false;
  tapCount = 2 * filter_length - 1;
  if (!ObtainTaps()) return false;
  for (int32_t k = 0; k < filter_length; ++k) {
    double value = 0;
    if (std::fscanf(file.get(), "%lf", &value) != 1) {
      ReportError("Bad numeric format in file", filterFile);
      return false;
    }
    lowPass[k] = std::fabs(value);
  }
  if (!AllFinite(lowPass.get(), filter_length)) return false;
  CompleteTaps();
  return true;
}

void CoderD::CompleteTaps() {
  const int32_t L = filter_length;
  const int32_t T = tapCount;
  for (int32_t i = L - 3; i >= 0; i -= 4) {
    lowPass[i] = -lowPass[i];
    if (i > 0) lowPass[i - 1] = -lowPass[i - 1];
  }
  for (int32_t i = 0; i <= L - 2; ++i) lowPass[T - 1 - i] = lowPass[i];
  for (int32_t i = 0; i < T; ++i) {
    lowPass[i] = lowPass[i] / normaliser;
    highPass[i] = i % 2 == L % 2 ? -lowPass[i] : lowPass[i];
  }

  double gain = 0;
  for (int32_t i = 0; i < T; ++i) gain += std::fabs(lowPass[i]);
  // A level's output is at most gain times its largest input, up to rounding,
  // which the factor covers many times over.
  double bound = 32768;
  for (int32_t j = 0; j < levels; ++j) bound *= gain * (1 + 1e-6);
  sumsFitInt32 = bound < 2147483647.0;

  blockTapsReady = T + kBlock - 1 <= kMaxWindow;
  if (!blockTapsReady) return;
  // Input i of a block arrives i slots after the block's first and adds its
  // tap k to window element i + k; its phase is the block's, toggled i times.
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kBlock; ++i) {
      const double* taps = (p ^ (i & 1)) != 0 ? highPass.get() : lowPass.get();
      for (int e = 0; e < kMaxWindow; ++e) {
        const int k = e - i;
        blockTaps[p][i][e] = k >= 0 && k < T ? taps[k] : 0.0;
      }
    }
  }
}

CoderO::CoderO(int32_t levels, int32_t filter_length) : CoderD(levels, filter_length) {}

CoderC::CoderC(int32_t levels, int32_t filter_length, const char* filterFile)
    : CoderD(levels, filter_length), filterFile(filterFile) {}

CoderC::CoderC(int32_t levels, const double* magnitudes, int32_t count)
    : CoderD(levels, 0), magnitudes(magnitudes), magnitudeCount(count) {}

}  // namespace tonepack::internal
