/*
 * Moves values between C++ vectors and arrays through a temporary buffer of storage type. On the
 * way in, from_vector casts each value and convert_contiguous writes the array's dtype; on the way
 * out, copy_to flattens the view and converts it before a final cast where T is not its own
 * storage type.
 */
#pragma once
// Template members of Array (included at the end of Array.h).

#include <stdexcept>
#include <string>

#include "tensor/detail/Convert.h"

namespace tensor {

namespace detail {
// Copies the strided view `a` into contiguous `dst`, converting to `dst_type`.
void copy_to(const Array& a, void* dst, Dtype dst_type);

template <class T>
using storage_t = std::conditional_t<std::is_same_v<T, bool>, bool_t,
                                     std::conditional_t<std::is_same_v<T, double>, float, T>>;
}  // namespace detail

template <class T>
Array::Array(std::initializer_list<T> values, Shape shape, Dtype dtype)
    : Array(from_vector(std::vector<T>(values), std::move(shape), dtype)) {}

template <class T>
Array Array::from_vector(const std::vector<T>& values, Shape shape, Dtype dtype) {
  if (int64_t(values.size()) != shape_size(shape)) {
    throw std::invalid_argument("[array] " + std::to_string(values.size()) + " values do not fill the shape");
  }
  using S = detail::storage_t<T>;
  std::vector<S> tmp(values.size());
  for (size_t i = 0; i < values.size(); ++i) tmp[i] = detail::value_cast<S>(values[i]);
  Array out = empty(std::move(shape), dtype);
  detail::convert_contiguous(tmp.data(), detail::dtype_of<S>(), out.mutable_data<char>(), dtype, out.size());
  return out;
}

template <class T>
T* Array::mutable_data() {
  // Must come before the const_cast, which drops the const that data() adds. Views share storage,
  // so writes show through them.
  if (!storage_->writable) throw std::logic_error("[array] storage is read-only");
  return const_cast<T*>(data<T>());
}

template <class T>
std::vector<T> Array::to_vector() const {
  using S = detail::storage_t<T>;
  std::vector<S> tmp(static_cast<size_t>(size_));
  detail::copy_to(*this, tmp.data(), detail::dtype_of<S>());
  if constexpr (std::is_same_v<S, T>) {
    return tmp;
  } else {
    std::vector<T> out(tmp.size());
    for (size_t i = 0; i < tmp.size(); ++i) out[i] = detail::value_cast<T>(tmp[i]);
    return out;
  }
}

template <class T>
T Array::item() const {
  // Rejects an empty array too, so index 0 exists below.
  if (size_ != 1) throw std::invalid_argument("[item] array holds more than one element");
  return to_vector<T>()[0];
}

}  // namespace tensor
