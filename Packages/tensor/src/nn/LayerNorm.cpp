/*
 * Wraps fast::layer_norm with an optional learned scale and shift.
 */
#include "tensor/nn/LayerNorm.h"

#include <stdexcept>

#include "tensor/fast.h"
#include "tensor/ops.h"

namespace tensor::nn {

LayerNorm::LayerNorm(int64_t dims, float eps_, bool affine, bool bias, Dtype dtype) : eps(eps_) {
  if (affine) {
    register_parameter("weight", ones({dims}, dtype));
    // The bias flag counts only when affine is set; forward passes an empty optional for whichever
    // parameter was not registered.
    if (bias) register_parameter("bias", zeros({dims}, dtype));
  }
}

Array LayerNorm::forward(const Array& x) {
  std::optional<Array> w, b;
  if (has_parameter("weight")) w = param("weight");
  if (has_parameter("bias")) b = param("bias");
  return fast::layer_norm(x, w, b, eps);
}

}  // namespace tensor::nn
