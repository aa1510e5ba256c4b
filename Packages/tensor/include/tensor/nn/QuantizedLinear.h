#pragma once
// A fully connected layer over quantized weights.

#include "tensor/nn/Linear.h"
#include "tensor/nn/Module.h"

namespace tensor {
class ThreadPool;
}

namespace tensor::nn {

// A Linear layer whose weight is stored quantized ("weight" uint32, "scales", "biases";
// "bias" when the layer has one). The pool, when set, runs the product on its threads.
class QuantizedLinear : public Module {
 public:
  QuantizedLinear(int64_t in, int64_t out, bool bias = true, int group_size = 64, int bits = 4,
                  Dtype dtype = float16);
  static std::shared_ptr<QuantizedLinear> from_linear(const Linear& l, int group_size, int bits);
  std::string name() const override { return "QuantizedLinear"; }
  Array forward(const Array& x) override;
  int group_size() const { return group_size_; }
  int bits() const { return bits_; }
  void set_thread_pool(ThreadPool* pool) { pool_ = pool; }

 private:
  int group_size_, bits_;
  ThreadPool* pool_ = nullptr;
};

}  // namespace tensor::nn
