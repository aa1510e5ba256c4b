/*
 * Elementwise activations composed from array operations: an exact GELU through erf, and two
 * cheaper approximations of it.
 */
#include "tensor/nn/activations.h"

#include <cmath>

#include "tensor/ops.h"

namespace tensor::nn {

Array silu(const Array& x) { return multiply(x, sigmoid(x)); }

Array gelu(const Array& x) {
  return multiply(multiply(x, Array(0.5f)), add(Array(1.0f), erf(multiply(x, Array(float(M_SQRT1_2))))));
}

Array gelu_approx(const Array& x) {
  const float c = std::sqrt(2.0f / float(M_PI));
  Array inner = multiply(add(x, multiply(Array(0.044715f), multiply(x, square(x)))), Array(c));
  return multiply(multiply(x, Array(0.5f)), add(Array(1.0f), tanh(inner)));
}

// At x = 1 this gives about 0.846, against about 0.841 for the exact gelu.
Array gelu_fast_approx(const Array& x) { return multiply(x, sigmoid(multiply(x, Array(1.702f)))); }
Array quick_gelu(const Array& x) { return gelu_fast_approx(x); }
Array relu(const Array& x) { return maximum(x, Array(0)); }

}  // namespace tensor::nn
