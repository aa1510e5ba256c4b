// Shape operations: views where the layout allows, copies otherwise.

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "elementwise.h"
#include "tensor/ops.h"

namespace tensor {

using detail::copy_to;

namespace {

// Rearranges arrays by building a new shape, strides and offset over the same storage where that
// suffices, as in transposing, slicing, squeezing and broadcasting. Strides and offsets count
// elements, not bytes. reshape needs row-major elements, so it goes through contiguous, which
// copies other layouts. repeat and tile broadcast to a larger view, copy it and fold the axes
// together, while concatenate and pad allocate the result and fill a window of it. Negative axes
// count from the end, and bad arguments throw std::invalid_argument.
int norm_axis(int axis, int ndim, const char* op) {
  const int ax = axis < 0 ? axis + ndim : axis;
  if (ax < 0 || ax >= ndim)
    throw std::invalid_argument(std::string("[") + op + "] axis " + std::to_string(axis) +
                                " is out of range for an array with " + std::to_string(ndim) + " dimensions");
  return ax;
}

std::string shape_str(const Shape& s) {
  std::string r = "(";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) r += ',';
    r += std::to_string(s[i]);
  }
  return r + ")";
}

// The result shares a's storage, so a write through either one shows in the other.
Array view_of(const Array& a, Shape shape, Strides strides, int64_t offset) {
  return Array(a.storage(), std::move(shape), std::move(strides), offset, a.dtype());
}

}  // namespace

namespace detail {
// Lines the shapes up at their last axes and gives stretched or added axes stride 0, so that one
// element is read again and again. Shape (3,1) with strides (1,1), taken to (2,3,4), gives strides
// (0,1,0). shape must have at least as many axes as a; broadcast_to checks that first.
Strides broadcast_strides(const Array& a, const Shape& shape) {
  const int nd = int(shape.size());
  const int off = nd - a.ndim();
  Strides s(nd, 0);
  for (int i = 0; i < a.ndim(); ++i) {
    if (a.shape()[i] == shape[i + off])
      s[i + off] = a.strides()[i];
    else if (a.shape()[i] != 1)
      throw std::invalid_argument("[broadcast] cannot broadcast " + shape_str(a.shape()) + " to " +
                                  shape_str(shape));
  }
  return s;
}
int normalize_axis(int axis, int ndim, const char* op) { return norm_axis(axis, ndim, op); }
std::string shape_string(const Shape& s) { return shape_str(s); }
}  // namespace detail

Dtype result_type(const Array& a, const Array& b) {
  // Two weak or two strong operands promote as equals; the rules below are for one of each.
  if (a.is_weak() == b.is_weak()) return promote_types(a.dtype(), b.dtype());
  const Array& weak = a.is_weak() ? a : b;
  const Array& strong = a.is_weak() ? b : a;
  // A weak scalar only widens the kind: a float scalar makes an integer array float32,
  // an integer scalar makes a bool array int32; otherwise the array's type stands.
  if (weak.dtype().is_floating() && !strong.dtype().is_floating()) return float32;
  if (weak.dtype().is_integral() && strong.dtype() == bool_) return int32;
  // A weak float beside a float16 array ends here and leaves float16, so a scalar does not widen
  // the array.
  return strong.dtype();
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    // Axes missing at the front count as 1: (3,1) with (2,1,4) gives (2,3,4).
    const int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      throw std::invalid_argument("[broadcast_shapes] shapes " + shape_str(a) + " and " + shape_str(b) +
                                  " cannot be broadcast");
    // Taking the other extent when one is 1 also covers zero: 1 against 0 gives 0.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// May hand back a itself, so use copy where the result must have storage of its own.
Array contiguous(const Array& a) {
  if (a.is_row_contiguous()) return a;
  return copy(a);
}

// The output may start uninitialized because copy_to fills it. contiguous relies on the result
// being row-major.
Array copy(const Array& a) {
  Array out = Array::uninitialized(a.shape(), a.dtype());
  copy_to(a, out.mutable_data<char>(), a.dtype());
  return out;
}

// Converts into new storage even when the dtype already matches. concatenate depends on the result
// being packed in row-major order whatever the layout of a.
Array astype(const Array& a, Dtype dtype) {
  Array out = Array::uninitialized(a.shape(), dtype);
  copy_to(a, out.mutable_data<char>(), dtype);
  return out;
}

Array reshape(const Array& a, Shape shape) {
  int infer = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) throw std::invalid_argument("[reshape] only one dimension can be -1");
      infer = int(i);
    } else if (shape[i] < 0) {
      throw std::invalid_argument("[reshape] negative dimension");
    } else if (shape[i] != 0 && known > std::numeric_limits<int64_t>::max() / shape[i]) {
      throw std::invalid_argument("[reshape] shape " + shape_str(shape) + " is too large");
    } else {
      known *= shape[i];
    }
  }
  if (infer >= 0) {
    // With 12 elements, {3, -1} has known = 3 and infers 4. When known is 0, many sizes would fit,
    // so nothing is inferred.
    if (known == 0 || a.size() % known != 0)
      throw std::invalid_argument("[reshape] cannot infer the size of " + shape_str(shape) + " for " +
                                  std::to_string(a.size()) + " elements");
    shape[infer] = a.size() / known;
  }
  if (shape_size(shape) != a.size())
    throw std::invalid_argument("[reshape] cannot reshape " + shape_str(a.shape()) + " to " +
                                shape_str(shape));
  // A transposed or stepped view is copied here, while a row-major one keeps its storage. Storage
  // and offset below must therefore both come from src, not from a.
  Array src = contiguous(a);
  Strides strides = row_major_strides(shape);
  Array out(src.storage(), std::move(shape), std::move(strides), src.offset(), src.dtype());
  return out;
}

