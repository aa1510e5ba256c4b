/*
 * Declares a single-input module: callers run it through Module's operator(), its parameters load
 * through Module::update, and eps stays publicly writable.
 */
#pragma once
// Layer normalisation.

#include "tensor/nn/Module.h"

namespace tensor::nn {

class LayerNorm : public Module {
 public:
  explicit LayerNorm(int64_t dims, float eps = 1e-5f, bool affine = true, bool bias = true,
                     Dtype dtype = float32);
  std::string name() const override { return "LayerNorm"; }
  Array forward(const Array& x) override;
  float eps;
};

}  // namespace tensor::nn
