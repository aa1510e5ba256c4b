// Reductions over axes, arg-reductions and cumulative sums.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "elementwise.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

namespace {

// Folds an array along some or all of its axes. plan checks the axes and moves the reduced ones
// last as a transposed view, so that reduce_rows can hand the inputs of one result to a callback
// as a single run of values and then store the results in the wanted dtype. The reductions differ
// mainly in that callback and in the type it reads. cumsum keeps its axis, so it bypasses plan,
// walks the rows itself and moves the axis back at the end.
struct Plan {
  Shape out_shape;    // with keepdims applied
  int64_t outer = 1;  // number of results
  int64_t inner = 1;  // elements reduced into each
  Array moved;        // reduced axes moved last
};

Plan plan(const Array& a, std::vector<int> axes, bool keepdims, const char* op) {
  const int nd = a.ndim();
  // An empty list means all axes, so it cannot be used to ask for no reduction.
  if (axes.empty())
    for (int i = 0; i < nd; ++i) axes.push_back(i);
  std::vector<bool> red(nd, false);
  for (int ax : axes) {
    const int n = normalize_axis(ax, nd, op);
    if (red[n]) throw std::invalid_argument(std::string("[") + op + "] repeated axis");
    red[n] = true;
  }
  // For shape (2,3,4) and axes {1}, perm is {0,2,1}, outer is 8, inner is 3, and out_shape is
  // (2,4), or (2,1,4) with keepdims. Kept axes stay in order, so row i of moved belongs to element
  // i of the result in row-major order.
  Plan p;
  std::vector<int> perm;
  for (int i = 0; i < nd; ++i)
    if (!red[i]) {
      perm.push_back(i);
      p.outer *= a.shape()[i];
      p.out_shape.push_back(a.shape()[i]);
    } else if (keepdims) {
      p.out_shape.push_back(1);
    }
  if (keepdims) {
    p.out_shape.clear();
    for (int i = 0; i < nd; ++i) p.out_shape.push_back(red[i] ? 1 : a.shape()[i]);
  }
  for (int i = 0; i < nd; ++i)
    if (red[i]) {
      perm.push_back(i);
      p.inner *= a.shape()[i];
    }
  p.moved = transpose(a, perm);
  return p;
}

// Reduces rows of `inner` values (as C) with f(row, n) -> R, storing into out_type.
template <class C, class F>
Array reduce_rows(const Array& a, std::vector<int> axes, bool keepdims, Dtype out_type, const char* op, F f) {
  Plan p = plan(a, std::move(axes), keepdims, op);
  Dense<C> d = dense<C>(p.moved, p.moved.shape());
  Array r = Array::empty(p.out_shape, out_type);
  using R = decltype(f(static_cast<const C*>(nullptr), int64_t(0)));
  // R follows the callback's return type, not out_type; store bridges the two. It must not be
  // bool, because std::vector<bool> has no data().
  std::vector<R> out(static_cast<size_t>(p.outer));
  std::vector<C> one;
  for (int64_t i = 0; i < p.outer; ++i) {
    const C* row = d.p + i * p.inner * d.step;
    if (d.step == 0 && p.inner > 1) {  // a single broadcast value
      // Callbacks index x[0] to x[n - 1] directly and know nothing of step, so the lone value is
      // first spread out into a real row.
      one.assign(size_t(p.inner), d.p[0]);
      row = one.data();
    }
    // A reduced extent of 0 still gets here with n = 0, so a callback must cope with an empty row
    // or its caller must rule one out.
    out[i] = f(row, p.inner);
  }
  store(out.data(), r);
  return r;
}

Dtype sum_type(Dtype t) { return t == bool_ ? int32 : t; }
Dtype float_type(Dtype t) { return t.is_floating() ? t : float32; }

}  // namespace

Array sum(const Array& a, std::vector<int> axes, bool keepdims) {
  const Dtype t = sum_type(a.dtype());
  if (t.is_floating())
    return reduce_rows<float>(a, axes, keepdims, t, "sum", [](const float* x, int64_t n) {
      // Accumulating in double keeps rounding error small over long rows of floats.
      double s = 0;
      for (int64_t i = 0; i < n; ++i) s += x[i];
      return float(s);
    });
  return reduce_rows<int64_t>(a, axes, keepdims, t, "sum", [](const int64_t* x, int64_t n) {
    int64_t s = 0;
    for (int64_t i = 0; i < n; ++i) s = wrap_add(s, x[i]);
    return s;
  });
}

