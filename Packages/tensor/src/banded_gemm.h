#pragma once
// x times the transpose of a weight matrix, in bands of its rows handed to OpenBLAS: rows
// stored otherwise (half precision, quantized) widened to floats first, float32 rows where
// they lie.

#include <cstdint>
#include <functional>

namespace tensor {
class ThreadPool;
}

namespace tensor::detail {

// Writes rows [r0, r1) of the weights as floats, K per row, into tile.
using BandFill = std::function<void(int64_t r0, int64_t r1, float* tile)>;

// out[m, r] (row stride ldo) = sum_k x[m, k] * w[r, k] for m < M and r < rows, x being M
// rows of K floats (zeros for K = 0). On a pool of several threads, each worker fills bands
// of its own rows into its own buffer and multiplies them on its own thread: OpenBLAS's
// threads linger spinning after each product, and every pool loop run beside them took two
// to three times as long. Without such a pool, the same bands one after another on the
// calling thread. The bands are cut alike whatever the pool, so a product gives the same
// bits on any. OpenBLAS is kept to its callers' threads while such products run (other
// OpenBLAS calls in the process meanwhile run on one thread too), and the thread count it
// had when the first of them began is restored when the last ends. An exception from fill
// reaches the caller, with the thread count restored.
void banded_gemm(const float* x, int64_t M, int64_t K, int64_t rows, float* out, int64_t ldo,
                 const BandFill& fill, ThreadPool* pool);

// The same for float32 rows w [rows, K], read where they lie (no band is copied); one row
// of x streams them once, as a matrix-vector product.
void banded_gemm_in_place(const float* x, int64_t M, int64_t K, const float* w, int64_t rows, float* out,
                          int64_t ldo, ThreadPool* pool);

}  // namespace tensor::detail
