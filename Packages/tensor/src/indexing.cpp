// Gathers, scatters and sorting along an axis. Every index is checked.

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#include "elementwise.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

namespace {

void require_integer(const Array& idx, const char* op) {
  if (!idx.dtype().is_integral())
    throw std::invalid_argument(std::string("[") + op + "] indices must be integers, not " +
                                dtype_name(idx.dtype()));
}

// Negative indices count from the end (as MLX); anything else outside [0, n) is an error.
int64_t checked_index(int64_t i, int64_t n, const char* op) {
  // For n = 5, -1 becomes 4, while -6 becomes -1 and is rejected; the error reports the index as
  // the caller gave it.
  const int64_t j = i < 0 ? i + n : i;
  if (j < 0 || j >= n)
    throw std::out_of_range(std::string("[") + op + "] index " + std::to_string(i) +
                            " is out of range for an axis of size " + std::to_string(n));
  return j;
}

}  // namespace

Array take(const Array& a, const Array& indices, int axis) {
  require_integer(indices, "take");
  const int ax = normalize_axis(axis, a.ndim(), "take");
  const int64_t n = a.shape()[ax];
  std::vector<int64_t> idx = indices.to_vector<int64_t>();
  // All indices are checked and made non-negative before the output is allocated, so the copy loop
  // below needs no test.
  for (int64_t& i : idx) i = checked_index(i, n, "take");
  // Output: a.shape[:ax] + indices.shape + a.shape[ax+1:]
  Shape shape(a.shape().begin(), a.shape().begin() + ax);
  // The shape of indices replaces the axis: a of [2, 5, 3] with 4 indices on axis 1 gives [2, 4,
  // 3]; a rank-0 indices array drops the axis.
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), a.shape().begin() + ax + 1, a.shape().end());
  Array src = contiguous(a);
  Array r = Array::empty(shape, a.dtype());
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < ax; ++i) outer *= a.shape()[i];
  for (int i = ax + 1; i < a.ndim(); ++i) inner *= a.shape()[i];
  // Everything after the axis moves as one block of bytes, whatever the dtype. In the [2, 5, 3]
  // case there are 2 outer steps and blocks of 3 elements.
  const size_t chunk = size_t(inner) * a.itemsize();
  const char* in = src.data<char>();
  char* out = r.mutable_data<char>();
  for (int64_t o = 0; o < outer; ++o)
    for (size_t k = 0; k < idx.size(); ++k)
      std::memcpy(out + (o * int64_t(idx.size()) + int64_t(k)) * int64_t(chunk),
                  in + (o * n + idx[k]) * int64_t(chunk), chunk);
  return r;
}

Array take_along_axis(const Array& a, const Array& indices, int axis) {
  require_integer(indices, "take_along_axis");
  const int ax = normalize_axis(axis, a.ndim(), "take_along_axis");
  if (indices.ndim() != a.ndim())
    throw std::invalid_argument("[take_along_axis] indices must have the array's rank");
  // Broadcast everything but the axis.
  Shape ishape = indices.shape(), ashape = a.shape();
  // The axis is set to 1 in both shapes so that its two lengths, which may differ, take no part in
  // the broadcast; each is put back afterwards.
  ishape[ax] = 1;
  ashape[ax] = 1;
  Shape common = broadcast_shapes(ishape, ashape);
  Shape out_shape = common;
  out_shape[ax] = indices.shape()[ax];
  Shape src_shape = common;
  src_shape[ax] = a.shape()[ax];
  Array src = moveaxis(broadcast_to(a, src_shape), ax, -1);
  Array idx = moveaxis(broadcast_to(indices, out_shape), ax, -1);
  std::vector<int64_t> iv = idx.to_vector<int64_t>();
  const int64_t n = src.shape(-1), m = idx.shape(-1);
  // An empty index axis would divide by zero; it gives no rows instead.
  const int64_t rows = m ? int64_t(iv.size()) / m : 0;
  Array sc = contiguous(src);
  Array r = Array::empty(idx.shape(), a.dtype());
  const size_t item = a.itemsize();
  const char* in = sc.data<char>();
  char* out = r.mutable_data<char>();
  for (int64_t row = 0; row < rows; ++row)
    for (int64_t k = 0; k < m; ++k) {
      const int64_t j = checked_index(iv[row * m + k], n, "take_along_axis");
      std::memcpy(out + (row * m + k) * item, in + (row * n + j) * item, item);
    }
  // The result was filled with the axis last, so it is moved back to its place.
  return moveaxis(r, -1, ax);
}

