// The quantized matrix-matrix product as our own blocked GEMM with AVX-512.
//
// x is packed once per call into panels of kMr rows (shared by all threads). Each task
// owns a block of output columns; for every slice of K it dequantizes its weights
// straight into panels of kNr columns (one pass per weight per call, amortised over the
// rows of x) and runs a kMr x kNr register-tile kernel over them. The order of the sums
// for one output does not depend on how the work is split, so any thread count gives
// the same bits.

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qmm.h"
#include "qmm_int8.h"
#include "tensor/ThreadPool.h"

namespace tensor::detail {

namespace {

constexpr int kMr = 12;       // rows of x per register tile
constexpr int kNr = 32;       // output columns per register tile (two vectors)
constexpr int64_t kKc = 256;  // K slice: a weight panel (32 KiB) stays in L1
constexpr int64_t kMc = 240;  // rows of x per pass over the panels (stays in L2)
constexpr int64_t kNc = 128;  // output columns per task at most

// rows [m0, m0 + kMr) of x as one panel: for each k, kMr values (zeros past M).
void pack_rows(const float* x, int64_t M, int64_t K, int64_t m0, float* dst) {
  for (int i = 0; i < kMr; ++i) {
    if (m0 + i < M) {
      const float* src = x + (m0 + i) * K;
      for (int64_t k = 0; k < K; ++k) dst[k * kMr + i] = src[k];
    } else {
      for (int64_t k = 0; k < K; ++k) dst[k * kMr + i] = 0.0f;
    }
  }
}

inline __mmask16 lanes(int64_t n) {
  return n >= 16 ? __mmask16(0xFFFF) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1);
}

// C[rows, cols] (+)= A panel [kc][kMr] x B panel [kc][kNr] over the first R rows of the
// panel; rows <= R, cols by mask. Smaller R serve the last panel of a short x: each output
// is summed in the same order whatever R is.
template <int R>
void kernel(int64_t kc, const float* __restrict A, const float* __restrict B, float* C, int64_t ldc, int rows,
            __mmask16 mask0, __mmask16 mask1, bool accumulate) {
  __m512 c0[R], c1[R];
#pragma GCC unroll 16
  for (int i = 0; i < R; ++i) c0[i] = c1[i] = _mm512_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    const __m512 b0 = _mm512_load_ps(B + k * kNr);
    const __m512 b1 = _mm512_load_ps(B + k * kNr + 16);
    const float* a = A + k * kMr;
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      const __m512 ai = _mm512_set1_ps(a[i]);
      c0[i] = _mm512_fmadd_ps(ai, b0, c0[i]);
      c1[i] = _mm512_fmadd_ps(ai, b1, c1[i]);
    }
  }
#pragma GCC unroll 16
  for (int i = 0; i < R; ++i) {
    if (i >= rows) break;
    float* c = C + i * ldc;
    if (accumulate) {
      c0[i] = _mm512_add_ps(c0[i], _mm512_maskz_loadu_ps(mask0, c));
      c1[i] = _mm512_add_ps(c1[i], _mm512_maskz_loadu_ps(mask1, c + 16));
    }
    _mm512_mask_storeu_ps(c, mask0, c0[i]);
    _mm512_mask_storeu_ps(c + 16, mask1, c1[i]);
  }
}

// 16 per-row scales (or biases) of group g for rows r0.. r0+n (zeros past n).
__m512 load_group(const void* p, Dtype t, int64_t r0, int64_t n, int64_t groups, int64_t g) {
  alignas(64) float v[16] = {};
  for (int64_t i = 0; i < n; ++i) v[i] = load_scale(p, t, (r0 + i) * groups + g);
  return _mm512_load_ps(v);
}

