/*
 * Applies x times the transposed [out, in] weight, then adds the bias if the constructor declared
 * one; the constructor assigns no values.
 */
#include "tensor/nn/Linear.h"

#include <stdexcept>

#include "tensor/ops.h"

namespace tensor::nn {

Linear::Linear(int64_t in, int64_t out, bool bias, Dtype dtype) {
  declare_parameter("weight", {out, in}, dtype);
  if (bias) declare_parameter("bias", {out}, dtype);
}

Array Linear::forward(const Array& x) {
  Array y = matmul(x, transpose(param("weight")));
  return has_parameter("bias") ? add(y, param("bias")) : y;
}

}  // namespace tensor::nn