Array prod(const Array& a, std::vector<int> axes, bool keepdims) {
  const Dtype t = sum_type(a.dtype());
  if (t.is_floating())
    return reduce_rows<float>(a, axes, keepdims, t, "prod", [](const float* x, int64_t n) {
      // An empty row gives 1, the neutral element, as it does in the integer branch.
      double s = 1;
      for (int64_t i = 0; i < n; ++i) s *= x[i];
      return float(s);
    });
  return reduce_rows<int64_t>(a, axes, keepdims, t, "prod", [](const int64_t* x, int64_t n) {
    int64_t s = 1;
    for (int64_t i = 0; i < n; ++i) s = wrap_mul(s, x[i]);
    return s;
  });
}

Array mean(const Array& a, std::vector<int> axes, bool keepdims) {
  return reduce_rows<float>(a, axes, keepdims, float_type(a.dtype()), "mean", [](const float* x, int64_t n) {
    double s = 0;
    for (int64_t i = 0; i < n; ++i) s += x[i];
    // Integer input comes out as float32 through float_type, so {1, 2} gives 1.5. An empty row
    // gives NaN.
    return n ? float(s / double(n)) : std::numeric_limits<float>::quiet_NaN();
  });
}

Array var(const Array& a, std::vector<int> axes, bool keepdims, int ddof) {
  return reduce_rows<float>(a, axes, keepdims, float_type(a.dtype()), "var",
                            [ddof](const float* x, int64_t n) {
                              double m = 0;
                              for (int64_t i = 0; i < n; ++i) m += x[i];
                              m /= double(n);
                              double s = 0;
                              for (int64_t i = 0; i < n; ++i) s += (x[i] - m) * (x[i] - m);
                              // ddof lowers the divisor: {1, 2, 3, 4} has m = 2.5 and s = 5, so
                              // ddof 0 gives 1.25 and ddof 1 about 1.667. A non-empty row with n
                              // <= ddof gives NaN.
                              const int64_t d = n - ddof;
                              return d > 0 ? float(s / double(d)) : std::numeric_limits<float>::quiet_NaN();
                            });
}

namespace {
template <bool IsMax>
Array extreme(const Array& a, std::vector<int> axes, bool keepdims, const char* op) {
  // The callback below starts from x[0], so a row without elements must not reach it.
  if (a.size() == 0) throw std::invalid_argument(std::string("[") + op + "] cannot reduce an empty array");
  return dispatch_compute(a.dtype(), [&](auto c) {
    using C = decltype(c);
    return reduce_rows<C>(a, axes, keepdims, a.dtype(), op, [](const C* x, int64_t n) {
      C m = x[0];
      for (int64_t i = 1; i < n; ++i) {
        if (m != m) break;  // NaN propagates
        // Ordered comparisons with a NaN are false, so the x[i] != x[i] test is what lets one into
        // m. For integers that test is never true.
        if (IsMax ? (x[i] > m || x[i] != x[i]) : (x[i] < m || x[i] != x[i])) m = x[i];
      }
      return m;
    });
  });
}
}  // namespace

Array max(const Array& a, std::vector<int> axes, bool keepdims) {
  return extreme<true>(a, std::move(axes), keepdims, "max");
}
Array min(const Array& a, std::vector<int> axes, bool keepdims) {
  return extreme<false>(a, std::move(axes), keepdims, "min");
}

Array all(const Array& a, std::vector<int> axes, bool keepdims) {
  return reduce_rows<float>(a, axes, keepdims, bool_, "all", [](const float* x, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
      if (x[i] == 0) return bool_t{0};
    // No zero was found, so an empty row counts as true, and so does a row of NaNs.
    return bool_t{1};
  });
}