// The fields of one word of 16 rows (one row per lane) as floats, k after k, into o.
template <int Bits>
inline void expand_word(__m512i v, __m512 s, __m512 b, float* o) {
  constexpr int per_word = 32 / Bits;
  const __m512i field = _mm512_set1_epi32((1 << Bits) - 1);
#pragma GCC unroll 16
  for (int j = 0; j < per_word; ++j) {
    // The zero-masked forms with every lane set: GCC 12 warns about the plain ones'
    // undefined pass-through operand once they are unrolled.
    const __m512i q = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, v, j * Bits), field);
    _mm512_store_ps(o + j * kNr, _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, q), s, b));
  }
}

// 16 rows of 16 words in, 16 words of 16 rows out: col[c] lane r = row[r] word c. (The
// zero-masked unpacks for the same reason as above.)
inline void transpose16(__m512i row[16], __m512i col[16]) {
  __m512i t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_maskz_unpacklo_epi32(0xFFFF, row[2 * i], row[2 * i + 1]);
    t[2 * i + 1] = _mm512_maskz_unpackhi_epi32(0xFFFF, row[2 * i], row[2 * i + 1]);
  }
  // u[4i + j], 128-bit lane L: word 4L + j of rows 4i .. 4i + 3.
  __m512i u[16];
  for (int i = 0; i < 4; ++i) {
    u[4 * i] = _mm512_maskz_unpacklo_epi64(0xFF, t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm512_maskz_unpackhi_epi64(0xFF, t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm512_maskz_unpacklo_epi64(0xFF, t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm512_maskz_unpackhi_epi64(0xFF, t[4 * i + 1], t[4 * i + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i e0 = _mm512_maskz_shuffle_i32x4(0xFFFF, u[j], u[4 + j], 0x88);
    const __m512i e1 = _mm512_maskz_shuffle_i32x4(0xFFFF, u[j], u[4 + j], 0xDD);
    const __m512i f0 = _mm512_maskz_shuffle_i32x4(0xFFFF, u[8 + j], u[12 + j], 0x88);
    const __m512i f1 = _mm512_maskz_shuffle_i32x4(0xFFFF, u[8 + j], u[12 + j], 0xDD);
    col[j] = _mm512_maskz_shuffle_i32x4(0xFFFF, e0, f0, 0x88);
    col[8 + j] = _mm512_maskz_shuffle_i32x4(0xFFFF, e0, f0, 0xDD);
    col[4 + j] = _mm512_maskz_shuffle_i32x4(0xFFFF, e1, f1, 0x88);
    col[12 + j] = _mm512_maskz_shuffle_i32x4(0xFFFF, e1, f1, 0xDD);
  }
}

// Weights as out = x @ W^T wants them: packed rows [r0, r0 + kNr) of W, K range
// [k0, k0 + kc), into dst[k][kNr]. Each lane of a vector is one row of W, so one output
// column: 16 words of 16 rows are loaded and transposed in registers (a gather per word
// where fewer than 16 words are left).
template <int Bits>
void dequant_panel_t(const QmmArgs& a, int64_t r0, int64_t k0, int64_t kc, float* dst) {
  constexpr int per_word = 32 / Bits;
  const int64_t wpr = a.w.K / per_word;
  const int64_t groups = a.w.K / a.w.group_size;
  const int64_t words_per_group = a.w.group_size / per_word;
  const __m512i index = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(int(wpr)));
  const int64_t w_begin = k0 / per_word, w_end = (k0 + kc) / per_word;
  for (int h = 0; h < 2; ++h) {
    const int64_t rb = r0 + h * 16;
    const int64_t n = std::clamp<int64_t>(a.N - rb, 0, 16);
    float* out = dst + h * 16;
    if (n == 0) {
      for (int64_t k = 0; k < kc; ++k) _mm512_store_ps(out + k * kNr, _mm512_setzero_ps());
      continue;
    }
    const uint32_t* base = a.w.w + rb * wpr;
    int64_t group = -1;
    __m512 s = _mm512_setzero_ps(), b = s;
    auto scales_for = [&](int64_t wi) {
      if (wi / words_per_group == group) return;
      group = wi / words_per_group;
      s = load_group(a.w.scales, a.w.scale_type, rb, n, groups, group);
      b = load_group(a.w.biases, a.w.scale_type, rb, n, groups, group);
    };
    int64_t wi = w_begin;
    for (; wi + 16 <= w_end; wi += 16) {
      __m512i rows[16], cols[16];
      for (int r = 0; r < 16; ++r)
        rows[r] = r < n ? _mm512_loadu_si512(base + r * wpr + wi) : _mm512_setzero_si512();
      transpose16(rows, cols);
      for (int c = 0; c < 16; ++c) {
        scales_for(wi + c);
        expand_word<Bits>(cols[c], s, b, out + ((wi + c) * per_word - k0) * kNr);
      }
    }
    for (; wi < w_end; ++wi) {
      scales_for(wi);
      const __m512i v = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes(n), index, base + wi, 4);
      expand_word<Bits>(v, s, b, out + (wi * per_word - k0) * kNr);
    }
  }
}

// Weights as out = x @ W wants them: rows [k0, k0 + kc) of W (input features), packed
// columns [c0, c0 + kNr), into dst[k][kNr]. Correct rather than fast: the models use
// the transposed form.
void dequant_panel_n(const QmmArgs& a, int64_t c0, int64_t k0, int64_t kc, float* dst) {
  const int bits = a.w.bits, per_word = 32 / bits;
  const uint32_t field = (1u << bits) - 1;
  const int64_t wpr = a.N / per_word;
  const int64_t groups = a.N / a.w.group_size;
  const int cols = int(std::clamp<int64_t>(a.N - c0, 0, kNr));
  for (int64_t k = 0; k < kc; ++k) {
    const int64_t r = k0 + k;
    float* o = dst + k * kNr;
    for (int j = 0; j < cols; ++j) {
      const int64_t c = c0 + j;
      const uint32_t q = (a.w.w[r * wpr + c / per_word] >> ((c % per_word) * bits)) & field;
      const int64_t gi = r * groups + c / a.w.group_size;
      o[j] =
          load_scale(a.w.scales, a.w.scale_type, gi) * float(q) + load_scale(a.w.biases, a.w.scale_type, gi);
    }
    for (int j = cols; j < kNr; ++j) o[j] = 0.0f;
  }
}

void dequant_panel(const QmmArgs& a, int64_t c0, int64_t k0, int64_t kc, float* dst) {
  if (!a.transpose) return dequant_panel_n(a, c0, k0, kc, dst);
  switch (a.w.bits) {
    case 2: return dequant_panel_t<2>(a, c0, k0, kc, dst);
    case 4: return dequant_panel_t<4>(a, c0, k0, kc, dst);
    default: return dequant_panel_t<8>(a, c0, k0, kc, dst);
  }
}

// The integer product (out = x @ W^T with x rounded to int8 per group; see qmm.h).
//
// vpdpbusd multiplies 4 unsigned bytes by 4 signed ones and adds the 4 products to a
// 32-bit lane. Lanes are output columns: a weight panel holds, for each quad of k, one
// dword of 4 weight bytes per column, and the 4 matching int8 values of x are broadcast.
// Within a group the order of k does not change an integer sum, so quads take the bytes
// the masks give without shuffling (for 4 bits: k = 0, 2, 4, 6 of a word, then 1, 3, 5,
// 7), and x is laid out in that same order.

// Scales (or biases) of groups [g0, g0 + count) of rows [r0, r0 + n) (n <= 16) as floats
// into dst[g - g0][kNr], lane i for row r0 + i, zeros past n. A row's groups are loaded and
// widened as one vector, 16 at a time: converting one value at a time cost more than
// the weights' own unpacking.
void load_groups(const void* p, Dtype t, int64_t r0, int64_t n, int64_t groups, int64_t g0, int64_t count,
                 float* dst) {
  for (int64_t c = 0; c < count; c += 16) {
    const int64_t len = std::min<int64_t>(16, count - c);
    const __mmask16 m = lanes(len);
    __m512i v[16], col[16];
    for (int64_t i = 0; i < 16; ++i) {
      __m512 f = _mm512_setzero_ps();
      if (i < n) {
        const int64_t at = (r0 + i) * groups + g0 + c;
        if (t == float32) {
          f = _mm512_maskz_loadu_ps(m, static_cast<const float*>(p) + at);
        } else {
          const __m256i h = _mm256_maskz_loadu_epi16(m, static_cast<const uint16_t*>(p) + at);
          f = t == float16 ? _mm512_maskz_cvtph_ps(0xFFFF, h)
                           : _mm512_castsi512_ps(
                                 _mm512_maskz_slli_epi32(0xFFFF, _mm512_maskz_cvtepu16_epi32(0xFFFF, h), 16));
        }
      }
      v[i] = _mm512_castps_si512(f);
    }
    transpose16(v, col);
    for (int64_t g = 0; g < len; ++g) _mm512_store_si512(dst + (c + g) * kNr, col[g]);
  }
}

// Fetches the scales and biases of groups [g0, g0 + count) of rows [r0, r0 + n).
void prefetch_groups(const QmmArgs& a, int64_t r0, int64_t n, int64_t g0, int64_t count) {
  const int64_t size = int64_t(a.w.scale_type.size()), groups = a.w.K / a.w.group_size;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t at = ((r0 + i) * groups + g0) * size;
    for (int64_t l = 0; l < count * size; l += 64) {
      _mm_prefetch(static_cast<const char*>(a.w.scales) + at + l, _MM_HINT_T0);
      _mm_prefetch(static_cast<const char*>(a.w.biases) + at + l, _MM_HINT_T0);
    }
  }
}

// Packed rows [r0, r0 + kNr) of W, K range [k0, k0 + kc), as quads: dst[kc/4][kNr]
// dwords, with the groups' scales and biases as floats in s and b ([kc/gs][kNr]). Zeros
// past N.
template <int Bits>
void pack_panel_int8(const QmmArgs& a, int64_t r0, int64_t k0, int64_t kc, uint32_t* dst, float* s, float* b,
                     const PanelAt& next) {
  constexpr int per_word = 32 / Bits, quads_per_word = 8 / Bits;
  const __m512i field = _mm512_set1_epi32(Bits == 8 ? -1 : Bits == 4 ? 0x0F0F0F0F : 0x03030303);
  const int64_t wpr = a.w.K / per_word, gs = a.w.group_size, groups = a.w.K / gs;
  const __m512i index = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(int(wpr)));
  const int64_t w_begin = k0 / per_word, w_end = (k0 + kc) / per_word, g0 = k0 / gs;
  for (int h = 0; h < 2; ++h) {
    const int64_t rb = r0 + h * 16;
    const int64_t n = std::clamp<int64_t>(a.N - rb, 0, 16);
    uint32_t* out = dst + h * 16;
    load_groups(a.w.scales, a.w.scale_type, rb, n, groups, g0, kc / gs, s + h * 16);
    load_groups(a.w.biases, a.w.scale_type, rb, n, groups, g0, kc / gs, b + h * 16);
    if (n == 0) {
      for (int64_t t = 0; t < kc / 4; ++t) _mm512_store_si512(out + t * kNr, _mm512_setzero_si512());
      continue;
    }
    const uint32_t* base = a.w.w + rb * wpr;
    auto store_word = [&](int64_t wi, __m512i v) {
      uint32_t* o = out + (wi - w_begin) * quads_per_word * kNr;
#pragma GCC unroll 4
      for (int j = 0; j < quads_per_word; ++j)
        _mm512_store_si512(o + j * kNr,
                           _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, v, j * Bits), field));
    };
    // The next panel's rows, fetched line by line beside this one's: the 16 rows are 16
    // streams at once, more than the hardware prefetcher follows, and their first lines
    // would otherwise stall every load of the transposition.
    const int64_t next_n = next.r0 < 0 ? 0 : std::clamp<int64_t>(a.N - next.r0 - h * 16, 0, 16);
    const uint32_t* ahead = a.w.w + (next.r0 + h * 16) * wpr + next.k0 / per_word - w_begin;
    if (next_n > 0) prefetch_groups(a, next.r0 + h * 16, next_n, next.k0 / gs, kc / gs);
    int64_t wi = w_begin;
    for (; wi + 16 <= w_end; wi += 16) {
      __m512i rows[16], cols[16];
      for (int r = 0; r < next_n; ++r)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + r * wpr + wi), _MM_HINT_T0);
      for (int r = 0; r < 16; ++r)
        rows[r] = r < n ? _mm512_loadu_si512(base + r * wpr + wi) : _mm512_setzero_si512();
      transpose16(rows, cols);
      for (int c = 0; c < 16; ++c) store_word(wi + c, cols[c]);
    }
    for (; wi < w_end; ++wi)
      store_word(wi, _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes(n), index, base + wi, 4));
  }
}

