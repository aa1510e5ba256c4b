#pragma once
// Walking strided views in row-major order, one innermost row at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "tensor/Array.h"

namespace tensor::detail {

// Calls f(offset, n, step) for every innermost row of a view with `shape`/`strides`:
// the row's elements are at offset + i*step for i < n. Rows come in row-major order.
template <class F>
void for_each_row(const Shape& shape, const Strides& strides, F&& f) {
  const int nd = int(shape.size());
  for (int64_t d : shape)
    if (d == 0) return;
  if (nd == 0) {
    f(int64_t(0), int64_t(1), int64_t(1));
    return;
  }
  const int64_t n = shape[nd - 1];
  const int64_t step = strides[nd - 1];
  std::vector<int64_t> idx(nd, 0);
  int64_t off = 0;
  while (true) {
    f(off, n, step);
    int ax = nd - 2;
    for (; ax >= 0; --ax) {
      off += strides[ax];
      if (++idx[ax] < shape[ax]) break;
      off -= strides[ax] * shape[ax];
      idx[ax] = 0;
    }
    if (ax < 0) return;
  }
}

// Strides of `a` seen as broadcast to `shape` (stride 0 on broadcast axes).
Strides broadcast_strides(const Array& a, const Shape& shape);

// Axis in [0, ndim) or an "[op] axis ... out of range" error.
int normalize_axis(int axis, int ndim, const char* op);
std::string shape_string(const Shape& s);

}  // namespace tensor::detail
