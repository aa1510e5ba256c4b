#pragma once
// A fully connected layer.

#include "tensor/nn/Module.h"

namespace tensor::nn {

// y = x W^T + b with W [out, in].
class Linear : public Module {
 public:
  Linear(int64_t in, int64_t out, bool bias = true, Dtype dtype = float32);
  std::string name() const override { return "Linear"; }
  Array forward(const Array& x) override;
};

}  // namespace tensor::nn
