// AVX-512 quantized matrix-vector product: 3, 4 and 6 bits with VNNI 16-bit dot products, 8
// bits in float; 2 bits go to the AVX2 version, and so do 3 and 6 bits where the target lacks
// VBMI's byte permutes. Compiled only when the target has AVX-512 F/BW/VL/DQ and VNNI;
// qmv_scalar.cpp holds the reference it is tested against.
//
// Seen as 16-bit lanes, one 64-byte load of packed 4-bit weights is 128 values: lane i holds
// values 4i..4i+3, lowest nibble first. Shifting by 4s and masking gives value 4i+s in
// lane i, which is why the shared activations hold each 128-value block as 4 runs of 32
// (run s: values 4i+s). 3- and 6-bit blocks (48 and 96 bytes) are unpacked into that same
// order by byte permutes. vpdpwssd then sums pairs of lanes, so 32-bit lane j of the dot
// holds values 8j..8j+7 of the block: its group is (8j) / group_size.

// GCC 12's AVX-512 headers trip the uninitialised warnings on their own undefined-vector
// placeholders (GCC bug 105593); nothing in this file reads an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)  // GCC only: clang knows no -Wmaybe-uninitialized
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <vector>

#include "qmv.h"

namespace tensor::detail {

namespace {

// n (<= 16) scales or biases from index i, as floats; lanes past n are zero.
template <Dtype::Val ST>
inline __m512 load_scales(const void* p, int64_t i, __mmask16 m) {
  if constexpr (ST == Dtype::Val::float32) {
    return _mm512_maskz_loadu_ps(m, static_cast<const float*>(p) + i);
  } else {
    const __m256i h = _mm256_maskz_loadu_epi16(m, static_cast<const uint16_t*>(p) + i);
    if constexpr (ST == Dtype::Val::float16)
      return _mm512_cvtph_ps(h);
    else
      return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

// A vector loaded once into a register. Left alone, GCC folds the load into every use (the
// packed words into each of the four shifts, x into each row's dot products), and those
// repeated 64-byte loads measured 1.5x slower than loading once.
template <class V>
inline V in_register(V v) {
  asm("" : "+v"(v));
  return v;
}

inline __m512i load(const int16_t* p) { return in_register(_mm512_loadu_si512(p)); }

// Fetches the scales and biases of packed row r: with the weights they make three streams
// per stripe, more than the hardware prefetcher follows on its own.
template <Dtype::Val ST>
inline void prefetch_scales(const QmvArgs& a, int64_t r, int64_t groups) {
  constexpr int64_t size = ST == Dtype::Val::float32 ? 4 : 2;
  const char* s = static_cast<const char*>(a.scales) + r * groups * size;
  const char* b = static_cast<const char*>(a.biases) + r * groups * size;
  for (int64_t l = 0; l < groups * size; l += 64) {
    _mm_prefetch(s + l, _MM_HINT_T0);
    _mm_prefetch(b + l, _MM_HINT_T0);
  }
}

// Row r's scale-times-step per group into sd, and its bias term sum_g bias_g * xsum_g.
template <Dtype::Val ST>
inline float prepare_row(const QmvArgs& a, const QmvActivations& act, int64_t r, int64_t groups, float* sd) {
  const int64_t sg = r * groups;
  __m512 bacc = _mm512_setzero_ps();
  for (int64_t g = 0; g < groups; g += 16) {
    const __mmask16 m = groups - g >= 16 ? __mmask16(0xffff) : __mmask16((1u << (groups - g)) - 1);
    const __m512 s = load_scales<ST>(a.scales, sg + g, m);
    const __m512 b = load_scales<ST>(a.biases, sg + g, m);
    _mm512_storeu_ps(sd + g, _mm512_mul_ps(s, _mm512_maskz_loadu_ps(m, act.dx.data() + g)));
    bacc = _mm512_fmadd_ps(b, _mm512_maskz_loadu_ps(m, act.xsum.data() + g), bacc);
  }
  return _mm512_reduce_add_ps(bacc);
}

// A 128-value block of packed values as four vectors of 16-bit lanes, lane i of v[s]
// holding value 4i+s (the activations' layout); kWords packed words per block.
template <int Bits>
struct Unpack;

template <>
struct Unpack<4> {
  static constexpr int kWords = 16;
  const __m512i low4 = _mm512_set1_epi16(0x000f);
  void operator()(const uint32_t* p, __m512i (&v)[4]) const {
    const __m512i wv = in_register(_mm512_loadu_si512(p));
    v[0] = _mm512_and_si512(wv, low4);
    v[1] = _mm512_and_si512(_mm512_srli_epi16(wv, 4), low4);
    v[2] = _mm512_and_si512(_mm512_srli_epi16(wv, 8), low4);
    v[3] = _mm512_srli_epi16(wv, 12);
  }
};

#ifdef __AVX512VBMI__
// 3 and 6 bits: value k sits at bit k * Bits of the block's bytes. Each 16-bit lane takes
// the two bytes from the one holding its value's first bit, shifts that bit down and masks.
template <int Bits>
struct UnpackStream {
  struct Tables {
    alignas(64) std::array<std::array<uint8_t, 64>, 4> bytes{};
    alignas(64) std::array<std::array<uint16_t, 32>, 4> shifts{};
  };
  static constexpr Tables tables() {
    Tables t;
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < 32; ++i) {
        const int bit = (4 * i + s) * Bits;
        t.bytes[s][2 * i] = uint8_t(bit / 8);
        t.bytes[s][2 * i + 1] = uint8_t(bit / 8 + 1);
        t.shifts[s][i] = uint16_t(bit % 8);
      }
    return t;
  }
  static constexpr Tables kTables = tables();
  static constexpr int kWords = 4 * Bits;
  __m512i index[4], shift[4];
  const __m512i mask = _mm512_set1_epi16((1 << Bits) - 1);
  UnpackStream() {
    for (int s = 0; s < 4; ++s) {
      index[s] = _mm512_load_si512(kTables.bytes[s].data());
      shift[s] = _mm512_load_si512(kTables.shifts[s].data());
    }
  }
  void operator()(const uint32_t* p, __m512i (&v)[4]) const {
    if constexpr (Bits == 3) {  // 48 bytes: the load stops at the block's end
      const __m512i wv = in_register(_mm512_maskz_loadu_epi32(0x0fff, p));
#pragma GCC unroll 4
      for (int s = 0; s < 4; ++s)
        v[s] = _mm512_and_si512(_mm512_srlv_epi16(_mm512_permutexvar_epi8(index[s], wv), shift[s]), mask);
    } else {  // 96 bytes: indices 64 and up pick from the second register
      const __m512i lo = in_register(_mm512_loadu_si512(p));
      const __m512i hi =
          in_register(_mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16))));
#pragma GCC unroll 4
      for (int s = 0; s < 4; ++s)
        v[s] =
            _mm512_and_si512(_mm512_srlv_epi16(_mm512_permutex2var_epi8(lo, index[s], hi), shift[s]), mask);
    }
  }
};
template <>
struct Unpack<3> : UnpackStream<3> {};
template <>
struct Unpack<6> : UnpackStream<6> {};
#endif

