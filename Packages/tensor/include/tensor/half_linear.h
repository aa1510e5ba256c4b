#pragma once
// Products with weight matrices as checkpoints store them: float16 or bfloat16, and float32.

#include <cstdint>

#include "tensor/Dtype.h"

namespace tensor {

class ThreadPool;

// out [M, N] = x [M, K] (float32, row-major) times the transpose of w [N, K] (float16 or
// bfloat16 bits, row-major), in float32. With fewer than 16 rows of x (decoding) w is
// streamed from memory once, where it lies, and widened in registers on the pool's
// threads; with more, bands of w are widened into a buffer each thread keeps and multiplied
// by OpenBLAS on the pool's threads (OpenBLAS kept to them meanwhile), or without a pool of
// several threads on the calling thread alone. The result is the same to the bit on any pool.
void half_linear(const float* x, int64_t M, const uint16_t* w, Dtype w_type, int64_t N, int64_t K, float* out,
                 ThreadPool* pool);

// out [M, N] = x [M, K] times the transpose of float32 w [N, K], both row-major: OpenBLAS
// over bands of w's rows where they lie, on the pool's threads or the calling thread as for
// half_linear (so that OpenBLAS's own threads do not spin beside the pool's loops afterwards).
void float_linear(const float* x, int64_t M, const float* w, int64_t N, int64_t K, float* out,
                  ThreadPool* pool);

}  // namespace tensor
