// Element-wise functions of two arrays, with broadcasting and weak-scalar promotion.

#include <cmath>
#include <stdexcept>

#include "elementwise.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

namespace {

// Runs f on a and b converted to the compute type of `compute`, storing into `out_type`.
// Operands already contiguous in the output's float type (or a single value): computed
// straight from storage, without intermediate buffers. False when the layout differs.
template <class F>
bool binary_direct(const Array& a, const Array& b, const Shape& shape, Array& r, F f) {
  const Dtype t = r.dtype();
  // f runs in float here, which would round integers above 2^24.
  if (!t.is_floating()) return false;
  auto fits = [&](const Array& x) {
    // A single value may have any dtype, since it is read as a float. Other operands must have the
    // result's exact shape, so that index i means the same element in each: {3} against {1, 1}
    // gives {1, 3} and takes the general path.
    return x.size() == 1 || (x.dtype() == t && x.shape() == shape && x.is_row_contiguous());
  };
  if (!fits(a) || !fits(b)) return false;
  dispatch(t, [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_same_v<T, float> || is_half_v<T>) {
      using R = decltype(f(0.0f, 0.0f));
      if constexpr (std::is_same_v<R, float>) {
        T* o = r.mutable_data<T>();
        const int64_t n = r.size();
        if (a.size() == 1 && b.size() == 1) {
          o[0] = value_cast<T>(f(a.item<float>(), b.item<float>()));
        } else if (b.size() == 1) {
          const T* x = a.data<T>();
          const float yv = b.item<float>();
          // Half-precision elements are widened one at a time, computed in float and rounded once
          // on storing.
          for (int64_t i = 0; i < n; ++i) o[i] = value_cast<T>(f(value_cast<float>(x[i]), yv));
        } else if (a.size() == 1) {
          const float xv = a.item<float>();
          const T* y = b.data<T>();
          for (int64_t i = 0; i < n; ++i) o[i] = value_cast<T>(f(xv, value_cast<float>(y[i])));
        } else {
          const T* x = a.data<T>();
          const T* y = b.data<T>();
          for (int64_t i = 0; i < n; ++i)
            o[i] = value_cast<T>(f(value_cast<float>(x[i]), value_cast<float>(y[i])));
        }
      }
    }
  });
  return true;
}

// The general path behind the arithmetic and comparisons. Both operands are converted to `compute`
// and broadcast to the common shape, f runs on each pair, and the results are stored as
// `out_type`. The return type of f selects the branch: bool marks a predicate, anything else a
// value.
template <class F>
Array binary(const Array& a, const Array& b, Dtype compute, Dtype out_type, F f) {
  const Shape shape = broadcast_shapes(a.shape(), b.shape());
  // Left unfilled because each path below writes all n elements.
  Array r = Array::uninitialized(shape, out_type);
  const int64_t n = r.size();
  // Predicates return bool and skip the direct path, which stores only float results.
  if constexpr (std::is_same_v<decltype(f(0.0f, 0.0f)), float>) {
    if (compute.is_floating() && binary_direct(a, b, shape, r, f)) return r;
  }
  dispatch_compute(compute, [&](auto c) {
    using C = decltype(c);
    Dense<C> x = dense<C>(a, shape);
    Dense<C> y = dense<C>(b, shape);
    using R = decltype(f(C{}, C{}));
    if constexpr (std::is_same_v<R, bool>) {
      bool_t* o = r.mutable_data<bool_t>();
      for (int64_t i = 0; i < n; ++i) o[i] = bool_t{uint8_t(f(x.p[i * x.step], y.p[i * y.step]))};
    } else if (out_type == float32 && std::is_same_v<C, float>) {
      float* o = r.mutable_data<float>();
      for (int64_t i = 0; i < n; ++i) o[i] = f(x.p[i * x.step], y.p[i * y.step]);
    } else {
      // Results that cannot go straight into r are gathered in the type f returns, then converted
      // to the output dtype by `store`.
      std::vector<R> o(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) o[i] = f(x.p[i * x.step], y.p[i * y.step]);
      store(o.data(), r);
    }
  });
  return r;
}

