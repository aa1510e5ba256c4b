// AVX-512 (BW + VNNI) 4-bit matrix-vector product; compiled only when the target has
// them. Same layout trick as qmv_avx2.cpp over 64-byte blocks of 128 values, with
// vpdpwssd doing the int16 multiply-add; other bit widths use the AVX2 kernel.

// GCC 12's AVX-512 headers trip -Wmaybe-uninitialized on their own undefined-vector
// helpers (_mm512_undefined_*); nothing of ours is uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <vector>

#include "qmv.h"

namespace tensor::detail {

namespace {

template <Dtype::Val ST>
inline float scale_at(const void* p, int64_t i) {
  if constexpr (ST == Dtype::Val::float16) return _cvtsh_ss(static_cast<const uint16_t*>(p)[i]);
  else if constexpr (ST == Dtype::Val::bfloat16) return bf16_to_float(static_cast<const uint16_t*>(p)[i]);
  else return static_cast<const float*>(p)[i];
}

template <Dtype::Val ST>
void qmv_q4_kernel(const QmvArgs& a, int64_t row0, int64_t row1) {
  const int64_t K = a.K;
  const int gs = a.group_size;
  const int64_t groups = K / gs, blocks = K / 128, words = K / 8;
  thread_local QmvActivations own;
  if (!a.act) prepare_activations(a.x, K, gs, own);
  const QmvActivations& act = a.act ? *a.act : own;
  const int16_t* xe = act.xe.data();
  const int16_t* xq = act.xq.data();
  const float* dx = act.dx.data();
  const float* xs = act.xsum.data();
  thread_local std::vector<float> sd_buf;
  sd_buf.assign(2 * (size_t(groups) + 16), 0.0f);
  float* sd = sd_buf.data();
  const __m512i low4 = _mm512_set1_epi16(0x000f);
  // 32-bit lane j holds values 8j..8j+7 of its block: its group within the block.
  alignas(64) int32_t lane_group[16];
  for (int j = 0; j < 16; ++j) lane_group[j] = (8 * j) / gs;
  const __m512i idx = _mm512_load_si512(lane_group);
  const int64_t groups_per_block = 128 / gs;

  // Scale * activation step per group for one row, and that row's bias term.
  auto prepare_row = [&](int64_t r, float* sdr) {
    const int64_t sg = r * groups;
    float bias_sum = 0;
    int64_t g = 0;
    if constexpr (ST == Dtype::Val::float16) {
      __m512 bacc = _mm512_setzero_ps();
      for (; g + 16 <= groups; g += 16) {
        const __m512 s16 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(a.scales) + sg + g)));
        const __m512 b16 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(a.biases) + sg + g)));
        _mm512_storeu_ps(sdr + g, _mm512_mul_ps(s16, _mm512_loadu_ps(dx + g)));
        bacc = _mm512_fmadd_ps(b16, _mm512_loadu_ps(xs + g), bacc);
      }
      bias_sum = _mm512_reduce_add_ps(bacc);
    }
    for (; g < groups; ++g) {
      sdr[g] = scale_at<ST>(a.scales, sg + g) * dx[g];
      bias_sum += scale_at<ST>(a.biases, sg + g) * xs[g];
    }
    return bias_sum;
  };
  // Integer dot of one 128-value block with x, two independent chains.
  auto block = [&](const uint32_t* wb, const __m512i* xv) {
    const __m512i wv = _mm512_loadu_si512(wb);
    __m512i d0 = _mm512_dpwssd_epi32(_mm512_setzero_si512(), _mm512_and_si512(wv, low4), xv[0]);
    __m512i d1 = _mm512_dpwssd_epi32(_mm512_setzero_si512(), _mm512_and_si512(_mm512_srli_epi16(wv, 4), low4), xv[1]);
    d0 = _mm512_dpwssd_epi32(d0, _mm512_and_si512(_mm512_srli_epi16(wv, 8), low4), xv[2]);
    d1 = _mm512_dpwssd_epi32(d1, _mm512_srli_epi16(wv, 12), xv[3]);
    return _mm512_cvtepi32_ps(_mm512_add_epi32(d0, d1));
  };
  auto tail = [&](const uint32_t* w, const float* sdr) {
    float acc = 0;
    for (int64_t k = blocks * 128; k < K; k += gs) {  // whole groups of 32 or 64 left over
      int32_t dot = 0;
      for (int64_t i = k; i < k + gs; ++i) dot += int32_t((w[i / 8] >> ((i % 8) * 4)) & 15u) * xq[i];
      acc += sdr[k / gs] * float(dot);
    }
    return acc;
  };
  float* sd2 = sd + groups + 16;  // the second row of a pair

  int64_t r = row0;
  // Two rows at a time share the activation loads.
  for (; r + 2 <= row1; r += 2) {
    const uint32_t* wa = a.w + r * words;
    const uint32_t* wb = wa + words;
    const float bias_a = prepare_row(r, sd);
    const float bias_b = prepare_row(r + 1, sd2);
    __m512 acc_a = _mm512_setzero_ps(), acc_b = _mm512_setzero_ps();
    for (int64_t b = 0; b < blocks; ++b) {
      const int16_t* xb = xe + b * 128;
      const __m512i xv[4] = {_mm512_loadu_si512(xb), _mm512_loadu_si512(xb + 32), _mm512_loadu_si512(xb + 64),
                             _mm512_loadu_si512(xb + 96)};
      const __m512 da = block(wa + b * 16, xv);
      const __m512 db = block(wb + b * 16, xv);
      acc_a = _mm512_fmadd_ps(da, _mm512_permutexvar_ps(idx, _mm512_loadu_ps(sd + b * groups_per_block)), acc_a);
      acc_b = _mm512_fmadd_ps(db, _mm512_permutexvar_ps(idx, _mm512_loadu_ps(sd2 + b * groups_per_block)), acc_b);
    }
    a.y[r] = _mm512_reduce_add_ps(acc_a) + bias_a + tail(wa, sd);
    a.y[r + 1] = _mm512_reduce_add_ps(acc_b) + bias_b + tail(wb, sd2);
  }
  for (; r < row1; ++r) {
    const uint32_t* w = a.w + r * words;
    const float bias = prepare_row(r, sd);
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    for (int64_t b = 0; b < blocks; ++b) {
      const int16_t* xb = xe + b * 128;
      const __m512i xv[4] = {_mm512_loadu_si512(xb), _mm512_loadu_si512(xb + 32), _mm512_loadu_si512(xb + 64),
                             _mm512_loadu_si512(xb + 96)};
      const __m512 sv = _mm512_permutexvar_ps(idx, _mm512_loadu_ps(sd + b * groups_per_block));
      if (b & 1) acc1 = _mm512_fmadd_ps(block(w + b * 16, xv), sv, acc1);
      else acc0 = _mm512_fmadd_ps(block(w + b * 16, xv), sv, acc0);
    }
    a.y[r] = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1)) + bias + tail(w, sd);
  }
}

}  // namespace

void qmv_rows_avx512(const QmvArgs& a, int64_t row0, int64_t row1) {
  if (a.bits != 4) return qmv_rows_avx2(a, row0, row1);
  switch (a.scale_type.val) {
    case Dtype::Val::float16: return qmv_q4_kernel<Dtype::Val::float16>(a, row0, row1);
    case Dtype::Val::bfloat16: return qmv_q4_kernel<Dtype::Val::bfloat16>(a, row0, row1);
    default: return qmv_q4_kernel<Dtype::Val::float32>(a, row0, row1);
  }
}

}  // namespace tensor::detail