// Returns a changed copy and leaves a as it was. Indices and values are broadcast to a, never a to
// them. When an index repeats within a row, the later value overwrites the earlier one.
Array put_along_axis(const Array& a, const Array& indices, const Array& values, int axis) {
  require_integer(indices, "put_along_axis");
  const int ax = normalize_axis(axis, a.ndim(), "put_along_axis");
  if (indices.ndim() != a.ndim())
    throw std::invalid_argument("[put_along_axis] indices must have the array's rank");
  Array r = moveaxis(copy(moveaxis(a, ax, -1)), -1, ax);  // contiguous with ax last
  Array rm = moveaxis(r, ax, -1);
  Shape ishape = rm.shape();
  ishape.back() = indices.shape()[ax];
  Array idx = contiguous(broadcast_to(moveaxis(indices, ax, -1), ishape));
  // values takes the shape of indices first, then follows the same axis move, so each value stays
  // paired with its index. The cast to a's dtype is what lets the loop copy raw bytes.
  Array val = contiguous(
      astype(broadcast_to(moveaxis(broadcast_to(values, indices.shape()), ax, -1), ishape), a.dtype()));
  std::vector<int64_t> iv = idx.to_vector<int64_t>();
  const int64_t n = rm.shape(-1), m = ishape.back();
  const int64_t rows = m ? int64_t(iv.size()) / m : 0;
  const size_t item = a.itemsize();
  // Writes go straight to the storage, with no offset or strides applied. This depends on r being
  // a view of the fresh copy, whose rows run along the axis.
  char* out = static_cast<char*>(r.storage()->ptr);
  const char* in = val.data<char>();
  for (int64_t row = 0; row < rows; ++row)
    for (int64_t k = 0; k < m; ++k) {
      // A bad index can throw after some writes, but only the local copy has changed by then.
      const int64_t j = checked_index(iv[row * m + k], n, "put_along_axis");
      std::memcpy(out + (row * n + j) * item, in + (row * m + k) * item, item);
    }
  return r;
}

// Sorts positions rather than values, ascending and stable: [3, 1, 3] gives [1, 0, 2].
Array argsort(const Array& a, int axis) {
  const int ax = normalize_axis(axis, a.ndim(), "argsort");
  Array moved = moveaxis(a, ax, -1);
  const int64_t n = moved.shape(-1);
  std::vector<uint32_t> out(static_cast<size_t>(moved.size()));
  const int64_t rows = n ? moved.size() / n : 0;
  // Integers keep their own values: as floats, neighbours past 2^24 would tie.
  auto sort_rows = [&](const auto& v) {
    for (int64_t r = 0; r < rows; ++r) {
      uint32_t* o = out.data() + r * n;
      std::iota(o, o + n, 0u);
      const auto* x = v.data() + r * n;
      std::stable_sort(o, o + n, [x](uint32_t i, uint32_t j) {
        // The test of x[i] must come first: two NaNs then compare as equal, which keeps the strict
        // weak ordering stable_sort requires.
        if constexpr (std::is_floating_point_v<std::decay_t<decltype(*x)>>) {
          // NaN sorts last, as numpy.
          if (std::isnan(x[i])) return false;
          if (std::isnan(x[j])) return true;
        }
        return x[i] < x[j];
      });
    }
  };
  if (moved.dtype().is_floating())
    sort_rows(moved.to_vector<float>());
  else
    sort_rows(moved.to_vector<int64_t>());
  return moveaxis(Array::from_vector(out, moved.shape(), uint32), -1, ax);
}

Array sort(const Array& a, int axis) { return take_along_axis(a, argsort(a, axis), axis); }

// Returns the k largest values, largest first; equal ones keep their order along the axis, and k =
// 0 gives an empty axis.
Array topk(const Array& a, int k, int axis) {
  const int ax = normalize_axis(axis, a.ndim(), "topk");
  if (k < 0 || k > a.shape()[ax])
    throw std::invalid_argument("[topk] k = " + std::to_string(k) + " is out of range");
  // Negating turns the ascending sort into a descending one: [4, 9, 7] gives order [1, 2, 0], so k
  // = 2 yields [9, 7]. A negated NaN is still NaN and stays last.
  Array order = argsort(negative(astype(a, float32)), ax);
  // The values are read from a itself, so the result keeps its dtype; the float32 copy only
  // decides the order.
  return take_along_axis(a, slice_axis(order, ax, 0, k), ax);
}

}  // namespace tensor