// Arithmetic: bool operands count as integers.
Dtype arith_type(const Array& a, const Array& b) {
  const Dtype t = result_type(a, b);
  // So true + true is 2 in int32, not true.
  return t == bool_ ? int32 : t;
}

template <class F>
Array arith(const Array& a, const Array& b, F f) {
  const Dtype t = arith_type(a, b);
  return binary(a, b, t, t, f);
}

// Uses the promoted type as it is, without the bool to int32 step of `arith`, and yields bool_
// whatever the operands were.
template <class F>
Array compare(const Array& a, const Array& b, F f) {
  const Dtype t = result_type(a, b);
  // A weak scalar is compared as a value of the array's type (float16(0.1) == 0.1), not
  // as the wider value it was written as.
  auto typed = [&](const Array& x) {
    return x.is_weak() && t.is_floating() && x.dtype() != t ? astype(x, t) : x;
  };
  return binary(typed(a), typed(b), t, bool_, f);
}

template <class T>
T floor_div(T x, T y) {
  if constexpr (std::is_integral_v<T>) {
    if (y == 0) return 0;                // defined result instead of a trap
    if (y == -1) return wrap_sub(0, x);  // INT64_MIN / -1 wraps
    T q = x / y;
    // C++ division truncates towards zero, so an inexact quotient of operands with opposite signs
    // is one too high: -7 / 2 gives -3, corrected to -4.
    if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
    return q;
  } else {
    return std::floor(x / y);
  }
}

// The remainder takes the sign of the divisor, matching `floor_div`: -7 mod 3 is -1 from C++, then
// 2 after adding y; 7 mod -3 goes from 1 to -2.
template <class T>
T py_mod(T x, T y) {
  if constexpr (std::is_integral_v<T>) {
    // Zero gives 0, as in `floor_div`. Any integer divided by -1 leaves 0, and asking the hardware
    // for INT64_MIN % -1 could trap.
    if (y == 0 || y == -1) return 0;
    T r = x % y;
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return r;
  } else {
    T r = std::fmod(x, y);
    // A NaN from fmod, as for y = 0, stays NaN through this correction.
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return r;
  }
}

}  // namespace

