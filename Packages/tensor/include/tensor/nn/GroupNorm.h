#pragma once
// Group normalisation over channels-last input.

#include "tensor/nn/Module.h"

namespace tensor::nn {

// Group normalisation over channels-last input [B, ..., C]. pytorch_compatible groups
// consecutive channels (channel c in group c / (C / G)), as PyTorch does; otherwise
// channel c belongs to group c % G, MLX's default.
class GroupNorm : public Module {
 public:
  GroupNorm(int64_t groups, int64_t dims, float eps = 1e-5f, bool affine = true,
            bool pytorch_compatible = false, Dtype dtype = float32);
  std::string name() const override { return "GroupNorm"; }
  Array forward(const Array& x) override;
  int64_t groups;
  float eps;
  bool pytorch_compatible;
};

}  // namespace tensor::nn
