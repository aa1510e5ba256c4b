/*
 * Scales inputs through fast::rms_norm with a learned weight that starts at ones and has no bias.
 */
#include "tensor/nn/RMSNorm.h"

#include <stdexcept>

#include "tensor/fast.h"
#include "tensor/ops.h"

namespace tensor::nn {

RMSNorm::RMSNorm(int64_t dims, float eps_, Dtype dtype) : eps(eps_) {
  register_parameter("weight", ones({dims}, dtype));
}

Array RMSNorm::forward(const Array& x) { return fast::rms_norm(x, param("weight"), eps); }

}  // namespace tensor::nn