// The packed values past the last full 128-value block: for 4 bits a 64-value block (laid
// out as 4 runs of 16) and then one group of 32, whichever K leaves; for 3 and 6 bits,
// whole groups in natural order.
template <int Bits, int GS>
inline float tail(const uint32_t* w, const QmvActivations& act, int64_t K, const float* sd) {
  int64_t k = K / 128 * 128;
  float acc = 0;
  if constexpr (GS < 128) {
    if (Bits == 4 && k + 64 <= K) {
      const __m256i low4 = _mm256_set1_epi16(0x000f);
      const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k / 8));
      const int16_t* xb = act.xe.data() + k;
      auto xv = [&](int s) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + 16 * s)); };
      const __m256i p = _mm256_dpwssd_epi32(_mm256_madd_epi16(_mm256_and_si256(wv, low4), xv(0)),
                                            _mm256_and_si256(_mm256_srli_epi16(wv, 4), low4), xv(1));
      const __m256i q =
          _mm256_dpwssd_epi32(_mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(wv, 8), low4), xv(2)),
                              _mm256_srli_epi16(wv, 12), xv(3));
      const __m256i gi = _mm256_srli_epi32(_mm256_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56), GS == 32 ? 5 : 6);
      const __m256 sv = _mm256_permutevar8x32_ps(_mm256_loadu_ps(sd + k / GS), gi);
      const __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(p, q)), sv);
      acc += _mm512_reduce_add_ps(_mm512_zextps256_ps512(t));
      k += 64;
    }
    const int16_t* xq = act.xq.data();
    for (; k < K; k += GS) {
      int32_t dot = 0;
      for (int64_t i = k; i < k + GS; ++i) dot += int32_t(packed_value(w, i, Bits)) * xq[i];
      acc += sd[k / GS] * float(dot);
    }
  }
  return acc;
}

