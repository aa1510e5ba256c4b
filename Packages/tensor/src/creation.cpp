// Creation: constant fills, ranges, identity and triangle matrices.

#include <cmath>
#include <stdexcept>

#include "elementwise.h"
#include "tensor/ops.h"

namespace tensor {

// Builds new arrays from a constant or a rule. Constants are written into the array's own storage,
// while ranges and matrices are first computed in a host vector that Array::from_vector turns into
// the requested dtype.
Array full(const Shape& shape, const Array& value, std::optional<Dtype> dtype) {
  // Any value that is not exactly one element must broadcast to the shape; a single element is
  // filled in whatever its rank.
  if (value.size() != 1) return astype(broadcast_to(value, shape), dtype.value_or(value.dtype()));
  const Dtype t = dtype.value_or(value.dtype());
  Array out = Array::empty(shape, t);
  const size_t item = t.size();
  // Eight bytes hold the widest dtype, int64. The value is converted once, then copied as raw
  // bytes.
  char one[8];
  detail::copy_to(value, one, t);
  char* p = out.mutable_data<char>();
  for (int64_t i = 0; i < out.size(); ++i) std::memcpy(p + i * item, one, item);
  return out;
}

// Relies on Array::empty returning zeroed storage.
Array zeros(const Shape& shape, Dtype dtype) { return Array::empty(shape, dtype); }
Array ones(const Shape& shape, Dtype dtype) { return full(shape, Array(1), dtype); }
Array zeros_like(const Array& a) { return zeros(a.shape(), a.dtype()); }
Array ones_like(const Array& a) { return ones(a.shape(), a.dtype()); }

Array arange(double start, double stop, double step, std::optional<Dtype> dtype) {
  if (step == 0 || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step))
    throw std::invalid_argument("[arange] bounds must be finite and step non-zero");
  // The stop is excluded: 0 to 5 by 2 gives ceil(2.5) = 3 values, 0, 2, 4. A step pointing away
  // from stop gives a count of zero or less, hence an empty array.
  const double n = std::ceil((stop - start) / step);
  // Checked before the cast, so an infinite or huge n never reaches int64_t.
  if (n > 1e12) throw std::invalid_argument("[arange] too many values");
  const int64_t count = n > 0 ? int64_t(n) : 0;
  const bool integral = start == std::floor(start) && stop == std::floor(stop) && step == std::floor(step);
  const Dtype t = dtype.value_or(integral ? int32 : float32);
  std::vector<double> v(static_cast<size_t>(count));
  // Multiplying by i avoids the rounding error that repeated addition would build up.
  for (int64_t i = 0; i < count; ++i) v[i] = start + double(i) * step;
  if (t.is_floating()) {
    std::vector<float> f(v.begin(), v.end());
    return Array::from_vector(f, {count}, t);
  }
  std::vector<int64_t> iv(static_cast<size_t>(count));
  // Fractions are cut toward zero: an integer dtype with step 0.5 yields 0, 0, 1, 1.
  for (int64_t i = 0; i < count; ++i) iv[i] = int64_t(v[i]);
  return Array::from_vector(iv, {count}, t);
}

Array arange(int64_t stop, Dtype dtype) { return arange(0.0, double(stop), 1.0, dtype); }

Array linspace(double start, double stop, int64_t num, Dtype dtype) {
  if (num < 0) throw std::invalid_argument("[linspace] num must be non-negative");
  std::vector<float> v(static_cast<size_t>(num));
  const double step = num > 1 ? (stop - start) / double(num - 1) : 0.0;
  for (int64_t i = 0; i < num; ++i) v[i] = float(start + double(i) * step);
  // Rounding in the step could miss the end point, so it is set exactly. A num of 1 yields just
  // start.
  if (num > 1) v[num - 1] = float(stop);
  return Array::from_vector(v, {num}, dtype);
}

Array tri(int64_t n, int64_t m, int64_t k, Dtype dtype) {
  std::vector<uint8_t> v(static_cast<size_t>(shape_size({n, m})));
  // k shifts the diagonal: for 3 columns and k 1, row 0 is 1, 1, 0; with k -1 it is all zeros.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < m; ++j) v[i * m + j] = j <= i + k;
  return Array::from_vector(v, {n, m}, dtype);
}

Array eye(int64_t n, Dtype dtype) {
  std::vector<uint8_t> v(static_cast<size_t>(shape_size({n, n})));
  for (int64_t i = 0; i < n; ++i) v[i * n + i] = 1;
  return Array::from_vector(v, {n, n}, dtype);
}

}  // namespace tensor