Array flatten(const Array& a, int start_axis, int end_axis) {
  // A scalar has no axis to merge, so it becomes shape (1).
  if (a.ndim() == 0) return reshape(a, {1});
  const int s = norm_axis(start_axis, a.ndim(), "flatten");
  const int e = norm_axis(end_axis, a.ndim(), "flatten");
  if (s > e) throw std::invalid_argument("[flatten] start axis after end axis");
  Shape shape(a.shape().begin(), a.shape().begin() + s);
  int64_t n = 1;
  // Axes s to e, both included, merge into one: (2,3,4) with axes 1 to 2 gives (2,12).
  for (int i = s; i <= e; ++i) n *= a.shape()[i];
  shape.push_back(n);
  shape.insert(shape.end(), a.shape().begin() + e + 1, a.shape().end());
  return reshape(a, shape);
}

Array transpose(const Array& a, std::vector<int> axes) {
  if (int(axes.size()) != a.ndim())
    throw std::invalid_argument("[transpose] expected " + std::to_string(a.ndim()) + " axes");
  std::vector<bool> seen(a.ndim(), false);
  Shape shape(a.ndim());
  Strides strides(a.ndim());
  for (int i = 0; i < a.ndim(); ++i) {
    const int ax = norm_axis(axes[i], a.ndim(), "transpose");
    // With the count already checked, ruling out repeats makes axes a full permutation.
    if (seen[ax]) throw std::invalid_argument("[transpose] repeated axis");
    seen[ax] = true;
    shape[i] = a.shape()[ax];
    // Strides travel with their axes and no element moves: (2,3) with strides (3,1) becomes (3,2)
    // with strides (1,3).
    strides[i] = a.strides()[ax];
  }
  return view_of(a, shape, strides, a.offset());
}

Array transpose(const Array& a) {
  std::vector<int> axes(a.ndim());
  // Filling from the back gives {n-1, ..., 1, 0}, which reverses the axes.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes);
}

Array swapaxes(const Array& a, int axis1, int axis2) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[norm_axis(axis1, a.ndim(), "swapaxes")], axes[norm_axis(axis2, a.ndim(), "swapaxes")]);
  return transpose(a, axes);
}

Array moveaxis(const Array& a, int source, int destination) {
  const int s = norm_axis(source, a.ndim(), "moveaxis");
  const int d = norm_axis(destination, a.ndim(), "moveaxis");
  std::vector<int> axes;
  for (int i = 0; i < a.ndim(); ++i)
    if (i != s) axes.push_back(i);
  // The list lacks s at this point, so inserting at d makes d its final position. Moving axis 0 of
  // (2,3,4) to the end goes from {1,2} to {1,2,0}, giving (3,4,2).
  axes.insert(axes.begin() + d, s);
  return transpose(a, axes);
}

