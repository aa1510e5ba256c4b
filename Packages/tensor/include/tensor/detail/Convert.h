#pragma once
// Value conversion between element types, with MLX's cast rules: floats to integers
// truncate toward zero, NaN becomes 0 and out-of-range values saturate.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "tensor/Dtype.h"
#include "tensor/Half.h"

namespace tensor::detail {

template <class T>
inline constexpr bool is_half_v = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;

template <class D, class S>
inline D value_cast(S s) {
  if constexpr (std::is_same_v<S, D>) {
    return s;
  } else if constexpr (std::is_same_v<S, float16_t>) {
    return value_cast<D>(half_to_float(s.bits));
  } else if constexpr (std::is_same_v<S, bfloat16_t>) {
    return value_cast<D>(bf16_to_float(s.bits));
  } else if constexpr (std::is_same_v<S, bool_t>) {
    return value_cast<D>(uint8_t(s.v != 0));
  } else if constexpr (std::is_same_v<D, float16_t>) {
    return float16_t{float_to_half(static_cast<float>(s))};
  } else if constexpr (std::is_same_v<D, bfloat16_t>) {
    return bfloat16_t{float_to_bf16(static_cast<float>(s))};
  } else if constexpr (std::is_same_v<D, bool_t>) {
    return bool_t{uint8_t(s != S(0) ? 1 : 0)};
  } else if constexpr (std::is_same_v<D, bool>) {
    return s != S(0);
  } else if constexpr (std::is_integral_v<D> && std::is_floating_point_v<S>) {
    if (std::isnan(s)) return D(0);
    const S t = std::trunc(s);
    if (t <= S(std::numeric_limits<D>::lowest())) return std::numeric_limits<D>::lowest();
    // max() may not be representable in S; compare against 2^bits instead.
    if (t >= std::ldexp(S(1), std::numeric_limits<D>::digits)) return std::numeric_limits<D>::max();
    return static_cast<D>(t);
  } else {
    return static_cast<D>(s);
  }
}

// Calls f(T{}) with T the storage type of `t`.
template <class F>
decltype(auto) dispatch(Dtype t, F&& f) {
  switch (t.val) {
    case Dtype::Val::bool_: return f(bool_t{});
    case Dtype::Val::uint8: return f(uint8_t{});
    case Dtype::Val::uint32: return f(uint32_t{});
    case Dtype::Val::int8: return f(int8_t{});
    case Dtype::Val::int16: return f(int16_t{});
    case Dtype::Val::int32: return f(int32_t{});
    case Dtype::Val::int64: return f(int64_t{});
    case Dtype::Val::float16: return f(float16_t{});
    case Dtype::Val::bfloat16: return f(bfloat16_t{});
    case Dtype::Val::float32: return f(float{});
    default: break;
  }
  throw std::invalid_argument("[dtype] invalid dtype");
}

template <class T>
constexpr Dtype dtype_of() {
  if constexpr (std::is_same_v<T, bool_t> || std::is_same_v<T, bool>)
    return bool_;
  else if constexpr (std::is_same_v<T, uint8_t>)
    return uint8;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return uint32;
  else if constexpr (std::is_same_v<T, int8_t>)
    return int8;
  else if constexpr (std::is_same_v<T, int16_t>)
    return int16;
  else if constexpr (std::is_same_v<T, int32_t>)
    return int32;
  else if constexpr (std::is_same_v<T, int64_t>)
    return int64;
  else if constexpr (std::is_same_v<T, float16_t>)
    return float16;
  else if constexpr (std::is_same_v<T, bfloat16_t>)
    return bfloat16;
  else
    return float32;
}

// Converts `n` elements of type `src` (contiguous) into `dst` of type `dst_type`.
void convert_contiguous(const void* src, Dtype src_type, void* dst, Dtype dst_type, int64_t n);

// Copies the strided view `a` into `dst` (row-major, contiguous), converting to `dst_type`.
class ArrayRef;
}  // namespace tensor::detail
