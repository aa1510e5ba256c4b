#pragma once
// Activation functions, MLX's definitions.

#include "tensor/Array.h"

namespace tensor::nn {

Array silu(const Array& x);              // x * sigmoid(x)
Array gelu(const Array& x);              // 0.5 x (1 + erf(x / sqrt 2))
Array gelu_approx(const Array& x);       // 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3)))
Array gelu_fast_approx(const Array& x);  // x * sigmoid(1.702 x)
Array relu(const Array& x);
Array quick_gelu(const Array& x);  // same as gelu_fast_approx (CLIP's name)

}  // namespace tensor::nn
