// The AVX2 builds of the precise bank's kernels. AVX2 brings no fused
// multiply-add, and -ffp-contract=off keeps any from being formed.
#include "analysis/precise_kernels_body.h"
#include "kernels/isa.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tonepack::internal::precise {

TONEPACK_AVX2_BUILD void FilterRunAvx2(const RunArgs& a) { FilterRunOf<Quad>(a); }
TONEPACK_AVX2_BUILD void FilterGridAvx2(const GridArgs& a) { FilterGridOf<Quad>(a); }
TONEPACK_AVX2_BUILD void FilterFlatAvx2(const FlatArgs& a) { FilterFlatOf<Quad>(a); }

#if defined(__x86_64__) || defined(__i386__)
TONEPACK_AVX2_BUILD int32_t RoundFoursAvx2(const double* values, int32_t n, int32_t* output) {
  const __m256d low = _mm256_set1_pd(-2147483648.0);
  const __m256d high = _mm256_set1_pd(2147483647.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d minusHalf = _mm256_set1_pd(-0.5);
  // The low halves of four 64-bit masks, side by side.
  const __m256i lows = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(values + i);
    // max gives low for a value that is not a number, and the mask then 0.
    __m256d held = _mm256_min_pd(_mm256_max_pd(x, low), high);
    held = _mm256_and_pd(held, _mm256_cmp_pd(x, x, _CMP_ORD_Q));
    const __m128i t = _mm256_cvttpd_epi32(held);
    const __m256d fraction = _mm256_sub_pd(held, _mm256_cvtepi32_pd(t));
    // All ones, -1, where a half or more is left over.
    const __m256i up = _mm256_permutevar8x32_epi32(
        _mm256_castpd_si256(_mm256_cmp_pd(fraction, half, _CMP_GE_OQ)), lows);
    const __m256i down = _mm256_permutevar8x32_epi32(
        _mm256_castpd_si256(_mm256_cmp_pd(fraction, minusHalf, _CMP_LE_OQ)), lows);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + i),
                     _mm_add_epi32(_mm_sub_epi32(t, _mm256_castsi256_si128(up)),
                                   _mm256_castsi256_si128(down)));
  }
  return i;
}
#else
// Never called: MachineIsa() gives AVX2 only where the processor has it.
int32_t RoundFoursAvx2(const double*, int32_t, int32_t*) { return 0; }
#endif

}  // namespace tonepack::internal::precise
