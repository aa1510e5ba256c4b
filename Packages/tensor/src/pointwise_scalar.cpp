// The reference element-wise kernels: libm's functions, one value at a time.

#include <algorithm>
#include <cmath>
#include <limits>

#include "pointwise.h"

namespace tensor::detail {

// NaN fails the comparison and so reaches std::exp, which returns it unchanged.
void exp_non_positive_scalar(const float* x, float* out, int64_t n) {
  // 0 below -87, as the vectorised one (e^-87 is near float's smallest normal).
  for (int64_t i = 0; i < n; ++i) out[i] = x[i] < -87.0f ? 0.0f : std::exp(x[i]);
}

void gated_scalar(Gate act, const float* gate, const float* up, float* out, int64_t n) {
  const float k = std::sqrt(2.0f / float(M_PI));
  for (int64_t i = 0; i < n; ++i) {
    const float x = gate[i];
    // For x below about -88, std::exp(-x) overflows to infinity and the silu quotient becomes -0,
    // the right limit for finite x.
    const float a = act == Gate::silu ? x / (1.0f + std::exp(-x))
                                      : 0.5f * x * (1.0f + std::tanh(k * (x + 0.044715f * x * x * x)));
    out[i] = a * up[i];
  }
}

float softcap_values_scalar(const float* in, float* out, int64_t n, float cap) {
  float most = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < n; ++i) {
    // in[i] is read before out[i] is written, so both may be one buffer.
    out[i] = cap * std::tanh(in[i] / cap);
    if (!std::isnan(out[i])) most = std::max(most, out[i]);
  }
  return most;
}

double sum_of_squares_scalar(const float* v, int64_t n) {
  double sum = 0;
  // Widening before the multiplication matters: 1e20f squared overflows float but is 1e40 in
  // double.
  for (int64_t i = 0; i < n; ++i) sum += double(v[i]) * v[i];
  return sum;
}

void rms_norm_row_scalar(const float* v, const float* w, int64_t n, float eps, float* out) {
  // With v = {3, 4} and eps = 0 the mean is 12.5 and inv about 0.283. A positive eps keeps an
  // all-zero row from dividing by zero.
  const float inv = 1.0f / std::sqrt(float(sum_of_squares_scalar(v, n) / double(n)) + eps);
  for (int64_t i = 0; i < n; ++i) out[i] = v[i] * inv * w[i];
}

}  // namespace tensor::detail
