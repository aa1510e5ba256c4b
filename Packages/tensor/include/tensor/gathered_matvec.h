#pragma once
// Products of gathered quantized matrices with their own vectors: the experts a
// mixture-of-experts layer routes a token to, read from the stacked tensors as they lie.
// Only the chosen matrices' rows are read; nothing is dequantized or copied.

#include <cstddef>
#include <cstdint>

#include "tensor/Array.h"
#include "tensor/quantized.h"

namespace tensor {

class ThreadPool;

// A stacked quantized tensor [count, rows, K * bits / 32] (scales and biases
// [count, rows, K / group_size]) as raw pointers, checked once when made.
struct StackedQuantizedRows {
  QuantizedRows first;  // matrix 0
  int64_t count = 0;
  // Matrix i (0 <= i < count): pointer arithmetic on the first.
  QuantizedRows at(int64_t i) const;
};
// Throws std::invalid_argument if the arrays are not three-dimensional, row-contiguous and
// of matching shapes, or the format is not supported.
StackedQuantizedRows stacked_quantized_rows(const Array& w, const Array& scales, const Array& biases,
                                            int group_size, int bits);

// out [matrix.rows] = x [matrix.K] @ dequantize(matrix).T.
struct GatheredProduct {
  const float* x = nullptr;
  QuantizedRows matrix;
  float* out = nullptr;
};

// Every product in one parallel loop over all their rows laid end to end, so a token's
// experts cost one hand-off to the pool. Products that share an x pointer share its
// preparation. All matrices have one K, bit width, group size and scale type (else
// std::invalid_argument). The sums equal quantized_matvec's.
void gathered_quantized_matvec(const GatheredProduct* products, size_t count, ThreadPool* pool = nullptr);

}  // namespace tensor
