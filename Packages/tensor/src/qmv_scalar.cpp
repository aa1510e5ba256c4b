// Scalar reference of the quantized matrix-vector product; always built.

#include "qmv.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tensor::detail {

void quantize_activations(const float* x, int64_t K, int group_size, int16_t* xq, float* dx, float* xsum) {
  for (int64_t g = 0; g < K / group_size; ++g) {
    const float* v = x + g * group_size;
    float m = 0, s = 0;
    for (int i = 0; i < group_size; ++i) {
      m = std::max(m, std::fabs(v[i]));
      s += v[i];
    }
    const float d = m / 32767.0f;
    const float inv = d > 0 ? 1.0f / d : 0.0f;
    for (int i = 0; i < group_size; ++i) {
      // Non-finite inputs give 0 here; the float sum still carries them into y.
      const float q = std::nearbyint(v[i] * inv);
      xq[g * group_size + i] = std::isfinite(q) ? int16_t(std::clamp(q, -32767.0f, 32767.0f)) : 0;
    }
    dx[g] = d;
    xsum[g] = s;
  }
}

void prepare_activations_scalar(const float* x, int64_t K, int group_size, QmvActivations& out) {
  const int64_t groups = K / group_size;
  out.xq.resize(static_cast<size_t>(K));
  out.xe.resize(static_cast<size_t>(K));
  out.dx.resize(static_cast<size_t>(groups));
  out.xsum.resize(static_cast<size_t>(groups));
  quantize_activations(x, K, group_size, out.xq.data(), out.dx.data(), out.xsum.data());
  const int16_t* q = out.xq.data();
  int16_t* e = out.xe.data();
  const int64_t full = K / 128 * 128;
  for (int64_t b = 0; b < full; b += 128)
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < 32; ++i) e[b + s * 32 + i] = q[b + 4 * i + s];
  int64_t k = full;
  if (k + 64 <= K) {
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < 16; ++i) e[k + s * 16 + i] = q[k + 4 * i + s];
    k += 64;
  }
  for (; k < K; ++k) e[k] = q[k];
}

namespace {
void qmv_rows_q4_scalar(const QmvArgs& a, int64_t row0, int64_t row1) {
  const int64_t K = a.K, gs = a.group_size, groups = K / gs, words = K / 8;
  QmvActivations own;
  if (!a.act) prepare_activations_scalar(a.x, K, a.group_size, own);
  const QmvActivations& p = a.act ? *a.act : own;
  const std::vector<int16_t>& xq = p.xq;
  const std::vector<float>& dx = p.dx;
  const std::vector<float>& xs = p.xsum;
  for (int64_t r = row0; r < row1; ++r) {
    const uint32_t* w = a.w + r * words;
    float acc = 0;
    for (int64_t g = 0; g < groups; ++g) {
      int32_t dot = 0;
      for (int64_t wi = g * gs / 8; wi < (g + 1) * gs / 8; ++wi) {
        const uint32_t word = w[wi];
        const int16_t* xk = xq.data() + wi * 8;
        for (int j = 0; j < 8; ++j) dot += int32_t((word >> (4 * j)) & 15u) * xk[j];
      }
      acc += load_scale(a.scales, a.scale_type, r * groups + g) * dx[g] * float(dot) +
             load_scale(a.biases, a.scale_type, r * groups + g) * xs[g];
    }
    a.y[r] = acc;
  }
}
}  // namespace

void qmv_rows_scalar(const QmvArgs& a, int64_t row0, int64_t row1) {
  if (a.bits == 4) return qmv_rows_q4_scalar(a, row0, row1);
  const int per_word = 32 / a.bits;
  const uint32_t mask = (1u << a.bits) - 1;
  const int64_t words = a.K / per_word;
  const int64_t groups = a.K / a.group_size;
  for (int64_t r = row0; r < row1; ++r) {
    const uint32_t* w = a.w + r * words;
    float acc = 0;
    for (int64_t g = 0; g < groups; ++g) {
      const float s = load_scale(a.scales, a.scale_type, r * groups + g);
      const float b = load_scale(a.biases, a.scale_type, r * groups + g);
      float dot = 0, xs = 0;
      for (int64_t wi = g * a.group_size / per_word; wi < (g + 1) * a.group_size / per_word; ++wi) {
        const uint32_t word = w[wi];
        const float* xk = a.x + wi * per_word;
        for (int j = 0; j < per_word; ++j) {
          dot += xk[j] * float((word >> (j * a.bits)) & mask);
          xs += xk[j];
        }
      }
      acc += s * dot + b * xs;
    }
    a.y[r] = acc;
  }
}

void dequantize_rows(const QmvArgs& a, int64_t row0, int64_t row1, float* out) {
  const int per_word = 32 / a.bits;
  const uint32_t mask = (1u << a.bits) - 1;
  const int64_t words = a.K / per_word;
  const int64_t groups = a.K / a.group_size;
  const int64_t words_per_group = a.group_size / per_word;
  for (int64_t r = row0; r < row1; ++r) {
    const uint32_t* w = a.w + r * words;
    float* o = out + (r - row0) * a.K;
    for (int64_t g = 0; g < groups; ++g) {
      const float s = load_scale(a.scales, a.scale_type, r * groups + g);
      const float b = load_scale(a.biases, a.scale_type, r * groups + g);
      for (int64_t wi = g * words_per_group; wi < (g + 1) * words_per_group; ++wi) {
        const uint32_t word = w[wi];
        float* dst = o + wi * per_word;
        for (int k = 0; k < per_word; ++k) dst[k] = s * float((word >> (k * a.bits)) & mask) + b;
      }
    }
  }
}

}  // namespace tensor::detail
