// The comparison of two readers' samples: read side by side in requests of
// a fixed size, as the compare program measures how far two files differ.
#include <cstring>

#include "api/internal.h"
#include "kernels/comparison_kernels.h"
#include "tonepack/tonepack.h"

namespace {

constexpr size_t kRequest = 4096;

// The next request's samples at samples, zeros after those the read gave;
// their count, or a negative status.
int64_t Request(tonepack_reader* reader, int16_t (&samples)[kRequest]) {
  const int64_t got = tonepack::internal::ReaderAtEnd(reader)
                          ? 0
                          : tonepack_reader_read(reader, samples, kRequest);
  if (got < 0) return got;
  std::memset(samples + got, 0, sizeof(int16_t) * (kRequest - static_cast<size_t>(got)));
  return got;
}

}  // namespace

extern "C" {

tonepack_status tonepack_compare(tonepack_reader* first, tonepack_reader* second,
                                 tonepack_comparison* result) {
  if (first == nullptr || second == nullptr || first == second || result == nullptr) {
    return TONEPACK_ERROR_ARGUMENT;
  }
  tonepack_info a = {}, b = {};
  tonepack_reader_info(first, &a);
  tonepack_reader_info(second, &b);
  const int64_t divisor = a.sample_count > b.sample_count ? a.sample_count : b.sample_count;
  int32_t maxFirst = 0, maxSecond = 0, maxError = 0;
  double sum = 0.0;
  int16_t x[kRequest];
  int16_t y[kRequest];
  while (!tonepack::internal::ReaderAtEnd(first) || !tonepack::internal::ReaderAtEnd(second)) {
    const int64_t c = Request(first, x);
    if (c < 0) return static_cast<tonepack_status>(-c);
    const int64_t d = Request(second, y);
    if (d < 0) return static_cast<tonepack_status>(-d);
    sum += tonepack::internal::AccumulateChunk(x, y, static_cast<int>(c > d ? c : d), &maxFirst,
                                               &maxSecond, &maxError);
  }
  result->largest_first = maxFirst;
  result->largest_second = maxSecond;
  result->largest_error = maxError;
  // Two empty files do not differ.
  result->mean_square_error = divisor > 0 ? sum / static_cast<double>(divisor) : 0.0;
  return TONEPACK_OK;
}

}  // extern "C"
