#pragma once

#include <tensor/Array.h>

namespace tensor {
class ThreadPool;
}

namespace lm::detail {

// The feed-forward's silu(gate) * up in one pass over float32 arrays of one shape, on the
// pool for large arrays.
tensor::Array siluGate(const tensor::Array& gate, const tensor::Array& up, tensor::ThreadPool* pool);

// RMS norm over the last axis with a float32 weight, rows spread over the pool; the same
// float operations as the array library's rms_norm.
tensor::Array rmsNorm(const tensor::Array& x, const tensor::Array& weight, float eps, tensor::ThreadPool* pool);

// x + y for the residual stream (float32, one shape), on the pool for large arrays.
tensor::Array addResidual(const tensor::Array& x, const tensor::Array& y, tensor::ThreadPool* pool);

} // namespace lm::detail
