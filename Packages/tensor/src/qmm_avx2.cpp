// The integer product (out = x @ W^T with x rounded to int8 per group; see qmm.h) with
// 256-bit vectors, for hosts without AVX-512.
//
// Lanes are output columns, as in the AVX-512 version: a weight panel holds, for each
// quad of k, one dword of 4 weight bytes for each of its 8 columns, and the 4 matching
// int8 values of x (qmm_int8.h) are broadcast. AVX-VNNI's vpdpbusd sums the 4 products
// of a quad in one step; without it, vpmaddubsw sums pairs into 16 bits and vpmaddwd the
// pairs of those into 32. A pair of 8-bit weights can overflow 16 bits (255 * 127 * 2),
// so 8-bit weights go through as two halves of 4 bits, the high one weighted by 16.
// Every integer sum is exact either way, so each output gets the scalar version's bits.

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "qmm.h"
#include "qmm_int8.h"
#include "tensor/ThreadPool.h"

namespace tensor::detail {

namespace {

constexpr int kNr = 8;        // output columns per panel: one vector
constexpr int64_t kNc = 64;   // output columns per task at most
constexpr int64_t kMc = 240;  // rows of x per pass over a task's panels

// 8 rows of 8 dwords in, 8 dwords of 8 rows out: col[c] lane r = row[r] dword c.
inline void transpose8(const __m256i row[8], __m256i col[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(row[2 * i], row[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(row[2 * i], row[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    col[j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
    col[4 + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
  }
}

// Scales (or biases) of groups [g0, g0 + count) of rows [r0, r0 + n) (n <= 8) as floats
// into dst[g - g0][kNr], lane i for row r0 + i, zeros past n.
void load_groups(const void* p, Dtype t, int64_t r0, int64_t n, int64_t groups, int64_t g0, int64_t count,
                 float* dst) {
  for (int64_t c = 0; c < count; c += 8) {
    const int64_t len = std::min<int64_t>(8, count - c);
    __m256i v[8], col[8];
    for (int64_t i = 0; i < 8; ++i) {
      alignas(32) float f[8] = {};
      const int64_t at = (r0 + i) * groups + g0 + c;
      if (i < n && len == 8 && t == float16) {
        _mm256_store_ps(f, _mm256_cvtph_ps(_mm_loadu_si128(
                               reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + at))));
      } else if (i < n) {
        for (int64_t g = 0; g < len; ++g) f[g] = load_scale(p, t, at + g);
      }
      v[i] = _mm256_castps_si256(_mm256_load_ps(f));
    }
    transpose8(v, col);
    for (int64_t g = 0; g < len; ++g)
      _mm256_store_si256(reinterpret_cast<__m256i*>(dst + (c + g) * kNr), col[g]);
  }
}

// Packed rows [r0, r0 + kNr) of W, K range [k0, k0 + kc), as quads: dst[kc/4][kNr]
// dwords, with the groups' scales and biases as floats in s and b ([kc/gs][kNr]). Zeros
// past N.
template <int Bits>
void pack_panel(const QmmArgs& a, int64_t r0, int64_t k0, int64_t kc, uint32_t* dst, float* s, float* b) {
  constexpr int per_word = 32 / Bits, quads_per_word = 8 / Bits;
  const __m256i field = _mm256_set1_epi32(Bits == 8 ? -1 : Bits == 4 ? 0x0F0F0F0F : 0x03030303);
  const int64_t wpr = a.w.K / per_word, gs = a.w.group_size, groups = a.w.K / gs;
  const int64_t w_begin = k0 / per_word, w_end = (k0 + kc) / per_word;
  const int64_t n = std::clamp<int64_t>(a.N - r0, 0, kNr);
  load_groups(a.w.scales, a.w.scale_type, r0, n, groups, k0 / gs, kc / gs, s);
  load_groups(a.w.biases, a.w.scale_type, r0, n, groups, k0 / gs, kc / gs, b);
  const uint32_t* base = a.w.w + r0 * wpr;
  auto store_word = [&](int64_t wi, __m256i v) {
    uint32_t* o = dst + (wi - w_begin) * quads_per_word * kNr;
    for (int j = 0; j < quads_per_word; ++j)
      _mm256_store_si256(reinterpret_cast<__m256i*>(o + j * kNr),
                         _mm256_and_si256(_mm256_srli_epi32(v, j * Bits), field));
  };
  int64_t wi = w_begin;
  for (; wi + 8 <= w_end; wi += 8) {
    __m256i rows[8], cols[8];
    for (int r = 0; r < 8; ++r)
      rows[r] = r < n ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + r * wpr + wi))
                      : _mm256_setzero_si256();
    transpose8(rows, cols);
    for (int c = 0; c < 8; ++c) store_word(wi + c, cols[c]);
  }
  for (; wi < w_end; ++wi) {
    alignas(32) uint32_t v[8] = {};
    for (int r = 0; r < n; ++r) v[r] = base[r * wpr + wi];
    store_word(wi, _mm256_load_si256(reinterpret_cast<const __m256i*>(v)));
  }
}

// acc + the 4 products of each lane's quad of weights w (unsigned) and of x (signed).
template <bool Vnni, int Bits>
inline __m256i dot_quads(__m256i acc, __m256i w, __m256i x) {
#ifdef __AVXVNNI__
  if constexpr (Vnni) return _mm256_dpbusd_avx_epi32(acc, w, x);
#endif
  const __m256i ones = _mm256_set1_epi16(1);
  if constexpr (Bits < 8) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(w, x), ones));
  } else {
    const __m256i low4 = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(w, low4), hi = _mm256_and_si256(_mm256_srli_epi16(w, 4), low4);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(lo, x), ones));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(hi, x), _mm256_set1_epi16(16)));
  }
}