// Rows row[0..R) at once, sharing each load of the activations; rows below row1 may be
// fetched ahead. The per-row loops are unrolled so the row arrays stay in registers (at -O2
// they are not, and the sums go through memory).
template <int Bits, Dtype::Val ST, int GS, int R>
inline void rows_qn(const QmvArgs& a, const QmvActivations& act, const int64_t (&row)[R], int64_t row1,
                    float* sd_all) {
  using U = Unpack<Bits>;
  const U unpack;
  const int64_t K = a.K, groups = K / GS, blocks = K / 128, words = K * Bits / 32;
  const int64_t stride = groups + 16;
  const __m512i gidx = _mm512_srli_epi32(
      _mm512_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120), GS == 32   ? 5
                                                                                          : GS == 64 ? 6
                                                                                                     : 7);
  float bias[R];
  const uint32_t* w[R];
  float* sd[R];
  __m512 acc[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    sd[i] = sd_all + i * stride;
    bias[i] = prepare_row<ST>(a, act, row[i], groups, sd[i]);
    w[i] = a.w + row[i] * words;
    acc[i] = _mm512_setzero_ps();
  }
  const int16_t* xe = act.xe.data();
  // Each row is the head of a sequential stream (or, taken two at a time, a pair of rows
  // is); the row two ahead of each is fetched while these compute. For single rows, one
  // ahead measured 4% slower with every core reading, three or four no better; for pairs,
  // two ahead is the next pair.
  constexpr int64_t pd = 2;
  int64_t last = row[0];
  for (int i = 1; i < R; ++i) last = std::max(last, row[i]);
  const bool prefetch = last + pd < row1;
  if (prefetch) {
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) prefetch_scales<ST>(a, row[i] + pd, groups);
  }
  for (int64_t b = 0; b < blocks; ++b) {
    const int16_t* xb = xe + b * 128;
    if (prefetch)
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i)
        for (int l = 0; l < U::kWords * 4; l += 64)
          _mm_prefetch(reinterpret_cast<const char*>(w[i] + pd * words + b * U::kWords) + l, _MM_HINT_T0);
    const __m512i x0 = load(xb), x1 = load(xb + 32), x2 = load(xb + 64), x3 = load(xb + 96);
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      __m512i v[4];
      unpack(w[i] + b * U::kWords, v);
      // Two short chains rather than one of four: 32-bit lane j sums values 8j..8j+7.
      const __m512i p = _mm512_dpwssd_epi32(_mm512_madd_epi16(v[0], x0), v[1], x1);
      const __m512i q = _mm512_dpwssd_epi32(_mm512_madd_epi16(v[2], x2), v[3], x3);
      __m512 sv;
      if constexpr (GS == 128)
        sv = _mm512_set1_ps(sd[i][b]);
      else
        sv = _mm512_permutexvar_ps(gidx, _mm512_loadu_ps(sd[i] + b * (128 / GS)));
      acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(p, q)), sv, acc[i]);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
    a.y[row[i]] = _mm512_reduce_add_ps(acc[i]) + bias[i] + tail<Bits, GS>(w[i], act, K, sd[i]);
}

