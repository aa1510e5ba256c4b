#pragma once
// x times the transpose of a weight matrix that is not stored as float32 (half-precision or
// quantized rows): bands of rows are widened to floats and handed to OpenBLAS.

#include <cstdint>
#include <functional>

namespace tensor {
class ThreadPool;
}

namespace tensor::detail {

// Writes rows [r0, r1) of the weights as floats, K per row, into tile.
using BandFill = std::function<void(int64_t r0, int64_t r1, float* tile)>;

// out[m, r] (row stride ldo) = sum_k x[m, k] * w[r, k] for m < M and r < rows, x being M
// rows of K floats. With a pool, each worker fills bands of its own rows into its own buffer
// and multiplies them on its own thread: OpenBLAS's threads linger spinning after each
// product, and every pool loop run beside them took two to three times as long. OpenBLAS
// is kept to its callers' threads while such products run (other OpenBLAS calls in the
// process meanwhile run on one thread too), and its thread count is restored after.
// Without a pool, one band at a time, each on OpenBLAS's threads.
void banded_gemm(const float* x, int64_t M, int64_t K, int64_t rows, float* out, int64_t ldo, const BandFill& fill,
                 ThreadPool* pool);

}  // namespace tensor::detail
