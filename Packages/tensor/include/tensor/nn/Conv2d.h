#pragma once
// 2-D convolution (channels last) and nearest upsampling.

#include "tensor/nn/Module.h"

namespace tensor::nn {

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

// Nearest-neighbour upsampling of channels-last [B, H, W, C] by an integer factor.
Array upsample_nearest(const Array& x, int scale);

}  // namespace tensor::nn
