// The element-wise kernels of a decoder step, written for the compiler's vectoriser, and
// the fast:: operations that spread them over a pool.

#include "pointwise.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tensor/ThreadPool.h"
#include "tensor/nn/activations.h"
#include "tensor/ops.h"

namespace tensor {

namespace detail {

namespace {

// out = x * sigmoid(z(x)) * up. silu has z = x; GELU's tanh form 0.5 * x * (1 + tanh(u))
// is x * sigmoid(2u) with 2u = 2 * sqrt(2/pi) * (x + 0.044715 * x^3). sigmoid(z) comes
// from e^-|z|, which never overflows, in blocks the vectorised exponential takes.
template <Gate kAct>
void gate_range(const float* pg, const float* pu, float* po, int64_t n) {
  const float k1 = float(2.0 * std::sqrt(2.0 / M_PI)), k3 = k1 * 0.044715f;
  constexpr int64_t kBlock = 256;
  float z[kBlock], e[kBlock];
  for (int64_t b = 0; b < n; b += kBlock) {
    const int64_t m = std::min(kBlock, n - b);
    for (int64_t i = 0; i < m; ++i) {
      const float x = pg[b + i];
      z[i] = kAct == Gate::silu ? x : x * (k1 + k3 * x * x);
      e[i] = -std::abs(z[i]);
    }
    exp_non_positive(e, e, m);
    for (int64_t i = 0; i < m; ++i) {
      const float sigmoid = z[i] >= 0 ? 1.0f / (1.0f + e[i]) : e[i] / (1.0f + e[i]);
      po[b + i] = (pg[b + i] * sigmoid) * pu[b + i];
    }
  }
}

}  // namespace

void gated(Gate act, const float* gate, const float* up, float* out, int64_t n) {
  if (act == Gate::silu)
    gate_range<Gate::silu>(gate, up, out, n);
  else
    gate_range<Gate::gelu_tanh>(gate, up, out, n);
}

float softcap_values(const float* in, float* out, int64_t n, float cap) {
  // tanh|t| = (1 - e) / (1 + e) with e = e^(-2|t|), from the vectorised exponential; below
  // |t| = 1e-3 tanh t is t to within 4e-7, where 1 - e would lose digits.
  constexpr int64_t kBlock = 256;
  float e[kBlock];
  float most = -std::numeric_limits<float>::infinity();
  for (int64_t b = 0; b < n; b += kBlock) {
    const float* r = in + b;
    float* w = out + b;
    const int64_t m = std::min(kBlock, n - b);
    for (int64_t i = 0; i < m; ++i) e[i] = -2.0f * std::abs(r[i] / cap);
    exp_non_positive(e, e, m);
    for (int64_t i = 0; i < m; ++i) {
      const float t = r[i] / cap;
      const float magnitude = std::abs(t) < 1e-3f ? std::abs(t) : (1.0f - e[i]) / (1.0f + e[i]);
      w[i] = t != t ? t : std::copysign(cap * magnitude, t);
      most = std::max(most, w[i]);
    }
  }
  return most;
}

// Sixteen independent partial sums: one running sum makes every addition wait for the
// last (a few microseconds for a hidden state of 2048).
double sum_of_squares(const float* v, int64_t n) {
  double part[16] = {};
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int t = 0; t < 16; ++t) part[t] += double(v[i + t]) * v[i + t];
  double sum = 0;
  for (; i < n; ++i) sum += double(v[i]) * v[i];
  for (double p : part) sum += p;
  return sum;
}

}  // namespace detail

namespace fast {

namespace {

// Below this many values one thread is quicker than waking the pool.
constexpr int64_t kParallelFrom = int64_t(1) << 16;
constexpr int64_t kGrain = int64_t(1) << 14;

bool plain_float(const Array& a) { return a.dtype() == float32 && a.is_row_contiguous(); }

Array as_plain_float(const Array& a) { return plain_float(a) ? a : contiguous(astype(a, float32)); }

// f(i0, i1) over [0, n), on the pool when n is large.
template <class F>
void over_values(int64_t n, ThreadPool* pool, F f) {
  auto run = [&](int64_t i0, int64_t i1, int) { f(i0, i1); };
  if (pool && n >= kParallelFrom)
    pool->parallel_for(n, run, kGrain);
  else
    run(0, n, 0);
}

}  // namespace

void exp_non_positive(const float* x, float* out, int64_t n) { detail::exp_non_positive(x, out, n); }

void rms_norm_row(const float* v, const float* w, int64_t n, float eps, float* out) {
  const float inv = 1.0f / std::sqrt(float(detail::sum_of_squares(v, n) / double(n)) + eps);
  for (int64_t i = 0; i < n; ++i) out[i] = v[i] * inv * w[i];
}

Array gated_activation(Gate act, const Array& gate, const Array& up, ThreadPool* pool) {
  if (gate.shape() != up.shape() || !gate.dtype().is_floating() || !up.dtype().is_floating())
    return multiply(act == Gate::silu ? nn::silu(gate) : nn::gelu_approx(gate), up);
  const Array g = as_plain_float(gate), u = as_plain_float(up);
  Array out = Array::uninitialized(g.shape(), float32);
  const float* pg = g.data<float>();
  const float* pu = u.data<float>();
  float* po = out.mutable_data<float>();
  over_values(g.size(), pool,
              [&](int64_t i0, int64_t i1) { detail::gated(act, pg + i0, pu + i0, po + i0, i1 - i0); });
  return out;
}

Array softcap(const Array& x, float cap, ThreadPool* pool) {
  const Array in = as_plain_float(x);
  Array out = Array::uninitialized(in.shape(), float32);
  const float* i = in.data<float>();
  float* o = out.mutable_data<float>();
  over_values(out.size(), pool,
              [&](int64_t i0, int64_t i1) { detail::softcap_values(i + i0, o + i0, i1 - i0, cap); });
  return out;
}

Array rms_norm(const Array& x, const Array& weight, float eps, ThreadPool* pool) {
  const int64_t D = x.ndim() ? x.shape(-1) : 0;
  if (!plain_float(x) || !plain_float(weight) || weight.ndim() != 1 || weight.shape(0) != D || D == 0)
    return rms_norm(x, std::optional<Array>(weight), eps);
  Array out = Array::uninitialized(x.shape(), float32);
  const float* in = x.data<float>();
  const float* w = weight.data<float>();
  float* o = out.mutable_data<float>();
  auto run = [&](int64_t r0, int64_t r1, int) {
    for (int64_t r = r0; r < r1; ++r) rms_norm_row(in + r * D, w, D, eps, o + r * D);
  };
  const int64_t rows = x.size() / D;
  if (pool && x.size() >= kParallelFrom)
    pool->parallel_for(rows, run, std::max<int64_t>(1, kGrain / D));
  else
    run(0, rows, 0);
  return out;
}

Array add(const Array& x, const Array& y, ThreadPool* pool) {
  if (x.shape() != y.shape() || !plain_float(x) || !plain_float(y)) return tensor::add(x, y);
  Array out = Array::uninitialized(x.shape(), float32);
  const float* px = x.data<float>();
  const float* py = y.data<float>();
  float* po = out.mutable_data<float>();
  over_values(x.size(), pool, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) po[i] = px[i] + py[i];
  });
  return out;
}

}  // namespace fast

}  // namespace tensor