Array expand_dims(const Array& a, std::vector<int> axes) {
  // Axes refer to the result's rank, not to that of a: {0, 2} on shape (5) gives (1,5,1), and -1
  // appends an axis.
  const int nd = a.ndim() + int(axes.size());
  for (int& ax : axes) ax = norm_axis(ax, nd, "expand_dims");
  // The loop below meets the new axes in ascending order through k, so they must be sorted;
  // sorting also puts repeats side by side.
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end())
    throw std::invalid_argument("[expand_dims] repeated axis");
  Shape shape;
  Strides strides;
  size_t k = 0;
  int src = 0;
  for (int i = 0; i < nd; ++i) {
    if (k < axes.size() && axes[k] == i) {
      shape.push_back(1);
      // Index 0 is the sole position along an axis of extent 1, so the stride does not affect
      // which element is read.
      strides.push_back(0);
      ++k;
    } else {
      shape.push_back(a.shape()[src]);
      strides.push_back(a.strides()[src]);
      ++src;
    }
  }
  return view_of(a, shape, strides, a.offset());
}

Array expand_dims(const Array& a, int axis) { return expand_dims(a, std::vector<int>{axis}); }

Array squeeze(const Array& a, std::vector<int> axes) {
  std::vector<bool> drop(a.ndim(), false);
  for (int ax : axes) {
    const int n = norm_axis(ax, a.ndim(), "squeeze");
    if (a.shape()[n] != 1)
      throw std::invalid_argument("[squeeze] cannot squeeze axis " + std::to_string(ax) + " of size " +
                                  std::to_string(a.shape()[n]));
    // A flag per axis makes a repeated axis harmless. An empty list drops nothing, which the
    // overload below relies on when no extent is 1.
    drop[n] = true;
  }
  Shape shape;
  Strides strides;
  for (int i = 0; i < a.ndim(); ++i)
    if (!drop[i]) {
      shape.push_back(a.shape()[i]);
      strides.push_back(a.strides()[i]);
    }
  return view_of(a, shape, strides, a.offset());
}

Array squeeze(const Array& a) {
  std::vector<int> axes;
  for (int i = 0; i < a.ndim(); ++i)
    if (a.shape()[i] == 1) axes.push_back(i);
  return squeeze(a, axes);
}

Array broadcast_to(const Array& a, const Shape& shape) {
  if (a.ndim() > int(shape.size()))
    throw std::invalid_argument("[broadcast_to] cannot broadcast " + shape_str(a.shape()) + " to " +
                                shape_str(shape));
  Strides s = detail::broadcast_strides(a, shape);
  // Several positions of this view can share one element, so copy it before writing to it.
  return view_of(a, shape, s, a.offset());
}

std::vector<Array> broadcast_arrays(const std::vector<Array>& arrays) {
  // The empty shape broadcasts with any other and yields that one, which makes it a neutral start.
  // The common shape must be complete before the views are made, hence two passes.
  Shape shape;
  for (const Array& a : arrays) shape = broadcast_shapes(shape, a.shape());
  std::vector<Array> out;
  for (const Array& a : arrays) out.push_back(broadcast_to(a, shape));
  return out;
}

Array concatenate(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) throw std::invalid_argument("[concatenate] no arrays given");
  const int nd = arrays[0].ndim();
  if (nd == 0) throw std::invalid_argument("[concatenate] zero-dimensional arrays");
  const int ax = norm_axis(axis, nd, "concatenate");
  Shape shape = arrays[0].shape();
  Dtype dtype = arrays[0].dtype();
  // The joined axis starts at 0 and sums the pieces, while dtype widens to one that suits them
  // all. Both must be final before out is allocated.
  shape[ax] = 0;
  for (const Array& a : arrays) {
    if (a.ndim() != nd) throw std::invalid_argument("[concatenate] arrays differ in rank");
    for (int i = 0; i < nd; ++i)
      if (i != ax && a.shape()[i] != arrays[0].shape()[i])
        throw std::invalid_argument("[concatenate] shapes " + shape_str(arrays[0].shape()) + " and " +
                                    shape_str(a.shape()) + " do not match");
    shape[ax] += a.shape()[ax];
    dtype = promote_types(dtype, a.dtype());
  }
  Array out = Array::empty(shape, dtype);
  // pos counts places already filled along ax. Joining (2,3) and (4,3) on axis 0 gives (6,3) with
  // strides (3,1), so the second window starts at element 2 * 3 = 6.
  int64_t pos = 0;
  for (const Array& a : arrays) {
    // Copy each piece into its window of the output.
    Array window(out.storage(), a.shape(), out.strides(), pos * out.strides()[ax], dtype);
    Array src = astype(a, dtype);
    char* dst = static_cast<char*>(out.storage()->ptr);
    const size_t item = dtype.size();
    const char* in = src.data<char>();
    int64_t k = 0;
    // k walks the packed source in step with the window, so for_each_row has to visit the window
    // in row-major order. off is relative to the window's own offset, which is added back here.
    detail::for_each_row(window.shape(), window.strides(), [&](int64_t off, int64_t n, int64_t step) {
      for (int64_t i = 0; i < n; ++i, ++k)
        std::memcpy(dst + (window.offset() + off + i * step) * item, in + k * item, item);
    });
    pos += a.shape()[ax];
  }
  return out;
}

