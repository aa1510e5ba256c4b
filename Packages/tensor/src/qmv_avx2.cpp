// AVX2/FMA quantized matrix-vector product. Compiled only when the target has AVX2, FMA
// and F16C; qmv_scalar.cpp holds the reference it is tested against.
//
// Eight packed words are loaded at once; shifting all eight lanes by the same amount
// yields one value from each word, so x is first permuted to match (x' is the transpose
// of each 8 x (32/bits) block). Per group: scale * dot(x, q) + bias * sum(x).

#include <immintrin.h>

#include <utility>
#include <vector>

#include "qmv.h"

namespace tensor::detail {

namespace {

inline float hsum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
  lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
  return _mm_cvtss_f32(lo);
}

template <Dtype::Val ST>
inline float scale_at(const void* p, int64_t i) {
  if constexpr (ST == Dtype::Val::float16)
    return _cvtsh_ss(static_cast<const uint16_t*>(p)[i]);
  else if constexpr (ST == Dtype::Val::bfloat16)
    return bf16_to_float(static_cast<const uint16_t*>(p)[i]);
  else
    return static_cast<const float*>(p)[i];
}

template <int Bits, int... S>
inline __m256 block_dot(__m256i wv, const float* xp, std::integer_sequence<int, S...>) {
  const __m256i mask = _mm256_set1_epi32((1 << Bits) - 1);
  __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
  auto step = [&](auto s, __m256& d) {
    constexpr int sh = decltype(s)::value * Bits;
    const __m256i q = _mm256_and_si256(_mm256_srli_epi32(wv, sh), mask);
    d = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q), _mm256_loadu_ps(xp + decltype(s)::value * 8), d);
  };
  ((S % 2 == 0 ? step(std::integral_constant<int, S>{}, d0) : step(std::integral_constant<int, S>{}, d1)),
   ...);
  return _mm256_add_ps(d0, d1);
}

template <int Bits, Dtype::Val ST>
void qmv_kernel(const QmvArgs& a, int64_t row0, int64_t row1) {
  constexpr int V = 32 / Bits;  // values per word
  constexpr int B = 8 * V;      // values per block of eight words
  const int64_t K = a.K;
  const int gs = a.group_size;
  const int64_t blocks = K / B;
  const int64_t tail0 = blocks * B;
  const int64_t words = K / V;
  const int64_t groups = K / gs;

  // Per call: x permuted per block, and x summed per group.
  thread_local std::vector<float> xp_buf, xs_buf;
  xp_buf.resize(size_t(blocks * B));
  xs_buf.resize(size_t(groups));
  float* xp = xp_buf.data();
  float* xs = xs_buf.data();
  for (int64_t b = 0; b < blocks; ++b)
    for (int s = 0; s < V; ++s)
      for (int j = 0; j < 8; ++j) xp[b * B + s * 8 + j] = a.x[b * B + j * V + s];
  for (int64_t g = 0; g < groups; ++g) {
    float t = 0;
    for (int k = 0; k < gs; ++k) t += a.x[g * gs + k];
    xs[g] = t;
  }

  const uint32_t mask = (1u << Bits) - 1;
  for (int64_t r = row0; r < row1; ++r) {
    const uint32_t* w = a.w + r * words;
    const int64_t sg = r * groups;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (int64_t b = 0; b < blocks; ++b) {
      const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 8));
      const __m256 d = block_dot<Bits>(wv, xp + b * B, std::make_integer_sequence<int, V>{});
      __m256 sv;
      if (gs >= B) {
        sv = _mm256_set1_ps(scale_at<ST>(a.scales, sg + (b * B) / gs));
      } else {  // the block spans several groups: lane j holds values j*V .. j*V+V-1
        alignas(32) float s8[8];
        for (int j = 0; j < 8; ++j) s8[j] = scale_at<ST>(a.scales, sg + (b * B + j * V) / gs);
        sv = _mm256_load_ps(s8);
      }
      if (b & 1)
        acc1 = _mm256_fmadd_ps(d, sv, acc1);
      else
        acc0 = _mm256_fmadd_ps(d, sv, acc0);
    }
    float acc = hsum(_mm256_add_ps(acc0, acc1));
    for (int64_t k = tail0; k < K; ++k) {
      const uint32_t q = (w[k / V] >> ((k % V) * Bits)) & mask;
      acc += a.x[k] * float(q) * scale_at<ST>(a.scales, sg + k / gs);
    }
    for (int64_t g = 0; g < groups; ++g) acc += scale_at<ST>(a.biases, sg + g) * xs[g];
    a.y[r] = acc;
  }
}

