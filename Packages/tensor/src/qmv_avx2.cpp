// AVX2/FMA quantized matrix-vector product. Compiled only when the target has AVX2, FMA
// and F16C; qmv_scalar.cpp holds the reference it is tested against.
//
// 2 and 8 bits: eight packed words are loaded at once; shifting all eight lanes by the same amount
// yields one value from each word, so x is first permuted to match (x' is the transpose
// of each 8 x (32/bits) block). Per group: scale * dot(x, q) + bias * sum(x).

#include <immintrin.h>

#include <algorithm>
#include <array>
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

// Row scales times the activation step per group into sd (groups from sg), eight at a time;
// returns the row's bias term sum_g bias_g * xsum_g.
template <Dtype::Val ST>
float row_scales(const QmvArgs& a, const QmvActivations& act, int64_t sg, int64_t groups, float* sd) {
  const float* dx = act.dx.data();
  const float* xs = act.xsum.data();
  __m256 bacc = _mm256_setzero_ps();
  int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    __m256 s8, b8;
    if constexpr (ST == Dtype::Val::float16) {
      s8 = _mm256_cvtph_ps(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(a.scales) + sg + g)));
      b8 = _mm256_cvtph_ps(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(a.biases) + sg + g)));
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
  return bias_sum;
}

// The int16 activations of one call (prepared here when the caller did not) and a buffer
// for one row's sd.
struct Int16Setup {
  const QmvActivations* act;
  float* sd;
  explicit Int16Setup(const QmvArgs& a) {
    thread_local QmvActivations own;
    if (!a.act) prepare_activations(a.x, a.K, a.group_size, own);
    act = a.act ? a.act : &own;
    thread_local std::vector<float> sd_buf;
    sd_buf.resize(size_t(a.K / a.group_size) + 8);
    sd = sd_buf.data();
  }
};

// 4 bits with int16 activations. Seen as 16-bit lanes, 32 bytes hold 16 lanes of four
// values each (lane i: values 4i..4i+3, lowest nibble first), so shifting by 4s and
// masking gives value 4i+s in lane i; x is permuted to match and madd sums pairs.
template <Dtype::Val ST>
void qmv_q4_kernel(const QmvArgs& a, int64_t row0, int64_t row1) {
  const int64_t K = a.K;
  const int gs = a.group_size;
  const int64_t groups = K / gs, blocks = K / 64, words = K / 8;
  const Int16Setup setup(a);
  const QmvActivations& act = *setup.act;
  const int16_t* xe = act.xe.data();
  const int16_t* xq = act.xq.data();
  float* sd = setup.sd;
  const int64_t blocks128 = K / 128;
  const __m256i low4 = _mm256_set1_epi16(0x000f);

  for (int64_t r = row0; r < row1; ++r) {
    const uint32_t* w = a.w + r * words;
    const float bias_sum = row_scales<ST>(a, act, r * groups, groups, sd);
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

// 3 and 6 bits with int16 activations. A row is one little-endian bit stream, so 32 values
// are Bits whole words. For each half of them, a dword permute puts the bytes of each 8
// values at the start of their 128-bit lane, a byte shuffle gives each 16-bit lane the two
// bytes from the one holding its value's first bit, and a multiply and a shift cut the value
// out. The values come in natural order, matched with xq, and madd sums them per group.
template <int Bits>
struct StreamTables {
  alignas(32) std::array<std::array<int32_t, 8>, 2> dwords{};
  alignas(32) std::array<std::array<uint8_t, 32>, 2> bytes{};
  alignas(32) std::array<std::array<uint16_t, 16>, 2> lift{};  // 2^(16 - Bits - shift)
};
template <int Bits>
constexpr StreamTables<Bits> stream_tables() {
  StreamTables<Bits> t;
  for (int h = 0; h < 2; ++h)
    for (int lane = 0; lane < 2; ++lane) {
      const int first = (2 * h + lane) * Bits;  // the lane's first byte: 8 values from a byte edge
      for (int d = 0; d < 4; ++d) t.dwords[h][4 * lane + d] = std::min(first / 4 + d, 7);
      for (int i = 0; i < 8; ++i) {
        const int bit = (first % 4) * 8 + i * Bits;
        t.bytes[h][16 * lane + 2 * i] = uint8_t(bit / 8);
        t.bytes[h][16 * lane + 2 * i + 1] = uint8_t(bit / 8 + 1);
        t.lift[h][8 * lane + i] = uint16_t(1u << (16 - Bits - bit % 8));
      }
    }
  return t;
}

template <int Bits, Dtype::Val ST>
void qmv_stream_kernel(const QmvArgs& a, int64_t row0, int64_t row1) {
  static constexpr StreamTables<Bits> kT = stream_tables<Bits>();
  const int64_t K = a.K;
  const int gs = a.group_size;
  const int64_t groups = K / gs, words = K * Bits / 32;
  const Int16Setup setup(a);
  const int16_t* xq = setup.act->xq.data();
  float* sd = setup.sd;
  __m256i dwords[2], bytes[2], lift[2];
  for (int h = 0; h < 2; ++h) {
    dwords[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kT.dwords[h].data()));
    bytes[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kT.bytes[h].data()));
    lift[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kT.lift[h].data()));
  }
  // Bits of the 8 dwords: the load stops at the 32 values' end.
  const __m256i load_mask =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(Bits), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (int64_t r = row0; r < row1; ++r) {
    const uint32_t* w = a.w + r * words;
    const float bias_sum = row_scales<ST>(a, *setup.act, r * groups, groups, sd);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (int64_t g = 0; g < groups; ++g) {
      __m256i dot = _mm256_setzero_si256();
      for (int64_t k = g * gs; k < (g + 1) * gs; k += 32) {
        const __m256i wv = _mm256_maskload_epi32(reinterpret_cast<const int*>(w + k / 32 * Bits), load_mask);
        for (int h = 0; h < 2; ++h) {
          const __m256i pairs = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(wv, dwords[h]), bytes[h]);
          const __m256i v = _mm256_srli_epi16(_mm256_mullo_epi16(pairs, lift[h]), 16 - Bits);
          const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + k + 16 * h));
          dot = _mm256_add_epi32(dot, _mm256_madd_epi16(v, xv));
        }
      }
      if (g & 1)
        acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_broadcast_ss(sd + g), acc1);
      else
        acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_broadcast_ss(sd + g), acc0);
    }
    a.y[r] = hsum(_mm256_add_ps(acc0, acc1)) + bias_sum;
  }
}

}  // namespace

void qmv_rows_avx2(const QmvArgs& a, int64_t row0, int64_t row1) {
  with_scale_type(a.scale_type, [&](auto st) {
    constexpr Dtype::Val ST = decltype(st)::value;
    switch (a.bits) {
      case 2: return qmv_kernel<2, ST>(a, row0, row1);
      case 3: return qmv_stream_kernel<3, ST>(a, row0, row1);
      case 4: return qmv_q4_kernel<ST>(a, row0, row1);
      case 6: return qmv_stream_kernel<6, ST>(a, row0, row1);
      case 8: return qmv_kernel<8, ST>(a, row0, row1);
      default: return qmv_rows_scalar(a, row0, row1);
    }
  });
}

}  // namespace tensor::detail
