// Scalar reference of the integer quantized matrix-matrix product; always built.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "qmm.h"
#include "qmm_int8.h"
#include "tensor/ThreadPool.h"

namespace tensor::detail {

// Computes the integer product one output at a time and prepares x for the SIMD versions. Both
// paths round x through quantize_row_int8, which turns each group into int8 values, a step dx and
// a float sum. The scalar product keeps those rows in natural order, while round_x_int8
// interleaves them into panels of kIr rows. split_tasks only does the arithmetic that divides the
// output among threads.
void quantize_row_int8(const float* x, int64_t K, int group_size, int8_t* q, float* dx, float* xsum) {
  for (int64_t g = 0; g < K / group_size; ++g) {
    const float* v = x + g * group_size;
    float m = 0, s = 0;
    for (int i = 0; i < group_size; ++i) {
      // The running maximum comes first so that a NaN in v compares false and leaves m unchanged.
      m = std::max(m, std::fabs(v[i]));
      s += v[i];
    }
    const float inv = m > 0 ? 127.0f / m : 0.0f;
    for (int i = 0; i < group_size; ++i) {
      // Non-finite inputs give 0 here; the float sum still carries them into out.
      const float r = std::nearbyint(v[i] * inv);
      // A group whose largest magnitude is 1.27 has inv of about 100, so 0.5 becomes 50 and dx is
      // about 0.01. An all-zero group gets inv 0 and dx 0.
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
    // Each row of weights is unpacked once, then reused for all M rows of x. Ranges of n write
    // separate columns of out, so they can run in parallel.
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
          // At 8 bits a term is at most 255 * 127 = 32385 in magnitude, so ordinary group sizes
          // stay far inside int32.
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

namespace {

// A row of int8 values as lane i of a panel's quads: quad j of word w holds the i-th
// values k = w * 32/bits + i * 8/bits + j, the bytes the weights' masks give.
template <int Bits>
void place_row_int8(const int8_t* r, int64_t K, int i, int32_t* q) {
  constexpr int per_word = 32 / Bits, quads_per_word = 8 / Bits;
  for (int64_t w = 0; w < K / per_word; ++w) {
    const int8_t* v = r + w * per_word;
    for (int j = 0; j < quads_per_word; ++j) {
      int8_t b[4];
      // At 2 bits, quad 1 of a word takes its values 1, 5, 9 and 13; for w = 2 and i = 3 they land
      // in q[(2 * 4 + 1) * 6 + 3] = q[57].
      for (int t = 0; t < 4; ++t) b[t] = v[t * quads_per_word + j];
      std::memcpy(&q[(w * quads_per_word + j) * kIr + i], b, 4);
    }
  }
}

// Row m of x rounded and laid out in its panel (zeros past M).
void pack_row_int8(const QmmArgs& a, int64_t m, const Int8Panels& xp) {
  const int64_t K = a.K, gs = a.w.group_size, groups = K / gs;
  const int64_t p = m / kIr;
  const int i = int(m % kIr);
  int32_t* q = xp.q + p * xp.q_words;
  float* dx = xp.dx + p * xp.g_floats;
  float* xs = xp.xs + p * xp.g_floats;
  // The scratch is reused without clearing, so the last panel's spare lanes must be overwritten
  // here.
  if (m >= a.M) {
    for (int64_t t = 0; t < K / 4; ++t) q[t * kIr + i] = 0;
    for (int64_t g = 0; g < groups; ++g) dx[g * kIr + i] = xs[g * kIr + i] = 0.0f;
    return;
  }
  thread_local std::vector<int8_t> row;
  thread_local std::vector<float> row_dx, row_xs;
  row.resize(size_t(K));
  row_dx.resize(size_t(groups));
  row_xs.resize(size_t(groups));
  quantize_row_int8(a.x + m * K, K, int(gs), row.data(), row_dx.data(), row_xs.data());
  for (int64_t g = 0; g < groups; ++g) {
    dx[g * kIr + i] = row_dx[size_t(g)];
    xs[g * kIr + i] = row_xs[size_t(g)];
  }
  switch (a.w.bits) {
    case 2: return place_row_int8<2>(row.data(), K, i, q);
    case 4: return place_row_int8<4>(row.data(), K, i, q);
    default: return place_row_int8<8>(row.data(), K, i, q);
  }
}

}  // namespace

// The returned pointers lie inside buffer and last only until it grows or is trimmed.
Int8Panels round_x_int8(const QmmArgs& a, Scratch& buffer, ThreadPool* pool) {
  Int8Panels xp;
  xp.count = (a.M + kIr - 1) / kIr;
  xp.q_words = a.K / 4 * kIr;
  xp.g_floats = a.K / a.w.group_size * kIr;
  // With M = 8, K = 64 and groups of 32, two panels need 960 bytes: q at 0, dx at 768, xs at 864.
  char* p = buffer.bytes(size_t(xp.count * (xp.q_words + 2 * xp.g_floats) * 4));
  xp.q = reinterpret_cast<int32_t*>(p);
  xp.dx = reinterpret_cast<float*>(p + xp.count * xp.q_words * 4);
  xp.xs = xp.dx + xp.count * xp.g_floats;
  // Threads may share a panel, but each row writes only its own lane.
  run_tasks(pool, xp.count * kIr, [&](int64_t m0, int64_t m1, int) {
    for (int64_t m = m0; m < m1; ++m) pack_row_int8(a, m, xp);
  });
  return xp;
}

TaskSplit split_tasks(int64_t N, int64_t panels, int threads, int64_t nc_max, int64_t nr) {
  TaskSplit t;
  // For N = 100, 4 threads, nc_max 64 and nr 16, nc shrinks to 16, giving 7 blocks; 40 panels then
  // make 3 bands of up to 14, or 21 tasks.
  t.nc = nc_max;
  while (t.nc > nr && (N + t.nc - 1) / t.nc < 2 * threads) t.nc -= nr;
  t.col_blocks = (N + t.nc - 1) / t.nc;
  const int64_t bands = std::clamp<int64_t>((4 * threads + t.col_blocks - 1) / t.col_blocks, 1,
                                            std::max<int64_t>(1, panels / 4));
  // Rounding up covers every panel but can leave the last band empty: 41 panels in 10 bands take 5
  // each, so the tenth would start at 45.
  t.panels_per_band = (panels + bands - 1) / bands;
  t.tasks = t.col_blocks * bands;
  return t;
}

}  // namespace tensor::detail
