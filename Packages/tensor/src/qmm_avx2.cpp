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
#include <atomic>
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

void pack_panel(const QmmArgs& a, int64_t r0, int64_t k0, int64_t kc, uint32_t* dst, float* s, float* b) {
  switch (a.w.bits) {
    case 2: return pack_panel<2>(a, r0, k0, kc, dst, s, b);
    case 4: return pack_panel<4>(a, r0, k0, kc, dst, s, b);
    default: return pack_panel<8>(a, r0, k0, kc, dst, s, b);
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

// C[rows, cols] (+)= the R rows of an x panel times a weight panel over `groups` groups of
// `quads` quads each (R <= kIr; rows <= R, cols <= kNr). Each output is summed in the
// scalar version's order: per group, the integer sum times the scale, times dx, then the
// bias times the sum of x, each a fused step.
template <int R, bool Vnni, int Bits>
void kernel(int64_t groups, int quads, const int32_t* __restrict A, const uint32_t* __restrict B,
            const float* __restrict S, const float* __restrict Bi, const float* __restrict DX,
            const float* __restrict XS, float* C, int64_t ldc, int rows, int cols, bool accumulate) {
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
void run_kernel(int rows, int64_t groups, int quads, const int32_t* A, const uint32_t* B, const float* S,
                const float* Bi, const float* DX, const float* XS, float* C, int64_t ldc, int cols,
                bool accumulate) {
  if (rows > 3)
    kernel<kIr, Vnni, Bits>(groups, quads, A, B, S, Bi, DX, XS, C, ldc, rows, cols, accumulate);
  else if (rows > 1)
    kernel<3, Vnni, Bits>(groups, quads, A, B, S, Bi, DX, XS, C, ldc, rows, cols, accumulate);
  else
    kernel<1, Vnni, Bits>(groups, quads, A, B, S, Bi, DX, XS, C, ldc, rows, cols, accumulate);
}

template <bool Vnni, int Bits>
void qmm_int8(const QmmArgs& a, ThreadPool* pool) {
  const int64_t M = a.M, N = a.N, K = a.K, gs = a.w.group_size;
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    std::fill(a.out, a.out + M * N, 0.0f);
    return;
  }
  const int threads = pool ? pool->size() : 1;
  thread_local Scratch packed_x;
  const Int8Panels xp = round_x_int8(a, packed_x, pool);
  const int64_t panels = xp.count;
  const TaskSplit split = split_tasks(N, panels, threads, kNc, kNr);
  const int64_t kc_max = std::max<int64_t>(gs, kIkc / gs * gs);
  std::atomic<int64_t> next_task{0};
  run_tasks(pool, std::min<int64_t>(threads, split.tasks), [&](int64_t, int64_t, int) {
    thread_local Scratch weights;
    const int64_t w_words = split.nc * kc_max / 4, sb_floats = split.nc * (kc_max / gs);
    char* wbuf = weights.bytes(size_t((w_words + 2 * sb_floats) * 4));
    uint32_t* wp = reinterpret_cast<uint32_t*>(wbuf);
    float* sp = reinterpret_cast<float*>(wbuf + w_words * 4);
    float* bp = sp + sb_floats;
    for (int64_t t = next_task.fetch_add(1); t < split.tasks; t = next_task.fetch_add(1)) {
      const int64_t n0 = (t % split.col_blocks) * split.nc, band = t / split.col_blocks;
      const int64_t cols = std::min(split.nc, N - n0);
      const int64_t p_begin = band * split.panels_per_band,
                    p_end = std::min(panels, p_begin + split.panels_per_band);
      for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
        const int64_t kc = std::min(kc_max, K - k0), kg = kc / gs;
        for (int64_t j = 0; j < cols; j += kNr)
          pack_panel(a, n0 + j, k0, kc, wp + j * kc / 4, sp + j * kg, bp + j * kg);
        for (int64_t pm = p_begin; pm < p_end; pm += kMc / kIr) {
          const int64_t pm_end = std::min(p_end, pm + kMc / kIr);
          for (int64_t j = 0; j < cols; j += kNr)
            for (int64_t p = pm; p < pm_end; ++p)
              run_kernel<Vnni, Bits>(int(std::min<int64_t>(kIr, M - p * kIr)), kg, int(gs / 4),
                                     xp.q + p * xp.q_words + k0 / 4 * kIr, wp + j * kc / 4, sp + j * kg,
                                     bp + j * kg, xp.dx + p * xp.g_floats + k0 / gs * kIr,
                                     xp.xs + p * xp.g_floats + k0 / gs * kIr, a.out + p * kIr * N + n0 + j, N,
                                     int(std::min<int64_t>(kNr, cols - j)), k0 > 0);
        }
      }
    }
  });
  packed_x.trim(size_t(32) << 20);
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