// Integers go through `wrap_add` because plain signed overflow is undefined in C++; floats add
// directly. `subtract` and `multiply` split the same way.
Array add(const Array& a, const Array& b) {
  return arith(a, b, [](auto x, auto y) {
    if constexpr (std::is_integral_v<decltype(x)>)
      return wrap_add(x, y);
    else
      return x + y;
  });
}
Array subtract(const Array& a, const Array& b) {
  return arith(a, b, [](auto x, auto y) {
    if constexpr (std::is_integral_v<decltype(x)>)
      return wrap_sub(x, y);
    else
      return x - y;
  });
}
Array multiply(const Array& a, const Array& b) {
  return arith(a, b, [](auto x, auto y) {
    if constexpr (std::is_integral_v<decltype(x)>)
      return wrap_mul(x, y);
    else
      return x * y;
  });
}
// True division: integers and bools are computed in float32, so 7 / 2 is 3.5 and 1 / 0 is infinity
// instead of a trap.
Array divide(const Array& a, const Array& b) {
  Dtype t = arith_type(a, b);
  if (!t.is_floating()) t = float32;
  return binary(a, b, t, t, [](float x, float y) { return x / y; });
}
// Unlike `divide`, integer operands keep an integer type here.
Array floor_divide(const Array& a, const Array& b) {
  return arith(a, b, [](auto x, auto y) { return floor_div(x, y); });
}
Array remainder(const Array& a, const Array& b) {
  return arith(a, b, [](auto x, auto y) { return py_mod(x, y); });
}
Array power(const Array& a, const Array& b) {
  return arith(a, b, [](auto x, auto y) {
    using T = decltype(x);
    if constexpr (std::is_integral_v<T>) {
      // A negative exponent gives 0, since an integer type has no room for a fraction; the loop
      // below relies on e not being negative.
      if (y < 0) return T(0);
      T r = 1;
      // Squares the base once per bit of the exponent and multiplies in those whose bit is set:
      // 3^5 (binary 101) takes 3, skips 9 and takes 81, giving 243. The base is squared once more
      // after the last bit, so it can overflow even where the result fits; hence `wrap_mul`. An
      // exponent of 0 leaves r at 1.
      for (T e = y, base = x; e > 0; e >>= 1, base = wrap_mul(base, base))
        if (e & 1) r = wrap_mul(r, base);
      return r;
    } else {
      return std::pow(x, y);
    }
  });
}
// A NaN in x is caught by x != x; a NaN in y makes x > y false, which returns y. `minimum` relies
// on the same two steps.
Array maximum(const Array& a, const Array& b) {
  // NaN wins, as in MLX.
  return arith(a, b, [](auto x, auto y) { return (x > y || x != x) ? x : y; });
}
Array minimum(const Array& a, const Array& b) {
  return arith(a, b, [](auto x, auto y) { return (x < y || x != x) ? x : y; });
}
// a is the ordinate and b the abscissa, with the signs of both choosing the quadrant: (1, -1)
// gives 3π/4. Integers are computed in float32.
Array arctan2(const Array& a, const Array& b) {
  Dtype t = arith_type(a, b);
  if (!t.is_floating()) t = float32;
  return binary(a, b, t, t, [](float x, float y) { return std::atan2(x, y); });
}
Array equal(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x == y; });
}
Array not_equal(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x != y; });
}
// Ordered comparisons with NaN are false, so this is not the negation of `greater_equal`.
Array less(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x < y; });
}
Array less_equal(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x <= y; });
}
Array greater(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x > y; });
}
Array greater_equal(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x >= y; });
}
// Anything unequal to 0 counts as true, NaN included.
Array logical_and(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x != 0 && y != 0; });
}
Array logical_or(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x != 0 || y != 0; });
}

Array clip(const Array& a, std::optional<Array> lo, std::optional<Array> hi) {
  if (!lo && !hi) throw std::invalid_argument("[clip] at least one bound is needed");
  Array r = a;
  // The upper bound is applied last and wins when the bounds cross: clipping 5 to lo = 7, hi = 3
  // gives 7, then 3. Each step promotes as `arith` does, so a bound can widen the result's dtype.
  if (lo) r = maximum(r, *lo);
  if (hi) r = minimum(r, *hi);
  return r;
}

Array where(const Array& cond, const Array& x, const Array& y) {
  // Only x and y decide the dtype; the condition contributes its shape alone.
  const Dtype t = result_type(x, y);
  const Shape shape = broadcast_shapes(cond.shape(), broadcast_shapes(x.shape(), y.shape()));
  Array r = Array::empty(shape, t);
  const int64_t n = r.size();
  // As truth values: converting to an integer would drop 0.5 and NaN to false.
  Dense<bool_t> c = dense<bool_t>(cond, shape);
  // Values are picked, not computed, so this dispatches on the result dtype itself and leaves
  // elements already of that type unrounded.
  dispatch(t, [&](auto tag) {
    using T = decltype(tag);
    Dense<T> xv = dense<T>(astype(x, t), shape);
    Dense<T> yv = dense<T>(astype(y, t), shape);
    T* o = r.mutable_data<T>();
    for (int64_t i = 0; i < n; ++i) o[i] = c.p[i * c.step].v ? xv.p[i * xv.step] : yv.p[i * yv.step];
  });
  return r;
}

Array operator+(const Array& a, const Array& b) { return add(a, b); }
Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
// True division even between integer arrays; flooring needs `floor_divide`.
Array operator/(const Array& a, const Array& b) { return divide(a, b); }
Array operator-(const Array& a) { return negative(a); }

}  // namespace tensor
