// F16C float16 conversions of runs: 8 values a step, the scalar reference for the tail.

#include <immintrin.h>

#include "half_convert.h"

namespace tensor::detail {

void widen_half_avx2(const uint16_t* src, float* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  widen_half_scalar(src + i, dst + i, n - i);
}

void narrow_to_half_avx2(const float* src, uint16_t* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(dst + i),
        _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  narrow_to_half_scalar(src + i, dst + i, n - i);
}

}  // namespace tensor::detail