// Rows r, r + step, ... (R of them) at once.
template <int Bits, Dtype::Val ST, int GS, int R>
inline void rows_qn(const QmvArgs& a, const QmvActivations& act, int64_t r, int64_t step, int64_t row1,
                    float* sd_all) {
  int64_t row[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) row[i] = r + i * step;
  rows_qn<Bits, ST, GS, R>(a, act, row, row1, sd_all);
}

// The activations and the per-row scale buffer of one call with int16 activations.
template <int GS>
struct Q4Setup {
  const QmvActivations* act;
  float* sd;
  explicit Q4Setup(const QmvArgs& a) {
    thread_local QmvActivations own;
    if (!a.act) prepare_activations_avx512(a.x, a.K, GS, own);
    act = a.act ? a.act : &own;
    // Scale times activation step per group and row; 16 floats of slack for vector loads.
    thread_local std::vector<float> sd_buf;
    const size_t need = size_t(a.K / GS + 16) * 4;
    if (sd_buf.size() < need) sd_buf.resize(need);
    sd = sd_buf.data();
  }
};

template <int Bits, Dtype::Val ST, int GS>
void qmv_qn_kernel(const QmvArgs& a, int64_t row0, int64_t row1) {
  const Q4Setup<GS> q4(a);
  const QmvActivations& act = *q4.act;
  constexpr int R = 4;
  // The range is cut into stripes walked side by side: long sequential streams keep the
  // hardware prefetcher busy, where neighbouring rows (short streams in one page)
  // measured half the single-row rate from memory.
  if (a.stripes == 2) {
    const int64_t q = (row1 - row0) / 2;
    for (int64_t j = 0; j < q; ++j) rows_qn<Bits, ST, GS, 2>(a, act, row0 + j, q, row1, q4.sd);
    for (int64_t r = row0 + q * 2; r < row1; ++r) rows_qn<Bits, ST, GS, 1>(a, act, r, 1, row1, q4.sd);
    return;
  }
  const int64_t q = (row1 - row0) / R;
  for (int64_t j = 0; j < q; ++j) rows_qn<Bits, ST, GS, R>(a, act, row0 + j, q, row1, q4.sd);
  for (int64_t r = row0 + q * R; r < row1; ++r) rows_qn<Bits, ST, GS, 1>(a, act, r, 1, row1, q4.sd);
}

template <int Bits, Dtype::Val ST, int GS>
void qmv_qn_pair(const QmvArgs& a, int64_t r0, int64_t s0, int64_t len, int64_t limit) {
  const Q4Setup<GS> q4(a);
  int64_t j = 0;
  if (a.stripes == 4)  // two neighbouring rows of each range at a time
    for (; j + 2 <= len; j += 2)
      rows_qn<Bits, ST, GS, 4>(a, *q4.act, {r0 + j, r0 + j + 1, s0 + j, s0 + j + 1}, limit, q4.sd);
  for (; j < len; ++j) rows_qn<Bits, ST, GS, 2>(a, *q4.act, r0 + j, s0 - r0, limit, q4.sd);
}