// The tile (R >= its rows), the x panel's R first rows computed. Each output is summed in the
// scalar version's order: per group, the integer sum times the scale, times dx, then the
// bias times the sum of x, each a fused step.
template <int R, bool Vnni, int Bits>
void kernel(const Int8Tile& tile) {
  const int32_t* __restrict A = tile.A;
  const uint32_t* __restrict B = tile.B;
  const float* __restrict S = tile.S, * __restrict Bi = tile.Bi, * __restrict DX = tile.DX, * __restrict XS = tile.XS;
  float* C = tile.C;
  const int64_t ldc = tile.ldc, groups = tile.groups;
  const int quads = tile.quads, rows = tile.rows, cols = tile.cols;
  const bool accumulate = tile.accumulate;
  __m256 f[R];
  for (int i = 0; i < R; ++i) {
    alignas(32) float c[kNr] = {};
    if (accumulate && i < rows) std::memcpy(c, C + i * ldc, size_t(cols) * sizeof(float));
    f[i] = _mm256_load_ps(c);
  }
  for (int64_t g = 0; g < groups; ++g) {
    __m256i acc[R];
    for (int i = 0; i < R; ++i) acc[i] = _mm256_setzero_si256();
    for (int t = 0; t < quads; ++t) {
      const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(B));
      for (int i = 0; i < R; ++i) acc[i] = dot_quads<Vnni, Bits>(acc[i], w, _mm256_set1_epi32(A[i]));
      A += kIr;
      B += kNr;
    }
    const __m256 s = _mm256_load_ps(S + g * kNr), bias = _mm256_load_ps(Bi + g * kNr);
    for (int i = 0; i < R; ++i) {
      const __m256 d = _mm256_set1_ps(DX[g * kIr + i]), x = _mm256_set1_ps(XS[g * kIr + i]);
      f[i] = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(acc[i]), s), d, f[i]);
      f[i] = _mm256_fmadd_ps(bias, x, f[i]);
    }
  }
  for (int i = 0; i < R && i < rows; ++i) {
    if (cols == kNr) {
      _mm256_storeu_ps(C + i * ldc, f[i]);
    } else {
      alignas(32) float c[kNr];
      _mm256_store_ps(c, f[i]);
      std::memcpy(C + i * ldc, c, size_t(cols) * sizeof(float));
    }
  }
}

template <bool Vnni, int Bits>
void qmm_int8(const QmmArgs& a, ThreadPool* pool) {
  auto pack = [](const QmmArgs& a, int64_t r0, int64_t k0, int64_t kc, uint32_t* w, float* s, float* b,
                 const PanelAt&) { pack_panel<Bits>(a, r0, k0, kc, w, s, b); };
  run_int8_product<kNr, kNc, kMc>(a, pool, pack, [](const Int8Tile& t) {
    if (t.rows > 3)
      kernel<kIr, Vnni, Bits>(t);
    else if (t.rows > 1)
      kernel<3, Vnni, Bits>(t);
    else
      kernel<1, Vnni, Bits>(t);
  });
}

template <bool Vnni>
void qmm_int8(const QmmArgs& a, ThreadPool* pool) {
  switch (a.w.bits) {
    case 2: return qmm_int8<Vnni, 2>(a, pool);
    case 4: return qmm_int8<Vnni, 4>(a, pool);
    default: return qmm_int8<Vnni, 8>(a, pool);
  }
}

}  // namespace

void qmm_int8_avx2(const QmmArgs& a, ThreadPool* pool) {
#ifdef __AVXVNNI__
  qmm_int8<true>(a, pool);
#else
  qmm_int8<false>(a, pool);
#endif
}

void qmm_int8_avx2_madd(const QmmArgs& a, ThreadPool* pool) { qmm_int8<false>(a, pool); }

}  // namespace tensor::detail