// The tile (R >= its rows, columns by mask), the x panel's R first rows computed. Each output is summed in
// the scalar version's order: per group, the integer sum times the scale, times dx, then the bias times the
// sum of x, each a fused step.
template <int R>
void kernel_int8(const Int8Tile& t, __mmask16 mask0, __mmask16 mask1) {
  const int32_t* __restrict A = t.A;
  const uint32_t* __restrict B = t.B;
  const float* __restrict S = t.S, * __restrict Bi = t.Bi, * __restrict DX = t.DX, * __restrict XS = t.XS;
  float* C = t.C;
  const int64_t ldc = t.ldc, groups = t.groups;
  const int quads = t.quads, rows = t.rows;
  const bool accumulate = t.accumulate;
  __m512 f0[R], f1[R];
#pragma GCC unroll 16
  for (int i = 0; i < R; ++i) {
    if (accumulate && i < rows) {
      f0[i] = _mm512_maskz_loadu_ps(mask0, C + i * ldc);
      f1[i] = _mm512_maskz_loadu_ps(mask1, C + i * ldc + 16);
    } else {
      f0[i] = f1[i] = _mm512_setzero_ps();
    }
  }
  for (int64_t g = 0; g < groups; ++g) {
    __m512i i0[R], i1[R];
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) i0[i] = i1[i] = _mm512_setzero_si512();
    for (int t = 0; t < quads; ++t) {
      const __m512i b0 = _mm512_load_si512(B), b1 = _mm512_load_si512(B + 16);
#pragma GCC unroll 16
      for (int i = 0; i < R; ++i) {
        const __m512i ai = _mm512_set1_epi32(A[i]);
        i0[i] = _mm512_dpbusd_epi32(i0[i], b0, ai);
        i1[i] = _mm512_dpbusd_epi32(i1[i], b1, ai);
      }
      A += kIr;
      B += kNr;
    }
    const __m512 s0 = _mm512_load_ps(S + g * kNr), s1 = _mm512_load_ps(S + g * kNr + 16);
    const __m512 c0 = _mm512_load_ps(Bi + g * kNr), c1 = _mm512_load_ps(Bi + g * kNr + 16);
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      const __m512 d = _mm512_set1_ps(DX[g * kIr + i]), x = _mm512_set1_ps(XS[g * kIr + i]);
      f0[i] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, i0[i]), s0), d, f0[i]);
      f1[i] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, i1[i]), s1), d, f1[i]);
      f0[i] = _mm512_fmadd_ps(c0, x, f0[i]);
      f1[i] = _mm512_fmadd_ps(c1, x, f1[i]);
    }
  }
