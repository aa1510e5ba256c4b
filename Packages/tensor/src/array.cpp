/*
 * Gives arrays their memory and basic geometry, and converts elements between dtypes. `Storage`
 * holds one block, either allocated here or borrowed from another owner, and hands an allocated
 * one back to the block cache before really freeing it. `Array` construction runs through `fresh`,
 * which checks the shape, takes a block and lays row-major strides over it; the scalar
 * constructors go by way of `from_bytes`. The `detail` functions at the end read any strided
 * layout out into a dense buffer of a chosen dtype.
 */
#include "tensor/Array.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "buffer_cache.h"
#include "iterate.h"

namespace tensor {

namespace {
// Blocks of 1 MiB or more get their own mapping; smaller ones come from the heap.
constexpr size_t kMapThreshold = size_t(1) << 20;
}

// A set `owner` means borrowed memory, which is never freed here. Kind and rounded size are
// derived again from `mapped` and `bytes`, so neither may change after allocation.
Storage::~Storage() {
  if (owner || !ptr) return;
  const auto kind = mapped ? detail::BlockKind::mapping : detail::BlockKind::heap;
  if (detail::keep_block(kind, ptr, bytes)) return;
  if (mapped)
    munmap(ptr, detail::rounded_block_size(kind, bytes));
  else
    std::free(ptr);
}

std::shared_ptr<Storage> Storage::allocate(size_t bytes, bool zeroed) {
  auto s = std::make_shared<Storage>();
  s->mapped = bytes >= kMapThreshold;
  const auto kind = s->mapped ? detail::BlockKind::mapping : detail::BlockKind::heap;
  const size_t rounded = detail::rounded_block_size(kind, bytes);
  void* p = detail::take_cached_block(kind, bytes, zeroed);
  // Fresh anonymous pages arrive zeroed, so only the heap branch needs a memset for `zeroed`.
  if (!p && s->mapped) {
    p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
  } else if (!p) {
    p = std::aligned_alloc(64, rounded);
    if (!p) throw std::bad_alloc();
    if (zeroed) std::memset(p, 0, rounded);
  }
  s->ptr = p;
  s->bytes = bytes;
  return s;
}

std::shared_ptr<Storage> Storage::borrow(const void* ptr, size_t bytes, std::shared_ptr<const void> owner) {
  auto s = std::make_shared<Storage>();
  s->ptr = const_cast<void*>(ptr);
  s->bytes = bytes;
  // A dummy owner stands in for a missing one: the destructor tells borrowed memory by a non-null
  // owner and would otherwise free it.
  s->owner = owner ? std::move(owner) : std::make_shared<int>(0);
  s->writable = false;
  return s;
}

int64_t shape_size(const Shape& shape) {
  // The non-zero extents must multiply within int64 even where another is zero: strides,
  // and loops over some of the axes, multiply them all the same.
  int64_t n = 1;
  bool empty = false;
  for (int64_t d : shape) {
    if (d < 0) throw std::invalid_argument("[array] negative dimension");
    if (d == 0) {
      empty = true;
      continue;
    }
    // Tested by division before multiplying, so n itself cannot overflow: {2^32, 2^32} throws at
    // the second extent, as 2^32 exceeds 2^31 - 1.
    if (n > std::numeric_limits<int64_t>::max() / d) throw std::invalid_argument("[array] shape too large");
    n *= d;
  }
  return empty ? 0 : n;
}

Strides row_major_strides(const Shape& shape) {
  Strides s(shape.size());
  int64_t st = 1;
  for (int i = int(shape.size()) - 1; i >= 0; --i) {
    s[i] = st;
    // A zero extent counts as 1, so the outer strides stay non-zero: {2, 0, 3} gives {3, 3, 1}.
    st *= std::max<int64_t>(shape[i], 1);
  }
  return s;
}

namespace {
Array scalar_of(Dtype t, const void* v) {
  Array a = Array::from_bytes(v, {}, t);
  a.set_weak(true);
  return a;
}
}  // namespace

Array::Array() : Array(empty({}, float32)) {}
Array::Array(float v) : Array(scalar_of(float32, &v)) {}
Array::Array(double v) : Array(static_cast<float>(v)) {}
Array::Array(int v) : Array(static_cast<int64_t>(v)) {}
Array::Array(int64_t v) {
  // Integer literals are int32 as in MLX; larger values keep 64 bits.
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    int32_t x = int32_t(v);
    *this = scalar_of(int32, &x);
  } else {
    *this = scalar_of(int64, &v);
  }
}
Array::Array(bool v) {
  bool_t b{uint8_t(v)};
  *this = scalar_of(bool_, &b);
}

