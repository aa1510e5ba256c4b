#pragma once
// Token embeddings.

#include "tensor/nn/Module.h"

namespace tensor::nn {

// Rows of "weight" [num, dims] looked up by integer ids (checked).
class Embedding : public Module {
 public:
  Embedding(int64_t num, int64_t dims, Dtype dtype = float32);
  std::string name() const override { return "Embedding"; }
  Array forward(const Array& ids) override;
  // x W^T: the embedding used as the output projection (tied weights).
  Array as_linear(const Array& x);
};

}  // namespace tensor::nn
