#pragma once
// Products with float16 or bfloat16 weight matrices as checkpoints store them.

#include <cstdint>

#include "tensor/Dtype.h"

namespace tensor {

class ThreadPool;

// out [M, N] = x [M, K] (float32, row-major) times the transpose of w [N, K] (float16 or
// bfloat16 bits, row-major), in float32. With fewer than 16 rows of x (decoding) w is
// streamed from memory once, where it lies, and widened in registers on the pool's
// threads; with more, bands of w (at most 64 MiB of floats, in a buffer the thread keeps)
// are widened and multiplied by OpenBLAS.
void half_linear(const float* x, int64_t M, const uint16_t* w, Dtype w_type, int64_t N, int64_t K, float* out,
                 ThreadPool* pool);

}  // namespace tensor