Array stack(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) throw std::invalid_argument("[stack] no arrays given");
  std::vector<Array> ex;
  // The new axis may also come last, so the range is one wider than the inputs' rank. Two arrays
  // of shape (3) give (2,3) on axis 0 and (3,2) on axis 1.
  const int ax = norm_axis(axis, arrays[0].ndim() + 1, "stack");
  for (const Array& a : arrays) {
    if (a.shape() != arrays[0].shape()) throw std::invalid_argument("[stack] shapes differ");
    ex.push_back(expand_dims(a, ax));
  }
  return concatenate(ex, ax);
}

Array slice_axis(const Array& a, int axis, int64_t start, int64_t stop, int64_t step) {
  const int ax = norm_axis(axis, a.ndim(), "slice");
  // The smallest int64 has no positive counterpart, so -step in the descending branch would
  // overflow.
  if (step == 0 || step == std::numeric_limits<int64_t>::min())
    throw std::invalid_argument("[slice] step must be non-zero and representable when negated");
  const int64_t n = a.shape()[ax];
  auto clampi = [](int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); };
  int64_t len;
  if (step > 0) {
    start = clampi(start < 0 ? start + n : start, 0, n);
    stop = clampi(stop < 0 ? stop + n : stop, 0, n);
    // The length rounds up so that a partial last step counts: from 1 to 8 by 3 gives 1 + 6 / 3 =
    // 3 elements, at 1, 4 and 7.
    len = stop > start ? 1 + (stop - start - 1) / step : 0;
  } else {
    start = clampi(start < 0 ? start + n : start, -1, n - 1);
    // Here -1 after clamping means just before index 0. A caller reaches it with a stop below -n,
    // as a plain -1 becomes n - 1: for n = 10, start 9, stop -11 and step -1 cover all 10
    // elements.
    stop = clampi(stop < 0 ? stop + n : stop, -1, n - 1);
    len = start > stop ? 1 + (start - stop - 1) / (-step) : 0;
  }
  Shape shape = a.shape();
  Strides strides = a.strides();
  shape[ax] = len;
  // One element reads no stride, and a step past the axis would overflow it.
  if (len > 1) strides[ax] *= step;
  // Uses a's own stride, because the copy may already be multiplied by step. An empty result keeps
  // the old offset, since start can be n, one past the end.
  const int64_t offset = len ? a.offset() + start * a.strides()[ax] : a.offset();
  return view_of(a, shape, strides, offset);
}

Array slice(const Array& a, const std::vector<int64_t>& start, const std::vector<int64_t>& stop,
            const std::vector<int64_t>& strides) {
  if (start.size() != stop.size() || start.size() > size_t(a.ndim()) ||
      (!strides.empty() && strides.size() != start.size()))
    throw std::invalid_argument("[slice] bounds do not match the array's rank");
  Array out = a;
  // Bounds apply to the leading axes and later ones stay whole. Narrowing one axis leaves the
  // others as they were, so the axes can be cut one after another.
  for (size_t i = 0; i < start.size(); ++i)
    out = slice_axis(out, int(i), start[i], stop[i], strides.empty() ? 1 : strides[i]);
  return out;
}

std::vector<Array> split(const Array& a, const std::vector<int64_t>& indices, int axis) {
  const int ax = norm_axis(axis, a.ndim(), "split");
  std::vector<Array> out;
  int64_t prev = 0;
  for (int64_t idx : indices) {
    // Indices are cut points, and one below its predecessor gives an empty piece: {5, 3} on 10
    // elements gives [0,5), [5,5) and [5,10). Taking the maximum also means that negative indices
    // do not count from the end.
    out.push_back(slice_axis(a, ax, prev, std::max(idx, prev)));
    prev = std::max(idx, prev);
  }
  out.push_back(slice_axis(a, ax, prev, a.shape()[ax]));
  return out;
}