Array::Array(std::shared_ptr<Storage> storage, Shape shape, Strides strides, int64_t offset, Dtype dtype)
    : storage_(std::move(storage)),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      offset_(offset),
      size_(shape_size(shape_)),
      dtype_(dtype) {}

namespace {
Array fresh(Shape shape, Dtype dtype, bool zeroed) {
  const int64_t n = shape_size(shape);
  // The element count fits int64, but the byte count may not fit size_t: 2^62 four-byte elements
  // would wrap to 0 bytes.
  if (uint64_t(n) > std::numeric_limits<size_t>::max() / dtype.size())
    throw std::invalid_argument("[array] shape too large");
  auto st = Storage::allocate(size_t(n) * dtype.size(), zeroed);
  // Taken before `shape` is moved from in the next statement.
  Strides strides = row_major_strides(shape);
  return Array(std::move(st), std::move(shape), std::move(strides), 0, dtype);
}
}  // namespace

Array Array::empty(Shape shape, Dtype dtype) { return fresh(std::move(shape), dtype, true); }

// The contents are indeterminate, as a reused block keeps its old bytes; callers must write every
// element.
Array Array::uninitialized(Shape shape, Dtype dtype) { return fresh(std::move(shape), dtype, false); }

Array Array::from_bytes(const void* data, Shape shape, Dtype dtype) {
  Array a = uninitialized(std::move(shape), dtype);
  if (a.nbytes()) std::memcpy(a.storage_->ptr, data, a.nbytes());
  return a;
}

int64_t Array::shape(int axis) const {
  const int n = ndim();
  // In three dimensions -1 means axis 2, while -4 becomes -1 and throws.
  const int ax = axis < 0 ? axis + n : axis;
  if (ax < 0 || ax >= n)
    throw std::invalid_argument("[shape] axis " + std::to_string(axis) + " out of range");
  return shape_[ax];
}

bool Array::is_row_contiguous() const {
  int64_t expect = 1;
  for (int i = ndim() - 1; i >= 0; --i) {
    // The stride of an axis of length 1 is never stepped over, so it may hold anything.
    if (shape_[i] == 1) continue;
    if (strides_[i] != expect) return false;
    expect *= shape_[i];
  }
  return true;
}

namespace detail {

void convert_contiguous(const void* src, Dtype src_type, void* dst, Dtype dst_type, int64_t n) {
  if (n <= 0) return;  // empty vectors may hand us null pointers
  if (src_type == dst_type) {
    std::memcpy(dst, src, size_t(n) * src_type.size());
    return;
  }
  dispatch(src_type, [&](auto s) {
    using S = decltype(s);
    dispatch(dst_type, [&](auto d) {
      using D = decltype(d);
      const S* in = static_cast<const S*>(src);
      D* out = static_cast<D*>(dst);
      for (int64_t i = 0; i < n; ++i) out[i] = value_cast<D>(in[i]);
    });
  });
}

void copy_to(const Array& a, void* dst, Dtype dst_type) {
  if (a.size() == 0) return;
  if (a.is_row_contiguous()) {
    convert_contiguous(a.raw(), a.dtype(), dst, dst_type, a.size());
    return;
  }
  dispatch(a.dtype(), [&](auto s) {
    using S = decltype(s);
    dispatch(dst_type, [&](auto d) {
      using D = decltype(d);
      const S* in = a.data<S>();
      D* out = static_cast<D*>(dst);
      // `out` only moves forward, so the result is dense in row-major order: shape {3, 2} with
      // strides {1, 3} reads elements 0, 3, 1, 4, 2, 5.
      for_each_row(a.shape(), a.strides(), [&](int64_t off, int64_t n, int64_t step) {
        for (int64_t i = 0; i < n; ++i) *out++ = value_cast<D>(in[off + i * step]);
      });
    });
  });
}

}  // namespace detail
}  // namespace tensor
