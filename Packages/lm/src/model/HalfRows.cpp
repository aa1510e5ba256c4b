/*
 * Converts runs of floats to and from 16-bit half precision, eight values per step where F16C and
 * AVX are compiled in, with a scalar loop for the rest.
 */
#include "HalfRows.h"

#include <tensor/Half.h>

#if defined(__F16C__) && defined(__AVX__)
#include <immintrin.h>
#endif

namespace lm::detail {

void widenHalf(const uint16_t* src, float* dst, int64_t n)
{
    int64_t i = 0;
#if defined(__F16C__) && defined(__AVX__)
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
#endif
    // Takes the n % 8 values left over, or all n in a build without F16C: for n = 19 the vector
    // loop stops at i = 16.
    for (; i < n; ++i)
        dst[i] = tensor::half_to_float(src[i]);
}

void narrowToHalf(const float* src, uint16_t* dst, int64_t n)
{
    int64_t i = 0;
#if defined(__F16C__) && defined(__AVX__)
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#endif
    for (; i < n; ++i)
        dst[i] = tensor::float_to_half(src[i]);
}

} // namespace lm::detail
