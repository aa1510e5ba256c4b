// AVX2 half-precision rows kernel: as the AVX-512 one with 8 values a step (float16 by
// vcvtph2ps, bfloat16 by a 16-bit shift), two rows of x at a time, and a scalar tail.

#include <immintrin.h>

#include "half_rows.h"
#include "tensor/Half.h"

namespace tensor::detail {

namespace {

// A bfloat16 is the upper half of a float32, so the shift alone widens it: 0x3F80 becomes
// 0x3F800000, which is 1.0. The load always reads 8 values, so callers must stay clear of the
// row's end.
template <bool BF16>
inline __m256 widen(const uint16_t* p) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (BF16)
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  else
    return _mm256_cvtph_ps(h);
}

// Folds 8 lanes to 4, then 2, then 1 by adding upper halves to lower ones.
inline float sum_lanes(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Widens each step of R rows once and uses it for G rows of x. At 4 by 2 that is 8 sums, 4 widened
// vectors and one x vector, 13 of the 16 ymm registers.
template <bool BF16, int R, int G>
void block(const HalfRowsArgs& a, int64_t n, int64_t m0) {
  // K = 20 gives K8 = 16, leaving 4 values for the scalar tail.
  const int64_t K = a.K, K8 = K / 8 * 8;
  const uint16_t* w[R];
  const float* x[G];
  __m256 acc[G][R];
  for (int i = 0; i < R; ++i) w[i] = a.w + (n + i) * K;
  for (int g = 0; g < G; ++g) {
    x[g] = a.x + (m0 + g) * K;
    for (int i = 0; i < R; ++i) acc[g][i] = _mm256_setzero_ps();
  }
  for (int64_t k = 0; k < K8; k += 8) {
    __m256 wv[R];
    for (int i = 0; i < R; ++i) wv[i] = widen<BF16>(w[i] + k);
    for (int g = 0; g < G; ++g) {
      const __m256 xv = _mm256_loadu_ps(x[g] + k);
      for (int i = 0; i < R; ++i) acc[g][i] = _mm256_fmadd_ps(wv[i], xv, acc[g][i]);
    }
  }
  for (int g = 0; g < G; ++g)
    for (int i = 0; i < R; ++i) {
      float sum = sum_lanes(acc[g][i]);
      for (int64_t k = K8; k < K; ++k)
        sum += x[g][k] * (BF16 ? bf16_to_float(w[i][k]) : half_to_float(w[i][k]));
      // n counts from the start of w, not of the range, so calls on disjoint row ranges write
      // disjoint elements of out.
      a.out[(m0 + g) * a.N + n + i] = sum;
    }
}

// M = 5 runs as 2, 2 and 1 rows of x.
template <bool BF16, int R>
void rows_for_all_x(const HalfRowsArgs& a, int64_t n) {
  int64_t m0 = 0;
  for (; m0 + 2 <= a.M; m0 += 2) block<BF16, R, 2>(a, n, m0);
  if (m0 < a.M) block<BF16, R, 1>(a, n, m0);
}

template <bool BF16>
void rows(const HalfRowsArgs& a, int64_t row0, int64_t row1) {
  int64_t n = row0;
  for (; n + 4 <= row1; n += 4) rows_for_all_x<BF16, 4>(a, n);
  for (; n < row1; ++n) rows_for_all_x<BF16, 1>(a, n);
}

}  // namespace

// The type is tested once here, keeping the inner loops free of it; whatever is not bfloat16 is
// read as float16.
void half_rows_avx2(const HalfRowsArgs& a, int64_t row0, int64_t row1) {
  if (a.type == bfloat16)
    rows<true>(a, row0, row1);
  else
    rows<false>(a, row0, row1);
}

}  // namespace tensor::detail
