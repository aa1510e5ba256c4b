// AVX-512 half-precision rows kernel: each 16 values of a row widened in a register (float16
// by vcvtph2ps, bfloat16 by a 16-bit shift) and multiplied into float32 sums. The rows are
// read once for up to four rows of x at a time, so decoding streams each weight once.

#if defined(__GNUC__) && !defined(__clang__)            // GCC only: clang knows no -Wmaybe-uninitialized
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12's AVX-512 headers (GCC bug 105593)
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <immintrin.h>

#include <algorithm>

#include "half_rows.h"

namespace tensor::detail {

namespace {

template <bool BF16>
inline __m512 widen(const uint16_t* p, __mmask16 m) {
  const __m256i h = _mm256_maskz_loadu_epi16(m, p);
  if constexpr (BF16)
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  else
    return _mm512_cvtph_ps(h);
}

// Rows [n, n + R) times x rows [m0, m0 + G). With `ahead`, the R rows after these are asked
// for while these compute: they are the next step of the same sequential walk.
template <bool BF16, int R, int G>
void block(const HalfRowsArgs& a, int64_t n, int64_t m0, bool ahead) {
  const int64_t K = a.K;
  const uint16_t* w[R];
  const float* x[G];
  __m512 acc[G][R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) w[i] = a.w + (n + i) * K;
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    x[g] = a.x + (m0 + g) * K;
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) acc[g][i] = _mm512_setzero_ps();
  }
  for (int64_t k = 0; k < K; k += 16) {
    const __mmask16 m = K - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (K - k)) - 1);
    if (ahead && k % 32 == 0)
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) _mm_prefetch(reinterpret_cast<const char*>(w[i] + R * K + k), _MM_HINT_T0);
    __m512 wv[R];
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) wv[i] = widen<BF16>(w[i] + k, m);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const __m512 xv = _mm512_maskz_loadu_ps(m, x[g] + k);
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) acc[g][i] = _mm512_fmadd_ps(wv[i], xv, acc[g][i]);
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) a.out[(m0 + g) * a.N + n + i] = _mm512_reduce_add_ps(acc[g][i]);
}

template <bool BF16, int R>
void rows_for_all_x(const HalfRowsArgs& a, int64_t n, bool ahead) {
  int64_t m0 = 0;
  for (; m0 + 4 <= a.M; m0 += 4) block<BF16, R, 4>(a, n, m0, ahead && m0 == 0);
  switch (a.M - m0) {
    case 3: return block<BF16, R, 3>(a, n, m0, ahead && m0 == 0);
    case 2: return block<BF16, R, 2>(a, n, m0, ahead && m0 == 0);
    case 1: return block<BF16, R, 1>(a, n, m0, ahead && m0 == 0);
    default: return;
  }
}

template <bool BF16>
void rows(const HalfRowsArgs& a, int64_t row0, int64_t row1) {
  constexpr int R = 4;
  int64_t n = row0;
  for (; n + R <= row1; n += R) rows_for_all_x<BF16, R>(a, n, n + 2 * R <= row1);
  for (; n < row1; ++n) rows_for_all_x<BF16, 1>(a, n, false);
}

}  // namespace

void half_rows_avx512(const HalfRowsArgs& a, int64_t row0, int64_t row1) {
  if (a.type == bfloat16)
    rows<true>(a, row0, row1);
  else
    rows<false>(a, row0, row1);
}

}  // namespace tensor::detail