// 8 bits: the packed bytes are the values in their natural order (lowest byte first), so
// x is used as it is, in float: per group, dot(x, q) in float, times the scale, plus the
// bias times the group's sum of x (the formula of the scalar version).
template <Dtype::Val ST, int GS, int R>
inline void rows_q8(const QmvArgs& a, const float* xsum, int64_t r, int64_t step, int64_t row1,
                    float* s_all) {
  const int64_t K = a.K, groups = K / GS, words = K / 4;
  const int64_t stride = groups + 16;
  const uint8_t* w[R];
  float* sc[R];
  float bias[R];
  __m512 acc[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    w[i] = reinterpret_cast<const uint8_t*>(a.w + (r + i * step) * words);
    sc[i] = s_all + i * stride;
    const int64_t sg = (r + i * step) * groups;
    __m512 bacc = _mm512_setzero_ps();
    for (int64_t g = 0; g < groups; g += 16) {
      const __mmask16 m = groups - g >= 16 ? __mmask16(0xffff) : __mmask16((1u << (groups - g)) - 1);
      _mm512_storeu_ps(sc[i] + g, load_scales<ST>(a.scales, sg + g, m));
      bacc = _mm512_fmadd_ps(load_scales<ST>(a.biases, sg + g, m), _mm512_maskz_loadu_ps(m, xsum + g), bacc);
    }
    bias[i] = _mm512_reduce_add_ps(bacc);
    acc[i] = _mm512_setzero_ps();
  }
  // As for 4 bits: R stripes, the next row of each fetched while these compute.
  const bool prefetch = r + (R - 1) * step + 1 < row1;
  const uint8_t* ahead = prefetch ? reinterpret_cast<const uint8_t*>(a.w + (r + 1) * words) : nullptr;
  if (prefetch) {
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) prefetch_scales<ST>(a, r + i * step + 1, groups);
  }
  for (int64_t g = 0; g < groups; ++g) {
    const int64_t k0 = g * GS;
    if (prefetch && k0 % 64 == 0)
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i)
        for (int l = 0; l < (GS > 64 ? GS : 64); l += 64)
          _mm_prefetch(reinterpret_cast<const char*>(ahead + i * step * K + k0 + l), _MM_HINT_T0);
    __m512 d0[R], d1[R];
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) d0[i] = d1[i] = _mm512_setzero_ps();
    for (int k = 0; k < GS; k += 32) {
      const __m512 x0 = in_register(_mm512_loadu_ps(a.x + k0 + k));
      const __m512 x1 = in_register(_mm512_loadu_ps(a.x + k0 + k + 16));
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) {
        const __m512i q0 =
            _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i] + k0 + k)));
        const __m512i q1 =
            _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i] + k0 + k + 16)));
        d0[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(q0), x0, d0[i]);
        d1[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(q1), x1, d1[i]);
      }
    }
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i)
      acc[i] = _mm512_fmadd_ps(_mm512_add_ps(d0[i], d1[i]), _mm512_set1_ps(sc[i][g]), acc[i]);
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) a.y[r + i * step] = _mm512_reduce_add_ps(acc[i]) + bias[i];
}

// The per-group sums of x (the caller's, when it prepared x once for the whole loop) and
// the per-row scale buffer of one 8-bit call (R rows at once).
template <int GS, int R>
struct Q8Setup {
  const float* xsum;
  float* s;
  explicit Q8Setup(const QmvArgs& a) {
    const int64_t groups = a.K / GS;
    thread_local std::vector<float> xsum_buf, s_buf;
    if (s_buf.size() < size_t(groups + 16) * R) s_buf.resize(size_t(groups + 16) * R);
    s = s_buf.data();
    if (a.act) {
      xsum = a.act->xsum.data();
      return;
    }
    if (xsum_buf.size() < size_t(groups) + 16) xsum_buf.resize(size_t(groups) + 16);
    group_sums_avx512(a.x, a.K, GS, xsum_buf.data());
    xsum = xsum_buf.data();
  }
};

template <Dtype::Val ST, int GS>
void qmv_q8_kernel(const QmvArgs& a, int64_t row0, int64_t row1) {
  constexpr int R = 4;
  const Q8Setup<GS, R> q8(a);
  const int64_t q = (row1 - row0) / R;
  for (int64_t j = 0; j < q; ++j) rows_q8<ST, GS, R>(a, q8.xsum, row0 + j, q, row1, q8.s);
  for (int64_t r = row0 + q * R; r < row1; ++r) rows_q8<ST, GS, 1>(a, q8.xsum, r, 1, row1, q8.s);
}

// Two ranges as two streams, a row of each at a time (the shares' steps are too short to
// cut each range into stripes of its own: measured half the 4-bit rate from memory).
template <Dtype::Val ST, int GS>
void qmv_q8_pair(const QmvArgs& a, int64_t r0, int64_t s0, int64_t len, int64_t limit) {
  const Q8Setup<GS, 2> q8(a);
  for (int64_t j = 0; j < len; ++j) rows_q8<ST, GS, 2>(a, q8.xsum, r0 + j, s0 - r0, limit, q8.s);
}

