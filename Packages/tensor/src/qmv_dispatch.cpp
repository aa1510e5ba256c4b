// Picks the quantized matrix-vector kernel among those compiled in.

#include "qmv.h"

#ifdef TENSOR_HAVE_AVX2
#include <immintrin.h>
#endif

namespace tensor::detail {

// Fixes at build time which variant of each kernel runs: the dispatchers call the AVX-512 one when
// it is compiled in, otherwise AVX2 where such a variant exists, otherwise scalar. There is no CPU
// check at run time. The two list functions instead return every compiled variant by name, scalar
// first, so a caller can run them side by side. The conversions at the end take eight values at a
// time and finish with a scalar loop.
std::vector<NamedQmvKernel> qmv_kernels() {
  std::vector<NamedQmvKernel> k{{"scalar", qmv_rows_scalar}};
#ifdef TENSOR_HAVE_AVX2
  k.push_back({"avx2", qmv_rows_avx2});
#endif
#ifdef TENSOR_HAVE_AVX512
  k.push_back({"avx512", qmv_rows_avx512});
#endif
  return k;
}

void qmv_rows(const QmvArgs& a, int64_t row0, int64_t row1) {
#if defined(TENSOR_HAVE_AVX512)
  qmv_rows_avx512(a, row0, row1);
#elif defined(TENSOR_HAVE_AVX2)
  qmv_rows_avx2(a, row0, row1);
#else
  qmv_rows_scalar(a, row0, row1);
#endif
}

void qmv_pair(const QmvArgs& a, int64_t r0, int64_t s0, int64_t len, int64_t limit) {
#if defined(TENSOR_HAVE_AVX512)
  qmv_pair_avx512(a, r0, s0, len, limit);
#else
  (void)limit;
  // Without the paired kernel the two ranges, each len rows long, run one after the other and
  // limit has no effect.
  qmv_rows(a, r0, r0 + len);
  qmv_rows(a, s0, s0 + len);
#endif
}

std::vector<NamedActivationPreparer> activation_preparers() {
  std::vector<NamedActivationPreparer> p{{"scalar", prepare_activations_scalar}};
#ifdef TENSOR_HAVE_AVX512
  p.push_back({"avx512", prepare_activations_avx512});
#endif
  return p;
}

void prepare_activations(const float* x, int64_t K, int group_size, QmvActivations& out) {
#if defined(TENSOR_HAVE_AVX512)
  prepare_activations_avx512(x, K, group_size, out);
#else
  prepare_activations_scalar(x, K, group_size, out);
#endif
}

void prepare_group_sums(const float* x, int64_t K, int group_size, QmvActivations& out) {
  const int64_t groups = K / group_size;
  // Only xsum is sized and filled; the other buffers in out keep whatever an earlier call left
  // there.
  out.xsum.resize(size_t(groups));
#if defined(TENSOR_HAVE_AVX512)
  group_sums_avx512(x, K, group_size, out.xsum.data());
#else
  for (int64_t g = 0; g < groups; ++g) {
    float s = 0;
    for (int i = 0; i < group_size; ++i) s += x[g * group_size + i];
    out.xsum[size_t(g)] = s;
  }
#endif
}

void widen_to_float(const uint16_t* src, Dtype t, float* dst, int64_t n) {
  int64_t i = 0;
#ifdef TENSOR_HAVE_AVX2
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // A bfloat16 is the top half of a float32, so shifting by 16 converts it exactly: 0x3F80
    // becomes 0x3F800000, which is 1.0. Any type but float16 takes this branch.
    const __m256 f = t == float16 ? _mm256_cvtph_ps(h)
                                  : _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    _mm256_storeu_ps(dst + i, f);
  }
#endif
  for (; i < n; ++i) dst[i] = t == float16 ? half_to_float(src[i]) : bf16_to_float(src[i]);
}

void narrow_to_float16(const float* src, uint16_t* dst, int64_t n) {
  int64_t i = 0;
#ifdef TENSOR_HAVE_AVX2
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(dst + i),
        _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#endif
  // Continues where the vector loop stopped: with n = 20 it converts elements 16 to 19, and
  // without AVX2 all of them.
  for (; i < n; ++i) dst[i] = float_to_half(src[i]);
}

}  // namespace tensor::detail