std::vector<Array> split(const Array& a, int num_splits, int axis) {
  const int ax = norm_axis(axis, a.ndim(), "split");
  if (num_splits <= 0 || a.shape()[ax] % num_splits != 0)
    throw std::invalid_argument("[split] axis of size " + std::to_string(a.shape()[ax]) +
                                " cannot be split in " + std::to_string(num_splits) + " equal parts");
  std::vector<int64_t> idx;
  const int64_t part = a.shape()[ax] / num_splits;
  // Only the inner cuts are listed, since the other overload adds the last piece itself: 12 in 3
  // parts gives {4, 8}.
  for (int i = 1; i < num_splits; ++i) idx.push_back(i * part);
  return split(a, idx, ax);
}

Array repeat(const Array& a, int64_t repeats, int axis) {
  if (repeats < 0) throw std::invalid_argument("[repeat] negative repeats");
  const int ax = norm_axis(axis, a.ndim(), "repeat");
  // Insert a broadcast axis after `ax`, then fold it in.
  Array e = expand_dims(a, ax + 1);
  Shape target = e.shape();
  target[ax + 1] = repeats;
  Shape final_shape = a.shape();
  final_shape[ax] *= repeats;
  // Repeats sit next to each other: [a, b] with 3 repeats goes from (2,1) to (2,3) to (6), as a a
  // a b b b.
  return reshape(copy(broadcast_to(e, target)), final_shape);
}

Array tile(const Array& a, const std::vector<int64_t>& reps) {
  const int nd = std::max(a.ndim(), int(reps.size()));
  Array x = a;
  while (x.ndim() < nd) x = expand_dims(x, 0);
  // Missing repeat counts go in front as 1, so reps lines up with the last axes, just as the loop
  // above gives x leading axes when reps is longer.
  std::vector<int64_t> r(nd - reps.size(), 1);
  r.insert(r.end(), reps.begin(), reps.end());
  // [d0, d1] tiled by [r0, r1] = broadcast [r0, d0, r1, d1] then reshape.
  Shape inter, target, final_shape;
  Array y = x;
  // Each insertion shifts the later axes by one, so old axis i sits at 2 * i when its turn comes:
  // (d0,d1) becomes (1,d0,d1), then (1,d0,1,d1).
  for (int i = 0; i < nd; ++i) y = expand_dims(y, 2 * i);
  for (int i = 0; i < nd; ++i) {
    target.push_back(r[i]);
    target.push_back(x.shape()[i]);
    final_shape.push_back(r[i] * x.shape()[i]);
  }
  // The repeat axis stands before its data axis, so whole runs recur: [1, 2] tiled by {3} gives 1
  // 2 1 2 1 2.
  return reshape(copy(broadcast_to(y, target)), final_shape);
}

Array pad(const Array& a, const std::vector<int>& axes,
          const std::vector<std::pair<int64_t, int64_t>>& widths, const Array& value) {
  if (axes.size() != widths.size())
    throw std::invalid_argument("[pad] one (before, after) pair is needed per axis");
  Shape shape = a.shape();
  std::vector<int64_t> before(a.ndim(), 0);
  for (size_t i = 0; i < axes.size(); ++i) {
    const int ax = norm_axis(axes[i], a.ndim(), "pad");
    if (widths[i].first < 0 || widths[i].second < 0) throw std::invalid_argument("[pad] negative padding");
    shape[ax] += widths[i].first + widths[i].second;
    before[ax] = widths[i].first;
  }
  // The whole result is filled with the padding value, and a is then written over the middle, so
  // the borders need no code of their own.
  Array out = full(shape, value, a.dtype());
  int64_t off = 0;
  // Finds the element where a's first value lands. Padding axis 1 of (2,3) by (1,2) gives shape
  // (2,6) with strides (6,1), so off is 1.
  for (int i = 0; i < a.ndim(); ++i) off += before[i] * out.strides()[i];
  Array window(out.storage(), a.shape(), out.strides(), off, a.dtype());
  // The copy below reads the source as one packed run through k, so a strided view has to be
  // packed first.
  Array src = contiguous(a);
  const size_t item = a.itemsize();
  char* dst = static_cast<char*>(out.storage()->ptr);
  const char* in = src.data<char>();
  int64_t k = 0;
  detail::for_each_row(window.shape(), window.strides(), [&](int64_t o, int64_t n, int64_t step) {
    for (int64_t i = 0; i < n; ++i, ++k)
      std::memcpy(dst + (window.offset() + o + i * step) * item, in + k * item, item);
  });
  return out;
}

}  // namespace tensor