template <int Bits, Dtype::Val ST>
void qmv_width(const QmvArgs& a, int64_t row0, int64_t row1) {
  if constexpr (Bits != 8) {
    switch (a.group_size) {
      case 32: return qmv_qn_kernel<Bits, ST, 32>(a, row0, row1);
      case 64: return qmv_qn_kernel<Bits, ST, 64>(a, row0, row1);
      default: return qmv_qn_kernel<Bits, ST, 128>(a, row0, row1);
    }
  } else {
    switch (a.group_size) {
      case 32: return qmv_q8_kernel<ST, 32>(a, row0, row1);
      case 64: return qmv_q8_kernel<ST, 64>(a, row0, row1);
      default: return qmv_q8_kernel<ST, 128>(a, row0, row1);
    }
  }
}

template <int Bits, Dtype::Val ST>
void qmv_pair_width(const QmvArgs& a, int64_t r0, int64_t s0, int64_t len, int64_t limit) {
  if constexpr (Bits == 8) {
    switch (a.group_size) {
      case 32: return qmv_q8_pair<ST, 32>(a, r0, s0, len, limit);
      case 64: return qmv_q8_pair<ST, 64>(a, r0, s0, len, limit);
      default: return qmv_q8_pair<ST, 128>(a, r0, s0, len, limit);
    }
  } else {
    switch (a.group_size) {
      case 32: return qmv_qn_pair<Bits, ST, 32>(a, r0, s0, len, limit);
      case 64: return qmv_qn_pair<Bits, ST, 64>(a, r0, s0, len, limit);
      default: return qmv_qn_pair<Bits, ST, 128>(a, r0, s0, len, limit);
    }
  }
}

// 3 and 6 bits need VBMI's byte permutes.
#ifdef __AVX512VBMI__
constexpr bool kStreamWidths = true;
#else
constexpr bool kStreamWidths = false;
#endif
bool has_kernel(const QmvArgs& a) {
  const bool width = a.bits == 4 || a.bits == 8 || (kStreamWidths && (a.bits == 3 || a.bits == 6));
  return width && (a.group_size == 32 || a.group_size == 64 || a.group_size == 128);
}

}  // namespace

void group_sums_avx512(const float* x, int64_t K, int group_size, float* out) {
  for (int64_t g = 0; g < K / group_size; ++g) {
    __m512 t = _mm512_setzero_ps();
    for (int k = 0; k < group_size; k += 16) t = _mm512_add_ps(t, _mm512_loadu_ps(x + g * group_size + k));
    out[g] = _mm512_reduce_add_ps(t);
  }
}

