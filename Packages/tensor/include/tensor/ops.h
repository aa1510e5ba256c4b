#pragma once
// The array operations, with numpy/MLX names and meaning. Each validates its arguments
// (throwing std::invalid_argument with an "[op]" prefix), promotes and broadcasts, then
// runs a kernel on valid input.

#include <optional>
#include <vector>

#include "tensor/Array.h"

namespace tensor {

// ---- types and broadcasting ----
// The type of `a op b`, honouring weak scalars.
Dtype result_type(const Array& a, const Array& b);
Shape broadcast_shapes(const Shape& a, const Shape& b);

// ---- creation ----
Array zeros(const Shape& shape, Dtype dtype = float32);
Array ones(const Shape& shape, Dtype dtype = float32);
Array full(const Shape& shape, const Array& value, std::optional<Dtype> dtype = {});
Array zeros_like(const Array& a);
Array ones_like(const Array& a);
// Values start, start+step, ... below stop. Integer dtype when all three are integers.
Array arange(double start, double stop, double step = 1.0, std::optional<Dtype> dtype = {});
Array arange(int64_t stop, Dtype dtype = int32);
// `num` evenly spaced values from start to stop inclusive.
Array linspace(double start, double stop, int64_t num = 50, Dtype dtype = float32);
// Square identity matrix.
Array eye(int64_t n, Dtype dtype = float32);
// Lower triangle of ones (k shifts the diagonal), as MLX's tri.
Array tri(int64_t n, int64_t m, int64_t k = 0, Dtype dtype = float32);

// ---- casts and copies ----
// Converts to `dtype`: floats to integers truncate toward zero, NaN becomes 0, values out
// of range saturate.
Array astype(const Array& a, Dtype dtype);
// A row-contiguous copy (a no-op view when already contiguous).
Array contiguous(const Array& a);
Array copy(const Array& a);

// ---- shape ----
Array reshape(const Array& a, Shape shape);  // one -1 extent is inferred
Array flatten(const Array& a, int start_axis = 0, int end_axis = -1);
Array transpose(const Array& a, std::vector<int> axes);
Array transpose(const Array& a);  // reverses the axes
Array swapaxes(const Array& a, int axis1, int axis2);
Array moveaxis(const Array& a, int source, int destination);
Array expand_dims(const Array& a, int axis);
Array expand_dims(const Array& a, std::vector<int> axes);
Array squeeze(const Array& a);
Array squeeze(const Array& a, std::vector<int> axes);
Array broadcast_to(const Array& a, const Shape& shape);
std::vector<Array> broadcast_arrays(const std::vector<Array>& arrays);
Array concatenate(const std::vector<Array>& arrays, int axis = 0);
Array stack(const std::vector<Array>& arrays, int axis = 0);
std::vector<Array> split(const Array& a, int num_splits, int axis = 0);
std::vector<Array> split(const Array& a, const std::vector<int64_t>& indices, int axis = 0);
// Basic slicing: start/stop/step per axis (missing trailing axes are taken whole).
// Negative starts and stops count from the end; out-of-range bounds are clipped as numpy does.
Array slice(const Array& a, const std::vector<int64_t>& start, const std::vector<int64_t>& stop,
            const std::vector<int64_t>& strides = {});
// a[..., start:stop, ...] along one axis.
Array slice_axis(const Array& a, int axis, int64_t start, int64_t stop, int64_t step = 1);
// Repeats each element `repeats` times along `axis`.
Array repeat(const Array& a, int64_t repeats, int axis);
Array tile(const Array& a, const std::vector<int64_t>& reps);
// Constant padding: (before, after) per axis in axes order.
Array pad(const Array& a, const std::vector<int>& axes,
          const std::vector<std::pair<int64_t, int64_t>>& widths, const Array& value = Array(0));

// ---- element-wise: unary ----
Array abs(const Array& a);
Array negative(const Array& a);
Array sign(const Array& a);
Array square(const Array& a);
Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array reciprocal(const Array& a);
Array exp(const Array& a);
Array expm1(const Array& a);
Array log(const Array& a);
Array log1p(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array tanh(const Array& a);
Array sigmoid(const Array& a);
Array erf(const Array& a);
Array floor(const Array& a);
Array ceil(const Array& a);
Array round(const Array& a);  // halves to even, as numpy
Array logical_not(const Array& a);
Array isnan(const Array& a);
Array isinf(const Array& a);
Array stop_gradient(const Array& a);

// ---- element-wise: binary (broadcasting, weak scalars) ----
Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
Array divide(const Array& a, const Array& b);  // integers divide as floats
Array floor_divide(const Array& a, const Array& b);
Array remainder(const Array& a, const Array& b);  // sign of the divisor, as numpy
Array power(const Array& a, const Array& b);
Array maximum(const Array& a, const Array& b);
Array minimum(const Array& a, const Array& b);
Array arctan2(const Array& a, const Array& b);
Array equal(const Array& a, const Array& b);
Array not_equal(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array less_equal(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greater_equal(const Array& a, const Array& b);
Array logical_and(const Array& a, const Array& b);
Array logical_or(const Array& a, const Array& b);
Array clip(const Array& a, std::optional<Array> lo, std::optional<Array> hi);
// cond ? x : y, broadcasting all three.
Array where(const Array& cond, const Array& x, const Array& y);

Array operator+(const Array& a, const Array& b);
Array operator-(const Array& a, const Array& b);
Array operator*(const Array& a, const Array& b);
Array operator/(const Array& a, const Array& b);
Array operator-(const Array& a);

// ---- reductions (an empty axes list reduces over every axis) ----
Array sum(const Array& a, std::vector<int> axes = {}, bool keepdims = false);
Array mean(const Array& a, std::vector<int> axes = {}, bool keepdims = false);
// Biased variance (divides by N - ddof).
Array var(const Array& a, std::vector<int> axes = {}, bool keepdims = false, int ddof = 0);
Array max(const Array& a, std::vector<int> axes = {}, bool keepdims = false);
Array min(const Array& a, std::vector<int> axes = {}, bool keepdims = false);
Array prod(const Array& a, std::vector<int> axes = {}, bool keepdims = false);
Array all(const Array& a, std::vector<int> axes = {}, bool keepdims = false);
Array any(const Array& a, std::vector<int> axes = {}, bool keepdims = false);
Array logsumexp(const Array& a, std::vector<int> axes = {}, bool keepdims = false);
// Index of the first largest (smallest) value along `axis`, uint32 as in MLX.
Array argmax(const Array& a, int axis, bool keepdims = false);
Array argmax(const Array& a);  // over the flattened array
Array argmin(const Array& a, int axis, bool keepdims = false);
Array cumsum(const Array& a, int axis, bool reverse = false, bool inclusive = true);

// ---- indexing (indices are checked: out of range throws) ----
// Picks entries of `a` along `axis` by integer `indices`; the result has indices' shape
// in place of that axis.
Array take(const Array& a, const Array& indices, int axis);
Array take_along_axis(const Array& a, const Array& indices, int axis);
// Writes `values` into a copy of `a` at `indices` along `axis` (put_along_axis).
Array put_along_axis(const Array& a, const Array& indices, const Array& values, int axis);
// The k largest values along `axis`, largest first.
Array topk(const Array& a, int k, int axis = -1);
Array sort(const Array& a, int axis = -1);
Array argsort(const Array& a, int axis = -1);

// ---- linear algebra ----
// Batched matrix product with broadcast batch axes; 1-D operands are promoted as numpy.
// Float32 through OpenBLAS; float16/bfloat16 are widened and accumulate in float32.
Array matmul(const Array& a, const Array& b);
// c*beta + (a@b)*alpha
Array addmm(const Array& c, const Array& a, const Array& b, float alpha = 1.0f, float beta = 1.0f);
Array outer(const Array& a, const Array& b);

// ---- normalisation and activations over the last axis ----
// exp(x - max) / sum, computed in float32; result in the input's dtype.
Array softmax(const Array& a, std::vector<int> axes = {-1});

}  // namespace tensor
