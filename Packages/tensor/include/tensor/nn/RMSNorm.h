#pragma once
// Root-mean-square normalisation.

#include "tensor/nn/Module.h"

namespace tensor::nn {

// x * rsqrt(mean(x^2) + eps) * weight over the last axis.
class RMSNorm : public Module {
 public:
  explicit RMSNorm(int64_t dims, float eps = 1e-5f, Dtype dtype = float32);
  std::string name() const override { return "RMSNorm"; }
  Array forward(const Array& x) override;
  float eps;
};

}  // namespace tensor::nn
