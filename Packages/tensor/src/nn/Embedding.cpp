/*
 * Looks up rows of a [num, dims] weight by id, or reuses that weight transposed to project vectors
 * onto the ids.
 */
#include "tensor/nn/Embedding.h"

#include <stdexcept>

#include "tensor/ops.h"

namespace tensor::nn {

Embedding::Embedding(int64_t num, int64_t dims, Dtype dtype) {
  declare_parameter("weight", {num, dims}, dtype);
}

Array Embedding::forward(const Array& ids) { return take(param("weight"), ids, 0); }

Array Embedding::as_linear(const Array& x) { return matmul(x, transpose(param("weight"))); }

}  // namespace tensor::nn
