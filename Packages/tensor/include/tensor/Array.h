#pragma once
// An n-dimensional array: a typed, strided view over shared storage.
// Evaluation is eager; views (transpose, slice, broadcast, reshape of contiguous data)
// share storage with their source.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "tensor/Dtype.h"
#include "tensor/Half.h"

namespace tensor {

using Shape = std::vector<int64_t>;
using Strides = std::vector<int64_t>;  // in elements

// Bytes an array points into. Either owned (allocated here) or borrowed from an owner
// such as a memory-mapped file, which it keeps alive.
struct Storage {
  void* ptr = nullptr;
  size_t bytes = 0;
  std::shared_ptr<const void> owner;  // set when the bytes belong to someone else
  bool writable = true;
  bool mapped = false;  // owned anonymous mapping (large blocks)

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();

  // Zero-filled storage aligned to 64 bytes (a cache line, so SIMD loads do not straddle
  // two). Large blocks are fresh anonymous mappings: declaring a parameter of full size
  // commits no memory until it is written.
  // `zeroed` false leaves the contents unspecified, for outputs written in full.
  static std::shared_ptr<Storage> allocate(size_t bytes, bool zeroed = true);
  static std::shared_ptr<Storage> borrow(const void* ptr, size_t bytes, std::shared_ptr<const void> owner);
};

// Elements of a shape; throws on negative extents, and where the non-zero ones multiply
// past int64.
int64_t shape_size(const Shape& shape);
Strides row_major_strides(const Shape& shape);

class Array {
 public:
  Array();  // a float32 scalar 0

  // Scalars are weak: in a binary operation they take the other operand's type
  // (a float16 array times 2.0 stays float16).
  Array(float v);
  Array(double v);
  Array(int v);
  Array(int64_t v);
  Array(bool v);

  // Copies `values` into a new array of `shape`, converting to `dtype`.
  template <class T>
  Array(std::initializer_list<T> values, Shape shape, Dtype dtype = float32);
  template <class T>
  static Array from_vector(const std::vector<T>& values, Shape shape, Dtype dtype = float32);
  // Copies raw element bytes already in `dtype`.
  static Array from_bytes(const void* data, Shape shape, Dtype dtype);
  // A fresh contiguous zero-filled array.
  static Array empty(Shape shape, Dtype dtype);
  // A fresh contiguous array whose contents are unspecified: for results that write
  // every element, so they skip the zero fill.
  static Array uninitialized(Shape shape, Dtype dtype);
  // A view over `storage` (used by views and by zero-copy loads).
  Array(std::shared_ptr<Storage> storage, Shape shape, Strides strides, int64_t offset, Dtype dtype);

  const Shape& shape() const { return shape_; }
  int64_t shape(int axis) const;  // negative axes count from the end
  const Strides& strides() const { return strides_; }
  int64_t offset() const { return offset_; }
  int ndim() const { return int(shape_.size()); }
  int64_t size() const { return size_; }
  Dtype dtype() const { return dtype_; }
  size_t itemsize() const { return dtype_.size(); }
  size_t nbytes() const { return size_t(size_) * itemsize(); }
  bool is_weak() const { return weak_; }
  bool is_row_contiguous() const;
  const std::shared_ptr<Storage>& storage() const { return storage_; }

  // Pointer to the first element (offset applied). T must match the dtype's storage.
  template <class T>
  const T* data() const {
    return reinterpret_cast<const T*>(static_cast<const char*>(storage_->ptr) +
                                      offset_ * int64_t(itemsize()));
  }
  template <class T>
  T* mutable_data();
  const void* raw() const { return data<char>(); }

  // The single element, converted to T.
  template <class T>
  T item() const;
  // All elements in row-major order, converted to T.
  template <class T>
  std::vector<T> to_vector() const;

  // Marks the array as a plain (non-weak) one; used internally by ops.
  Array& set_weak(bool weak) {
    weak_ = weak;
    return *this;
  }

 private:
  std::shared_ptr<Storage> storage_;
  Shape shape_;
  Strides strides_;
  int64_t offset_ = 0;
  int64_t size_ = 1;
  Dtype dtype_ = float32;
  bool weak_ = false;
};

// Kept for MLX's vocabulary: evaluation is eager, so this only returns.
inline void eval(const Array&) {}
inline void eval(std::span<const Array>) {}

}  // namespace tensor

#include "tensor/detail/ArrayTemplates.h"
