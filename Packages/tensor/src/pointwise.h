#pragma once
// Element-wise kernels of a decoder step over float32 runs, written for the compiler's
// vectoriser, each with a scalar reference twin of the same signature (plain libm formulas,
// one value at a time) that the tests compare it with.

#include <bit>
#include <cstdint>

#include "tensor/fast.h"

namespace tensor::detail {

using fast::Gate;

// e^x for x <= 0 in a form the compiler vectorises (sampling weighs a whole vocabulary
// and attention every score, each token); relative error ~1e-7, and 0 below float's
// range, so -inf weighs nothing. NaN stays NaN (and never reaches the integer step,
// where converting it would be undefined).
inline void exp_non_positive(const float* x, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float v = x[i] > -87.0f ? x[i] : -87.0f;
    // Round to nearest by adding and taking away 1.5 * 2^23 (std::floor does not vectorise).
    const float k = (v * 1.44269504f + 12582912.0f) - 12582912.0f;
    const float r = v - k * 0.693359375f + k * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float y = p * r * r + r + 1.0f;
    const float scale = std::bit_cast<float>(int32_t(k + 127.0f) << 23);
    out[i] = x[i] < -87.0f ? 0.0f : x[i] != x[i] ? x[i] : y * scale;
  }
}
void exp_non_positive_scalar(const float* x, float* out, int64_t n);

// out[i] = act(gate[i]) * up[i].
void gated(Gate act, const float* gate, const float* up, float* out, int64_t n);
void gated_scalar(Gate act, const float* gate, const float* up, float* out, int64_t n);

// out[i] = cap * tanh(in[i] / cap) (out may be in); returns the largest result (-inf for
// none; NaN stays NaN and is passed over).
float softcap_values(const float* in, float* out, int64_t n, float cap);
float softcap_values_scalar(const float* in, float* out, int64_t n, float cap);

// The sum of v[i]^2 in double.
double sum_of_squares(const float* v, int64_t n);
double sum_of_squares_scalar(const float* v, int64_t n);

// One row of an RMS norm: out = v / sqrt(mean(v^2) + eps) * w.
void rms_norm_row_scalar(const float* v, const float* w, int64_t n, float eps, float* out);

}  // namespace tensor::detail