void prepare_activations_avx512(const float* x, int64_t K, int group_size, QmvActivations& out) {
  const int64_t groups = K / group_size;
  out.xq.resize(size_t(K));
  out.xe.resize(size_t(K));
  out.dx.resize(size_t(groups));
  out.xsum.resize(size_t(groups));
  int16_t* q = out.xq.data();
  const __m512 abs_mask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  const __m512 lim = _mm512_set1_ps(32767.0f);
  for (int64_t g = 0; g < groups; ++g) {
    const float* v = x + g * group_size;
    __m512 m = _mm512_setzero_ps(), s = _mm512_setzero_ps();
    for (int i = 0; i < group_size; i += 16) {
      const __m512 t = _mm512_loadu_ps(v + i);
      m = _mm512_max_ps(_mm512_and_ps(t, abs_mask), m);  // a NaN lane keeps m, as std::max does
      s = _mm512_add_ps(s, t);
    }
    const float d = _mm512_reduce_max_ps(m) / 32767.0f;
    const __m512 inv = _mm512_set1_ps(d > 0 ? 1.0f / d : 0.0f);
    for (int i = 0; i < group_size; i += 16) {
      __m512 t = _mm512_roundscale_ps(_mm512_mul_ps(_mm512_loadu_ps(v + i), inv),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      // Non-finite products give 0, the rest are clamped: the same rule as the scalar code.
      const __mmask16 bad = _mm512_fpclass_ps_mask(t, 0x01 | 0x08 | 0x10 | 0x80);
      t = _mm512_maskz_mov_ps(__mmask16(~bad), _mm512_min_ps(_mm512_max_ps(t, -lim), lim));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + g * group_size + i),
                          _mm512_cvtepi32_epi16(_mm512_cvtps_epi32(t)));
    }
    out.dx[size_t(g)] = d;
    out.xsum[size_t(g)] = _mm512_reduce_add_ps(s);
  }
  // The kernels' layout (see QmvActivations): run s of a block holds values 4i+s.
  int16_t* e = out.xe.data();
  alignas(64) static constexpr int16_t kIdx[32] = {0,  4,  8,  12, 16, 20, 24, 28, 32, 36, 40,
                                                   44, 48, 52, 56, 60, 0,  4,  8,  12, 16, 20,
                                                   24, 28, 32, 36, 40, 44, 48, 52, 56, 60};
  const __m512i idx = _mm512_load_si512(kIdx);
  const __m512i one = _mm512_set1_epi16(1);
  int64_t k = 0;
  for (; k + 128 <= K; k += 128) {
    const __m512i q0 = _mm512_loadu_si512(q + k), q1 = _mm512_loadu_si512(q + k + 32);
    const __m512i q2 = _mm512_loadu_si512(q + k + 64), q3 = _mm512_loadu_si512(q + k + 96);
    __m512i is = idx;
    for (int s = 0; s < 4; ++s, is = _mm512_add_epi16(is, one)) {
      const __m512i lo = _mm512_permutex2var_epi16(q0, is, q1);  // values 4i+s, i < 16
      const __m512i hi = _mm512_permutex2var_epi16(q2, is, q3);  // i >= 16
      _mm512_storeu_si512(e + k + 32 * s, _mm512_mask_blend_epi16(0xffff0000u, lo, hi));
    }
  }
  if (k + 64 <= K) {  // 4 runs of 16: runs 0 and 1 in one vector, 2 and 3 in the next
    const __m512i q0 = _mm512_loadu_si512(q + k), q1 = _mm512_loadu_si512(q + k + 32);
    const __m512i i01 = _mm512_mask_add_epi16(idx, 0xffff0000u, idx, one);
    const __m512i i23 = _mm512_add_epi16(i01, _mm512_set1_epi16(2));
    _mm512_storeu_si512(e + k, _mm512_permutex2var_epi16(q0, i01, q1));
    _mm512_storeu_si512(e + k + 32, _mm512_permutex2var_epi16(q0, i23, q1));
    k += 64;
  }
  for (; k < K; ++k) e[k] = q[k];
}

void qmv_pair_avx512(const QmvArgs& a, int64_t r0, int64_t s0, int64_t len, int64_t limit) {
  if (!has_kernel(a)) {
    qmv_rows_avx512(a, r0, r0 + len);
    qmv_rows_avx512(a, s0, s0 + len);
    return;
  }
  with_scale_type(a.scale_type, [&](auto st) {
    constexpr Dtype::Val ST = decltype(st)::value;
    switch (a.bits) {
#ifdef __AVX512VBMI__
      case 3: return qmv_pair_width<3, ST>(a, r0, s0, len, limit);
      case 6: return qmv_pair_width<6, ST>(a, r0, s0, len, limit);
#endif
      case 4: return qmv_pair_width<4, ST>(a, r0, s0, len, limit);
      default: return qmv_pair_width<8, ST>(a, r0, s0, len, limit);
    }
  });
}

void qmv_rows_avx512(const QmvArgs& a, int64_t row0, int64_t row1) {
  if (!has_kernel(a)) return qmv_rows_avx2(a, row0, row1);
  with_scale_type(a.scale_type, [&](auto st) {
    constexpr Dtype::Val ST = decltype(st)::value;
    switch (a.bits) {
#ifdef __AVX512VBMI__
      case 3: return qmv_width<3, ST>(a, row0, row1);
      case 6: return qmv_width<6, ST>(a, row0, row1);
#endif
      case 4: return qmv_width<4, ST>(a, row0, row1);
      default: return qmv_width<8, ST>(a, row0, row1);
    }
  });
}

}  // namespace tensor::detail
