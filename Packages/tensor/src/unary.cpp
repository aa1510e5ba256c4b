// Element-wise functions of one array.

#include <cmath>
#include <stdexcept>

#include "elementwise.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

namespace {

// Applies f in float; integer and bool inputs give float32 (MLX's rule for exp, log, ...).
template <class F>
Array unary_float(const Array& a, F f) {
  // The work is done in float whatever the input; t only sets the result's dtype, so a floating
  // input gets its own back.
  const Dtype t = a.dtype().is_floating() ? a.dtype() : float32;
  Dense<float> in = dense<float>(a, a.shape());
  std::vector<float> out(static_cast<size_t>(a.size()));
  for (int64_t i = 0; i < a.size(); ++i) out[i] = f(in.p[i * in.step]);
  Array r = Array::uninitialized(a.shape(), t);
  store(out.data(), r);
  return r;
}

// Applies f in the compute type of the input; the result keeps the input's dtype.
template <class F>
Array unary_same(const Array& a, F f) {
  // Only sign and square bring bool this far, since abs returns it early and negative throws;
  // square of true is int32 1.
  const Dtype t = a.dtype() == bool_ ? int32 : a.dtype();  // arithmetic on bool promotes
  Array r = Array::uninitialized(a.shape(), t);
  // The lambda's argument serves only for its type C. f is instantiated for each such type, which
  // is why callers pass generic lambdas that branch with if constexpr.
  dispatch_compute(t, [&](auto c) {
    using C = decltype(c);
    Dense<C> in = dense<C>(a, a.shape());
    std::vector<C> out(static_cast<size_t>(a.size()));
    for (int64_t i = 0; i < a.size(); ++i) out[i] = f(in.p[i * in.step]);
    store(out.data(), r);
  });
  return r;
}

// Tests each element as float and writes 0 or 1 straight into r, which needs no buffer because its
// element type is already the output type.
template <class F>
Array unary_bool(const Array& a, F f) {
  Array r = Array::empty(a.shape(), bool_);
  Dense<float> in = dense<float>(a, a.shape());
  bool_t* out = r.mutable_data<bool_t>();
  for (int64_t i = 0; i < a.size(); ++i) out[i] = bool_t{uint8_t(f(in.p[i * in.step]))};
  return r;
}

}  // namespace

Array abs(const Array& a) {
  if (a.dtype() == bool_) return a;
  return unary_same(a, [](auto x) {
    // Integers wrap (the most negative stays itself); floats drop the sign of -0 too.
    if constexpr (std::is_integral_v<decltype(x)>)
      return x < 0 ? wrap_sub(0, x) : x;
    else
      return std::fabs(x);
  });
}
Array negative(const Array& a) {
  if (a.dtype() == bool_) throw std::invalid_argument("[negative] not defined for bool");
  return unary_same(a, [](auto x) {
    // Integers wrap as in abs. Floats use -x because 0 - x would turn 0 into 0 instead of -0.
    if constexpr (std::is_integral_v<decltype(x)>)
      return wrap_sub(0, x);
    else
      return -x;
  });
}
Array sign(const Array& a) {
  // The two comparisons give 1, 0 or -1: for -3 it is 0 - 1 = -1. NaN fails both and gives 0.
  return unary_same(a, [](auto x) { return decltype(x)((x > 0) - (x < 0)); });
}
Array square(const Array& a) {
  return unary_same(a, [](auto x) {
    if constexpr (std::is_integral_v<decltype(x)>)
      return wrap_mul(x, x);
    else
      return x * x;
  });
}
Array floor(const Array& a) {
  // Integers and bool are already whole; going through unary_float would change their dtype to
  // float32 and round large values.
  if (!a.dtype().is_floating()) return a;
  return unary_float(a, [](float x) { return std::floor(x); });
}
Array ceil(const Array& a) {
  if (!a.dtype().is_floating()) return a;
  return unary_float(a, [](float x) { return std::ceil(x); });
}
Array round(const Array& a) {
  if (!a.dtype().is_floating()) return a;
  // nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5
  // gives 4.
  return unary_float(a, [](float x) { return std::nearbyint(x); });
}
Array sqrt(const Array& a) {
  return unary_float(a, [](float x) { return std::sqrt(x); });
}
Array rsqrt(const Array& a) {
  return unary_float(a, [](float x) { return 1.0f / std::sqrt(x); });
}
Array reciprocal(const Array& a) {
  return unary_float(a, [](float x) { return 1.0f / x; });
}
Array exp(const Array& a) {
  return unary_float(a, [](float x) { return std::exp(x); });
}
Array expm1(const Array& a) {
  // Keeps tiny inputs: in float, exp(1e-8) rounds to 1, so subtracting 1 afterwards would leave 0
  // instead of about 1e-8.
  return unary_float(a, [](float x) { return std::expm1(x); });
}
Array log(const Array& a) {
  return unary_float(a, [](float x) { return std::log(x); });
}
Array log1p(const Array& a) {
  // Forming 1 + x first would lose a tiny x in the same way.
  return unary_float(a, [](float x) { return std::log1p(x); });
}
Array sin(const Array& a) {
  return unary_float(a, [](float x) { return std::sin(x); });
}
Array cos(const Array& a) {
  return unary_float(a, [](float x) { return std::cos(x); });
}
Array tanh(const Array& a) {
  return unary_float(a, [](float x) { return std::tanh(x); });
}
Array erf(const Array& a) {
  return unary_float(a, [](float x) { return std::erf(x); });
}
Array sigmoid(const Array& a) {
  // For x = -100 the exponential overflows to infinity and the quotient is 0, the correct limit,
  // so no separate negative branch is needed.
  return unary_float(a, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
}
Array logical_not(const Array& a) {
  // Both 0 and -0 give true; NaN gives false.
  return unary_bool(a, [](float x) { return x == 0.0f; });
}
Array isnan(const Array& a) {
  return unary_bool(a, [](float x) { return std::isnan(x); });
}
Array isinf(const Array& a) {
  return unary_bool(a, [](float x) { return std::isinf(x); });
}
Array stop_gradient(const Array& a) { return a; }

}  // namespace tensor
