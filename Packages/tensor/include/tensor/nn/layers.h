#pragma once
// Layers with parameters. Each declares its parameters by shape (no memory committed)
// until weights are loaded with Module::update.

#include <optional>

#include "tensor/nn/Module.h"

namespace tensor {
class ThreadPool;
}

namespace tensor::nn {

// y = x W^T + b with W [out, in].
class Linear : public Module {
 public:
  Linear(int64_t in, int64_t out, bool bias = true, Dtype dtype = float32);
  std::string name() const override { return "Linear"; }
  Array forward(const Array& x) override;
};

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

// Rows of "weight" [num, dims] looked up by integer ids (checked).
class Embedding : public Module {
 public:
  Embedding(int64_t num, int64_t dims, Dtype dtype = float32);
  std::string name() const override { return "Embedding"; }
  Array forward(const Array& ids) override;
  // x W^T: the embedding used as the output projection (tied weights).
  Array as_linear(const Array& x);
};

class QuantizedEmbedding : public Module {
 public:
  QuantizedEmbedding(int64_t num, int64_t dims, int group_size = 64, int bits = 4, Dtype dtype = float16);
  static std::shared_ptr<QuantizedEmbedding> from_embedding(const Embedding& e, int group_size, int bits);
  std::string name() const override { return "QuantizedEmbedding"; }
  Array forward(const Array& ids) override;  // dequantizes only the rows asked for
  Array as_linear(const Array& x);
  int group_size() const { return group_size_; }
  int bits() const { return bits_; }
  void set_thread_pool(ThreadPool* pool) { pool_ = pool; }

 private:
  int group_size_, bits_;
  ThreadPool* pool_ = nullptr;
};

// x * rsqrt(mean(x^2) + eps) * weight over the last axis.
class RMSNorm : public Module {
 public:
  explicit RMSNorm(int64_t dims, float eps = 1e-5f, Dtype dtype = float32);
  std::string name() const override { return "RMSNorm"; }
  Array forward(const Array& x) override;
  float eps;
};

class LayerNorm : public Module {
 public:
  explicit LayerNorm(int64_t dims, float eps = 1e-5f, bool affine = true, bool bias = true,
                     Dtype dtype = float32);
  std::string name() const override { return "LayerNorm"; }
  Array forward(const Array& x) override;
  float eps;
};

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

// 2-D convolution over channels-last input [B, H, W, Cin] with weight [Cout, kh, kw, Cin].
class Conv2d : public Module {
 public:
  Conv2d(int64_t in, int64_t out, std::pair<int, int> kernel, std::pair<int, int> stride = {1, 1},
         std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1}, bool bias = true,
         Dtype dtype = float32);
  std::string name() const override { return "Conv2d"; }
  Array forward(const Array& x) override;
  std::pair<int, int> stride, padding, dilation;
};

// The convolution itself, for weight [Cout, kh, kw, Cin].
Array conv2d(const Array& x, const Array& weight, std::pair<int, int> stride = {1, 1},
             std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1});

// Hands `pool` to every quantized layer below `root` (null: they run on the caller only).
void set_thread_pool(Module& root, ThreadPool* pool);

// Nearest-neighbour upsampling of channels-last [B, H, W, C] by an integer factor.
Array upsample_nearest(const Array& x, int scale);

// Replaces, in place, every Linear and Embedding below `root` for which filter(path, module)
// holds (default: all whose input size is a multiple of group_size) by its quantized form.
void quantize(Module& root, int group_size = 64, int bits = 4,
              const std::function<bool(const std::string&, Module&)>& filter = {});

}  // namespace tensor::nn
