// Numerically stable softmax, computed in float32.

#include <cmath>
#include <limits>

#include "elementwise.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

Array softmax(const Array& a, std::vector<int> axes) {
  if (axes.size() != 1) {
    // Reduced axes are kept at size 1 so m lines up with a. Subtracting the maximum makes the
    // largest exponent 0, so large finite scores cannot overflow: 1000 and 999 give 1 and about
    // 0.368.
    Array m = max(a, axes, true);
    Array e = exp(subtract(astype(a, float32), astype(m, float32)));
    return astype(divide(e, sum(e, axes, true)), a.dtype().is_floating() ? a.dtype() : float32);
  }
  const int ax = normalize_axis(axes[0], a.ndim(), "softmax");
  const Dtype t = a.dtype().is_floating() ? a.dtype() : float32;
  Array moved = moveaxis(a, ax, -1);
  const int64_t n = moved.shape(-1);
  Dense<float> d = dense<float>(moved, moved.shape());
  std::vector<float> out(static_cast<size_t>(moved.size()));
  // An empty softmax axis would divide by zero here; zero rows skips the loop instead.
  const int64_t rows = n ? moved.size() / n : 0;
  for (int64_t r = 0; r < rows; ++r) {
    const float* x = d.p + r * n * d.step;
    float* o = out.data() + r * n;
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) m = std::max(m, x[i * d.step]);
    float s = 0;
    // The row's maximum contributes exp(0) = 1, so for finite scores s is at least 1 and its
    // reciprocal is finite.
    for (int64_t i = 0; i < n; ++i) s += (o[i] = std::exp(x[i * d.step] - m));
    const float inv = 1.0f / s;
    for (int64_t i = 0; i < n; ++i) o[i] *= inv;
  }
  Array r = Array::uninitialized(moved.shape(), t);
  store(out.data(), r);
  return moveaxis(r, -1, ax);
}

}  // namespace tensor