Array any(const Array& a, std::vector<int> axes, bool keepdims) {
  return reduce_rows<float>(a, axes, keepdims, bool_, "any", [](const float* x, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
      if (x[i] != 0) return bool_t{1};
    return bool_t{0};
  });
}

Array logsumexp(const Array& a, std::vector<int> axes, bool keepdims) {
  return reduce_rows<float>(a, axes, keepdims, float_type(a.dtype()), "logsumexp",
                            [](const float* x, int64_t n) {
                              float m = -std::numeric_limits<float>::infinity();
                              for (int64_t i = 0; i < n; ++i) m = std::max(m, x[i]);
                              // With m at +inf, x[i] - m would be inf - inf, a NaN. An empty row
                              // keeps the starting -inf and also leaves here.
                              if (std::isinf(m)) return m;
                              double s = 0;
                              // Shifting by the maximum keeps the exponentials at 1 or below:
                              // {1000, 1000} gives s = 2 and a result of about 1000.69, where
                              // exp(1000) would overflow a double.
                              for (int64_t i = 0; i < n; ++i) s += std::exp(double(x[i] - m));
                              return float(m + std::log(s));
                            });
}

namespace {
template <bool IsMax>
Array arg_extreme(const Array& a, int axis, bool keepdims, const char* op) {
  const int ax = normalize_axis(axis, a.ndim(), op);
  // Just the reduced axis has to be non-empty; a zero extent elsewhere leads to an empty result,
  // whereas extreme rejects it.
  if (a.shape()[ax] == 0)
    throw std::invalid_argument(std::string("[") + op + "] cannot reduce an empty axis");
  return dispatch_compute(a.dtype(), [&](auto c) {
    using C = decltype(c);
    return reduce_rows<C>(a, {ax}, keepdims, uint32, op, [](const C* x, int64_t n) {
      int64_t best = 0;
      for (int64_t i = 1; i < n; ++i) {
        if (x[best] != x[best]) break;  // first NaN wins
        // The strict comparison keeps the first of equal values: argmax of {3, 7, 7} is 1.
        if (IsMax ? (x[i] > x[best] || x[i] != x[i]) : (x[i] < x[best] || x[i] != x[i])) best = i;
      }
      return uint32_t(best);
    });
  });
}
}  // namespace

Array argmax(const Array& a, int axis, bool keepdims) {
  return arg_extreme<true>(a, axis, keepdims, "argmax");
}
Array argmin(const Array& a, int axis, bool keepdims) {
  return arg_extreme<false>(a, axis, keepdims, "argmin");
}
// The index counts positions in row-major order over the whole array.
Array argmax(const Array& a) { return argmax(reshape(a, {-1}), 0); }

Array cumsum(const Array& a, int axis, bool reverse, bool inclusive) {
  const int ax = normalize_axis(axis, a.ndim(), "cumsum");
  const Dtype t = sum_type(a.dtype());
  Array moved = moveaxis(a, ax, -1);
  Array r = Array::empty(moved.shape(), t);
  const int64_t n = moved.shape(-1);
  const int64_t rows = n ? moved.size() / n : 0;
  dispatch_compute(t, [&](auto c) {
    using C = decltype(c);
    Dense<C> d = dense<C>(moved, moved.shape());
    std::vector<C> out(static_cast<size_t>(moved.size()));
    auto add_to = [](C s, C v) {  // integers wrap, as sum's do
      if constexpr (std::is_integral_v<C>)
        return wrap_add(s, v);
      else
        return s + v;
    };
    for (int64_t row = 0; row < rows; ++row) {
      C acc = 0;
      for (int64_t k = 0; k < n; ++k) {
        const int64_t i = reverse ? n - 1 - k : k;
        const C v = d.p[(row * n + i) * d.step];
        // Adding before or after the write is what separates the two modes. For {1, 2, 3},
        // inclusive gives 1, 3, 6 and exclusive 0, 1, 3; reversed they give 6, 5, 3 and 5, 3, 0.
        if (inclusive) acc = add_to(acc, v);
        out[row * n + i] = acc;
        if (!inclusive) acc = add_to(acc, v);
      }
    }
    store(out.data(), r);
  });
  return moveaxis(r, -1, ax);
}

}  // namespace tensor
