// Scalar reference of the integer quantized matrix-matrix product; always built.

#include <algorithm>
#include <cmath>
#include <vector>

#include "qmm.h"
#include "tensor/ThreadPool.h"

namespace tensor::detail {

void quantize_row_int8(const float* x, int64_t K, int group_size, int8_t* q, float* dx, float* xsum) {
  for (int64_t g = 0; g < K / group_size; ++g) {
    const float* v = x + g * group_size;
    float m = 0, s = 0;
    for (int i = 0; i < group_size; ++i) {
      m = std::max(m, std::fabs(v[i]));
      s += v[i];
    }
    const float inv = m > 0 ? 127.0f / m : 0.0f;
    for (int i = 0; i < group_size; ++i) {
      // Non-finite inputs give 0 here; the float sum still carries them into out.
      const float r = std::nearbyint(v[i] * inv);
      q[g * group_size + i] = std::isfinite(r) ? int8_t(std::clamp(r, -127.0f, 127.0f)) : 0;
    }
    dx[g] = m / 127.0f;
    xsum[g] = s;
  }
}

void qmm_int8_scalar(const QmmArgs& a, ThreadPool* pool) {
  const int64_t M = a.M, N = a.N, K = a.K, gs = a.w.group_size, groups = K / gs;
  const int bits = a.w.bits, per_word = 32 / bits;
  const uint32_t field = (1u << bits) - 1;
  std::vector<int8_t> xq(size_t(M * K));
  std::vector<float> dx(size_t(M * groups)), xsum(size_t(M * groups));
  for (int64_t m = 0; m < M; ++m)
    quantize_row_int8(a.x + m * K, K, int(gs), xq.data() + m * K, dx.data() + m * groups,
                      xsum.data() + m * groups);
  auto rows = [&](int64_t n0, int64_t n1, int) {
    std::vector<int32_t> wq(static_cast<size_t>(K));
    for (int64_t n = n0; n < n1; ++n) {
      const uint32_t* w = a.w.w + n * (K / per_word);
      for (int64_t k = 0; k < K; ++k)
        wq[size_t(k)] = int32_t((w[k / per_word] >> (k % per_word * bits)) & field);
      for (int64_t m = 0; m < M; ++m) {
        const int8_t* q = xq.data() + m * K;
        float acc = 0;
        for (int64_t g = 0; g < groups; ++g) {
          int32_t dot = 0;
          for (int64_t k = g * gs; k < (g + 1) * gs; ++k) dot += wq[size_t(k)] * q[k];
          const float t = float(dot) * load_scale(a.w.scales, a.w.scale_type, n * groups + g);
          acc = std::fma(t, dx[size_t(m * groups + g)], acc);
          acc = std::fma(load_scale(a.w.biases, a.w.scale_type, n * groups + g), xsum[size_t(m * groups + g)],
                         acc);
        }
        a.out[m * N + n] = acc;
      }
    }
  };
  if (pool)
    pool->parallel_for(N, rows, 8);
  else
    rows(0, N, 0);
}

}  // namespace tensor::detail