// 4 bits with int16 activations. Seen as 16-bit lanes, 32 bytes hold 16 lanes of four
// values each (lane i: values 4i..4i+3, lowest nibble first), so shifting by 4s and
// masking gives value 4i+s in lane i; x is permuted to match and madd sums pairs.
template <Dtype::Val ST>
void qmv_q4_kernel(const QmvArgs& a, int64_t row0, int64_t row1) {
  const int64_t K = a.K;
  const int gs = a.group_size;
  const int64_t groups = K / gs, blocks = K / 64, words = K / 8;
  thread_local QmvActivations own;
  if (!a.act) prepare_activations(a.x, K, gs, own);
  const QmvActivations& act = a.act ? *a.act : own;
  const int16_t* xe = act.xe.data();
  const int16_t* xq = act.xq.data();
  const float* dx = act.dx.data();
  const float* xs = act.xsum.data();
  thread_local std::vector<float> sd_buf;
  sd_buf.resize(size_t(groups) + 8);
  float* sd = sd_buf.data();
  const int64_t blocks128 = K / 128;
  const __m256i low4 = _mm256_set1_epi16(0x000f);

  for (int64_t r = row0; r < row1; ++r) {
    const uint32_t* w = a.w + r * words;
    const int64_t sg = r * groups;
    // Scale times activation step per group, and the bias term, eight groups at a time.
    __m256 bacc = _mm256_setzero_ps();
    int64_t g = 0;
    for (; g + 8 <= groups; g += 8) {
      __m256 s8, b8;
      if constexpr (ST == Dtype::Val::float16) {
        s8 = _mm256_cvtph_ps(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(a.scales) + sg + g)));
        b8 = _mm256_cvtph_ps(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(a.biases) + sg + g)));
      } else {
        alignas(32) float st[8], bt[8];
        for (int j = 0; j < 8; ++j) {
          st[j] = scale_at<ST>(a.scales, sg + g + j);
          bt[j] = scale_at<ST>(a.biases, sg + g + j);
        }
        s8 = _mm256_load_ps(st);
        b8 = _mm256_load_ps(bt);
      }
      _mm256_storeu_ps(sd + g, _mm256_mul_ps(s8, _mm256_loadu_ps(dx + g)));
      bacc = _mm256_fmadd_ps(b8, _mm256_loadu_ps(xs + g), bacc);
    }
    float bias_sum = hsum(bacc);
    for (; g < groups; ++g) {
      sd[g] = scale_at<ST>(a.scales, sg + g) * dx[g];
      bias_sum += scale_at<ST>(a.biases, sg + g) * xs[g];
    }

    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    auto block_dot = [&](int64_t b) {
      const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 8));
      // Where block b's activations sit in the shared layout (see QmvActivations).
      const bool in128 = b < 2 * blocks128;
      const int16_t* xbase = in128 ? xe + (b / 2) * 128 + (b % 2) * 16 : xe + b * 64;
      const int64_t run = in128 ? 32 : 16;
      const __m256i v0 = _mm256_and_si256(wv, low4);
      const __m256i v1 = _mm256_and_si256(_mm256_srli_epi16(wv, 4), low4);
      const __m256i v2 = _mm256_and_si256(_mm256_srli_epi16(wv, 8), low4);
      const __m256i v3 = _mm256_srli_epi16(wv, 12);
      auto xv = [&](int s) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xbase + s * run)); };
      const __m256i p0 = _mm256_add_epi32(_mm256_madd_epi16(v0, xv(0)), _mm256_madd_epi16(v1, xv(1)));
      const __m256i p1 = _mm256_add_epi32(_mm256_madd_epi16(v2, xv(2)), _mm256_madd_epi16(v3, xv(3)));
      return _mm256_add_epi32(p0, p1);  // lane j: 16-bit lanes 2j, 2j+1 = values 8j..8j+7
    };
    if (gs == 32) {
      for (int64_t b = 0; b < blocks; ++b) {
        const __m256 d = _mm256_cvtepi32_ps(block_dot(b));
        const __m256 sv = _mm256_set_m128(_mm_broadcast_ss(sd + 2 * b + 1), _mm_broadcast_ss(sd + 2 * b));
        if (b & 1)
          acc1 = _mm256_fmadd_ps(d, sv, acc1);
        else
          acc0 = _mm256_fmadd_ps(d, sv, acc0);
      }
    } else {
      const int64_t per = gs / 64;
      for (int64_t gg = 0; gg < groups; ++gg) {
        __m256i di = block_dot(gg * per);
        for (int64_t k = 1; k < per; ++k) di = _mm256_add_epi32(di, block_dot(gg * per + k));
        const __m256 sv = _mm256_broadcast_ss(sd + gg);
        if (gg & 1)
          acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(di), sv, acc1);
        else
          acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(di), sv, acc0);
      }
    }
    float acc = hsum(_mm256_add_ps(acc0, acc1)) + bias_sum;
    // K a multiple of 32 but not of 64: one group of 32 is left.
    for (int64_t k = blocks * 64; k < K; k += gs) {
      int32_t dot = 0;
      for (int64_t i = k; i < k + gs; ++i) dot += int32_t((w[i / 8] >> ((i % 8) * 4)) & 15u) * xq[i];
      acc += sd[k / gs] * float(dot);
    }
    a.y[r] = acc;
  }
}

template <int Bits>
void qmv_bits(const QmvArgs& a, int64_t row0, int64_t row1) {
  switch (a.scale_type.val) {
    case Dtype::Val::float16: return qmv_kernel<Bits, Dtype::Val::float16>(a, row0, row1);
    case Dtype::Val::bfloat16: return qmv_kernel<Bits, Dtype::Val::bfloat16>(a, row0, row1);
    default: return qmv_kernel<Bits, Dtype::Val::float32>(a, row0, row1);
  }
}

}  // namespace

void qmv_rows_avx2(const QmvArgs& a, int64_t row0, int64_t row1) {
  switch (a.bits) {
    case 2: return qmv_bits<2>(a, row0, row1);
    case 4:
      switch (a.scale_type.val) {
        case Dtype::Val::float16: return qmv_q4_kernel<Dtype::Val::float16>(a, row0, row1);
        case Dtype::Val::bfloat16: return qmv_q4_kernel<Dtype::Val::bfloat16>(a, row0, row1);
        default: return qmv_q4_kernel<Dtype::Val::float32>(a, row0, row1);
      }
    case 8: return qmv_bits<8>(a, row0, row1);
    default: return qmv_rows_scalar(a, row0, row1);
  }
}

}  // namespace tensor::detail
