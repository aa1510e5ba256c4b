#pragma once
// Shared plumbing of element-wise kernels: inputs are brought to a dense buffer of the
// compute type (float for floating results, int64 for integers), the op runs on plain
// pointers, and the result is stored in the output dtype.

#include <type_traits>
#include <vector>

#include "iterate.h"
#include "tensor/Array.h"
#include "tensor/detail/Convert.h"

namespace tensor::detail {

// An operand ready for a kernel: element i is p[i * step] (step 0 for a single value).
template <class C>
struct Dense {
  const C* p = nullptr;
  int64_t step = 1;
  std::vector<C> own;
  Array hold;  // keeps borrowed storage alive
};

// `a` broadcast to `shape`, as compute type C.
template <class C>
Dense<C> dense(const Array& a, const Shape& shape) {
  Dense<C> d;
  if (a.size() == 1) {
    d.own.resize(1);
    copy_to(a, d.own.data(), dtype_of<C>());
    d.p = d.own.data();
    d.step = 0;
    return d;
  }
  if (a.shape() == shape && a.is_row_contiguous() && a.dtype() == dtype_of<C>()) {
    d.hold = a;
    d.p = a.data<C>();
    return d;
  }
  Array view(a.storage(), shape, broadcast_strides(a, shape), a.offset(), a.dtype());
  d.own.resize(size_t(shape_size(shape)));
  copy_to(view, d.own.data(), dtype_of<C>());
  d.p = d.own.data();
  return d;
}

// Calls f(C{}) with the compute type of dtype t.
template <class F>
decltype(auto) dispatch_compute(Dtype t, F&& f) {
  if (t.is_floating()) return f(float{});
  return f(int64_t{});
}

// Stores n compute values into `out` of dtype `t`.
template <class C>
void store(const C* src, Array& out) {
  convert_contiguous(src, dtype_of<C>(), out.mutable_data<char>(), out.dtype(), out.size());
}

// Integer arithmetic that wraps instead of overflowing (as the hardware, and MLX, do).
inline int64_t wrap_add(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
inline int64_t wrap_sub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
inline int64_t wrap_mul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

}  // namespace tensor::detail