#pragma GCC unroll 16
  for (int i = 0; i < R; ++i) {
    if (i >= rows) break;
    _mm512_mask_storeu_ps(C + i * ldc, mask0, f0[i]);
    _mm512_mask_storeu_ps(C + i * ldc + 16, mask1, f1[i]);
  }
}

template <int Bits>
void int8_product(const QmmArgs& a, ThreadPool* pool) {
  run_int8_product<kNr, kNc, kMc>(a, pool, pack_panel_int8<Bits>, [](const Int8Tile& t) {
    const __mmask16 m0 = lanes(t.cols), m1 = lanes(t.cols - 16);
    if (t.rows > 4)
      kernel_int8<kIr>(t, m0, m1);
    else if (t.rows > 2)
      kernel_int8<4>(t, m0, m1);
    else
      kernel_int8<2>(t, m0, m1);
  });
}

}  // namespace

void qmm_tiled_avx512(const QmmArgs& a, ThreadPool* pool) {
  const int64_t M = a.M, N = a.N, K = a.K;
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    std::fill(a.out, a.out + M * N, 0.0f);
    return;
  }
  const int threads = pool ? pool->size() : 1;
  auto run = [&](int64_t n, const std::function<void(int64_t, int64_t, int)>& f) { run_tasks(pool, n, f); };

  // x once, shared: panel p holds rows [p*kMr, p*kMr + kMr) as [K][kMr].
  const int64_t panels = (M + kMr - 1) / kMr;
  thread_local Scratch packed_x;
  float* xp = packed_x.get(size_t(panels * kMr * K));
  run(panels, [&](int64_t p0, int64_t p1, int) {
    for (int64_t p = p0; p < p1; ++p) pack_rows(a.x, M, K, p * kMr, xp + p * kMr * K);
  });

  const TaskSplit split = split_tasks(N, panels, threads, kNc, kNr);
  const int64_t nc = split.nc, col_blocks = split.col_blocks, panels_per_band = split.panels_per_band,
                tasks = split.tasks;
  std::atomic<int64_t> next_task{0};

  run(std::min<int64_t>(threads, tasks), [&](int64_t, int64_t, int) {
    thread_local Scratch weights;
    float* wp = weights.get(size_t(nc * kKc));
    for (int64_t t = next_task.fetch_add(1); t < tasks; t = next_task.fetch_add(1)) {
      const int64_t n0 = (t % col_blocks) * nc, band = t / col_blocks;
      const int64_t cols = std::min(nc, N - n0);
      const int64_t p_begin = band * panels_per_band, p_end = std::min(panels, p_begin + panels_per_band);
      for (int64_t k0 = 0; k0 < K; k0 += kKc) {
        const int64_t kc = std::min(kKc, K - k0);
        for (int64_t j = 0; j < cols; j += kNr) dequant_panel(a, n0 + j, k0, kc, wp + j * kc);
        for (int64_t pm = p_begin; pm < p_end; pm += kMc / kMr) {
          const int64_t pm_end = std::min(p_end, pm + kMc / kMr);
          for (int64_t j = 0; j < cols; j += kNr) {
            const __mmask16 m0 = lanes(cols - j), m1 = lanes(cols - j - 16);
            for (int64_t p = pm; p < pm_end; ++p) {
              const int rows = int(std::min<int64_t>(kMr, M - p * kMr));
              const float* ap = xp + p * kMr * K + k0 * kMr;
              float* cp = a.out + p * kMr * N + n0 + j;
              if (rows > 8)
                kernel<kMr>(kc, ap, wp + j * kc, cp, N, rows, m0, m1, k0 > 0);
              else if (rows > 4)
                kernel<8>(kc, ap, wp + j * kc, cp, N, rows, m0, m1, k0 > 0);
              else
                kernel<4>(kc, ap, wp + j * kc, cp, N, rows, m0, m1, k0 > 0);
            }
          }
        }
      }
    }
  });
  packed_x.trim(size_t(32) << 20);
}

void qmm_int8_avx512(const QmmArgs& a, ThreadPool* pool) {
  switch (a.w.bits) {
    case 2: return int8_product<2>(a, pool);
    case 4: return int8_product<4>(a, pool);
    default: return int8_product<8>(a, pool);
  }
}

}  // namespace tensor::detail
