#pragma once

#include "lm/model/ModelConfig.h"

#include <tensor/Array.h>

#include <cstdint>

namespace tensor {
class ThreadPool;
}

namespace lm::detail {

// The feed-forward's act(gate) * up in one pass over float32 arrays of one shape, on the
// pool for large arrays: silu, or GELU's tanh form.
tensor::Array gatedActivation(Activation act, const tensor::Array& gate, const tensor::Array& up,
                              tensor::ThreadPool* pool);

// out[i] = cap * tanh(in[i] / cap) over n values (out may be in); returns the largest
// result (-inf for none; NaN stays NaN and is passed over).
float softcapValues(const float* in, float* out, int64_t n, float cap);

// cap * tanh(x / cap) of an array (float32 out), on the pool for large arrays.
tensor::Array softcap(const tensor::Array& x, float cap, tensor::ThreadPool* pool);

// The sum of v[i]^2 in double, in sixteen independent partial sums: one running sum makes
// every addition wait for the last (a few microseconds for a hidden state of 2048).
double sumOfSquares(const float* v, int64_t n);

// One row of an RMS norm: out = v / sqrt(mean(v^2) + eps) * w.
void rmsNormRow(const float* v, const float* w, int64_t n, float eps, float* out);

// RMS norm over the last axis with a float32 weight, rows spread over the pool.
tensor::Array rmsNorm(const tensor::Array& x, const tensor::Array& weight, float eps, tensor::ThreadPool* pool);

// x + y for the residual stream (float32, one shape), on the pool for large arrays.
tensor::Array addResidual(const tensor::Array& x, const tensor::Array& y, tensor::ThreadPool* pool);

} // namespace lm::detail
