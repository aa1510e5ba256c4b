// The element-wise kernels of a decoder step: each against its scalar twin over sizes from
// zero past two vector widths and a block, at odd offsets, with special values; the
// exponential against libm in double; and the pooled operations against the textbook
// formulas in double: silu(x) = x / (1 + e^-x) or GELU's tanh form
// 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))), times up; the soft cap cap * tanh(x / cap).

#include "pointwise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tensor/ThreadPool.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

using namespace tensor;

namespace {

constexpr float kEps = std::numeric_limits<float>::epsilon();
const float kNan = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();

// Sizes around the vector widths (16 floats at most) and the kernels' blocks of 256.
std::vector<int64_t> sizes() {
  // 0 to 33 reaches every remainder of a 16-float vector, up to two full vectors and one element
  // over. 255 to 257 straddle one block, and 1000 is three blocks and 232 more.
  std::vector<int64_t> n;
  for (int64_t i = 0; i <= 33; ++i) n.push_back(i);
  for (int64_t i : {255, 256, 257, 1000}) n.push_back(i);
  return n;
}

// n values from dist at `offset` into the returned buffer, the first ones from `special`.
template <class Dist>
std::vector<float> values(std::mt19937& rng, Dist dist, int64_t n, int offset,
                          const std::vector<float>& special) {
  // The slots before offset stay NaN, so a kernel that starts reading too early shows up in its
  // results. When n is smaller than the special list, only its first n entries are used.
  std::vector<float> v(size_t(n + offset), kNan);
  for (int64_t i = 0; i < n; ++i)
    v[size_t(offset + i)] = i < int64_t(special.size()) ? special[size_t(i)] : dist(rng);
  return v;
}

void expect_same_or_near(float got, float want, float tol, const char* what, float x) {
  // NaN needs its own branch because any difference with it is NaN, which no tolerance accepts.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " x " << x;
    return;
  }
  ASSERT_NEAR(got, want, tol) << what << " x " << x;
}

}  // namespace

TEST(Pointwise, KernelsMatchTheirScalarTwins) {
  std::mt19937 rng(5);
  for (const int64_t n : sizes())
    for (const int offset : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " offset " << offset);
      // An offset of 1 moves the pointers one float off the buffer's start, so the kernels cannot
      // rely on vector alignment.
      std::vector<float> a(size_t(n + offset)), b(a.size());
      float* fast = a.data() + offset;
      float* twin = b.data() + offset;

      const auto x = values(rng, std::uniform_real_distribution<float>(-90.0f, 0.0f), n, offset,
                            {0.0f, -0.0f, -87.01f, -kInf, kNan, -1e-30f});
      detail::exp_non_positive(x.data() + offset, fast, n);
      detail::exp_non_positive_scalar(x.data() + offset, twin, n);
      // The tolerance scales with the twin's value, so where the twin returns 0 the kernel must
      // return exactly 0 as well.
      for (int64_t i = 0; i < n; ++i)
        expect_same_or_near(fast[i], twin[i], 3 * kEps * twin[i], "exp", x[size_t(offset + i)]);

      const auto up = values(rng, std::uniform_real_distribution<float>(-8.0f, 8.0f), n, offset, {});
      const auto gate = values(rng, std::uniform_real_distribution<float>(-12.0f, 12.0f), n, offset,
                               {0.0f, -0.0f, 1e-30f, -1e-30f, 30.0f, -30.0f, 100.0f, -100.0f, 1e20f, -1e20f});
      for (const fast::Gate act : {fast::Gate::silu, fast::Gate::gelu_tanh}) {
        detail::gated(act, gate.data() + offset, up.data() + offset, fast, n);
        detail::gated_scalar(act, gate.data() + offset, up.data() + offset, twin, n);
        for (int64_t i = 0; i < n; ++i) {
          // The activation is x times a weight in [0, 1]: errors scale with |x * up|.
          const float g = gate[size_t(offset + i)], u = up[size_t(offset + i)];
          // Scaling by the result instead would be too strict for large negative gates, where the
          // weight is nearly 0 and the product nearly vanishes. A gate of zero leaves no tolerance
          // at all.
          expect_same_or_near(fast[i], twin[i], 16 * kEps * std::abs(g * u), "gate", g);
        }
      }

      for (const float cap : {30.0f, 1.5f}) {
        // Inputs reach four caps either way, which covers both the nearly linear middle of tanh
        // and its flat ends.
        const auto s = values(rng, std::uniform_real_distribution<float>(-4 * cap, 4 * cap), n, offset,
                              {0.0f, -0.0f, 1e-6f, -1e-6f, 2.9e-2f, 1e30f, -1e30f, kNan});
        const float most = detail::softcap_values(s.data() + offset, fast, n, cap);
        const float twin_most = detail::softcap_values_scalar(s.data() + offset, twin, n, cap);
        // This rebuilds the kernel's return value: the largest output, with NaN skipped, and -inf
        // when there are no elements.
        float largest = -kInf;
        for (int64_t i = 0; i < n; ++i) {
          expect_same_or_near(fast[i], twin[i], 8 * kEps * cap, "softcap", s[size_t(offset + i)]);
          if (!std::isnan(fast[i])) largest = std::max(largest, fast[i]);
        }
        EXPECT_EQ(most, largest);  // its own largest result, exactly
        // For n = 0 both maxima are -inf and their difference is NaN, so only non-empty runs are
        // compared this way.
        if (n > 0) { EXPECT_NEAR(most, twin_most, 8 * kEps * cap); }
      }

      const auto v = values(rng, std::normal_distribution<float>(0.0f, 3.0f), n, offset, {});
      const double squares = detail::sum_of_squares(v.data() + offset, n);
      const double twin_squares = detail::sum_of_squares_scalar(v.data() + offset, n);
      // The two may add in a different order, and the rounding that causes grows with the number
      // of terms, hence the factor n. At n = 0 the sums must be equal.
      EXPECT_NEAR(squares, twin_squares, 1e-15 * double(n) * twin_squares);
      // An empty row has no mean square to divide by, so it is left out.
      if (n > 0) {
        // up is reused as the row of weights, and both versions get the same 1e-6 epsilon.
        fast::rms_norm_row(v.data() + offset, up.data() + offset, n, 1e-6f, fast);
        detail::rms_norm_row_scalar(v.data() + offset, up.data() + offset, n, 1e-6f, twin);
        for (int64_t i = 0; i < n; ++i)
          ASSERT_NEAR(fast[i], twin[i], 4 * kEps * std::abs(twin[i])) << "rms row " << i;
      }
    }
}

TEST(Pointwise, ExponentialAgreesWithTheLibraryAndKeepsSpecialValues) {
  // Against libm's exp over the range weights are taken from, and the values sampling
  // and attention feed it: 0, the underflow edge, -inf (a masked score) and NaN.
  std::vector<float> x;
  // 2001 points, 0.045 apart, run from 0 down to -90, past the cut-off at -87.
  for (int i = 0; i <= 2000; ++i) x.push_back(-90.0f * float(i) / 2000.0f);
  x.insert(x.end(), {0.0f, -0.0f, -1e-30f, -86.99f, -87.0f, -87.01f, -kInf, kNan, -1.0f});
  std::vector<float> y(x.size());
  fast::exp_non_positive(x.data(), y.data(), int64_t(x.size()));
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) {
      EXPECT_TRUE(std::isnan(y[i]));
    } else if (x[i] < -87.0f) {
      // Below -87 the result must be exactly 0, although e^-87.01 is about 1.6e-38 and still a
      // normal float. -87 itself falls in the other branch and must match libm.
      EXPECT_EQ(y[i], 0.0f) << x[i];
    } else {
      const double want = std::exp(double(x[i]));
      // The relative bound of 2e-7 is a little under two float32 epsilons.
      EXPECT_NEAR(y[i], want, want * 2e-7) << x[i];
    }
  }
}

namespace {

// Double keeps the extreme gates finite: 1e20 cubed is 1e60, far beyond float32. For -1e20 the
// silu divisor is infinite and the tanh is -1, so both forms give zero.
double gated_reference(fast::Gate act, double x, double up) {
  if (act == fast::Gate::silu) return x / (1.0 + std::exp(-x)) * up;
  return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))) * up;
}

}  // namespace

TEST(GatedActivation, MatchesTheFormulasOnOneThreadAndThePool) {
  const std::vector<float> special = {0.0f,  -0.0f,  1e-30f, -1e-30f, 1e-4f, -1e-4f, 0.5f,
                                      -0.5f, 1.0f,   -1.0f,  3.0f,    -3.0f, 10.0f,  -10.0f,
                                      30.0f, -30.0f, 100.0f, -100.0f, 1e20f, -1e20f};
  ThreadPool pool(4);
  for (const fast::Gate act : {fast::Gate::silu, fast::Gate::gelu_tanh})
    for (const int64_t n : {int64_t(0), int64_t(1), int64_t(257), int64_t(1) << 17})
      for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
        SCOPED_TRACE(testing::Message() << "gelu " << (act == fast::Gate::gelu_tanh) << " n " << n << " pool "
                                        << (p != nullptr));
        // Seeding inside the loop gives the run without a pool and the run with one identical
        // inputs.
        std::mt19937 rng(7);
        const auto gate = values(rng, std::uniform_real_distribution<float>(-8.0f, 8.0f), n, 0, special);
        const auto up = values(rng, std::uniform_real_distribution<float>(-8.0f, 8.0f), n, 0, {});
        const Array out =
            fast::gated_activation(act, Array::from_vector(gate, {1, n}), Array::from_vector(up, {1, n}), p);
        // The shape must also survive n = 0, where it is {1, 0}.
        ASSERT_EQ(out.shape(), (Shape{1, n}));
        const float* o = out.data<float>();
        for (int64_t i = 0; i < n; ++i) {
          const double want = gated_reference(act, gate[size_t(i)], up[size_t(i)]);
          // The bound is absolute for results up to 1 and relative above, since a gate of 1e20
          // makes products far too large for a fixed tolerance.
          ASSERT_NEAR(o[i], want, 2e-6 * std::max(1.0, std::abs(want)))
              << "gate " << gate[size_t(i)] << " up " << up[size_t(i)];
        }
      }
}

TEST(Softcap, MatchesTanhOnOneThreadAndThePool) {
  const std::vector<float> special = {0.0f,    -0.0f, 1.0f,   -1.0f, 29.0f,  -31.0f, 100.0f,
                                      -100.0f, 1e-6f, -1e-6f, 1e30f, -1e30f, kNan};
  ThreadPool pool(4);
  for (const float cap : {30.0f, 1.5f})
    for (const int64_t n : {int64_t(0), int64_t(15), int64_t(1000), int64_t(1) << 17})
      for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
        SCOPED_TRACE(testing::Message() << "cap " << cap << " n " << n << " pool " << (p != nullptr));
        std::mt19937 rng(3);
        const auto x =
            values(rng, std::uniform_real_distribution<float>(-4.0f * cap, 4.0f * cap), n, 0, special);
        const Array out = fast::softcap(Array::from_vector(x, {n}), cap, p);
        const float* o = out.data<float>();
        for (int64_t i = 0; i < n; ++i) {
          if (std::isnan(x[size_t(i)])) {
            EXPECT_TRUE(std::isnan(o[i]));
            // The checks below cannot hold for NaN, and its sign bit is not compared.
            continue;
          }
          const double want = cap * std::tanh(double(x[size_t(i)]) / cap);
          // At cap 30 the bound is at least 3e-5, wider than the result for an input of 1e-6.
          ASSERT_NEAR(o[i], want, 1e-6 * cap + 1e-6 * std::abs(want)) << "x " << x[size_t(i)];
          // The sign is therefore checked separately, which also requires -0.0 to stay -0.0.
          EXPECT_EQ(std::signbit(o[i]), std::signbit(x[size_t(i)])) << "x " << x[size_t(i)];
        }
      }
}

TEST(RmsNorm, PooledRowsAgreeWithThePlainOperation) {
  // Rows spread over a pool (past the size that uses it), and a float16 input, which takes
  // the plain operation's path.
  ThreadPool pool(3);
  std::mt19937 rng(9);
  // 300 rows of 257 make 77100 elements, against 257 for the single row; each row runs one element
  // past a block of 256.
  for (const int64_t rows : {int64_t(1), int64_t(300)}) {
    const Array x = Array::from_vector(
        values(rng, std::normal_distribution<float>(0.0f, 2.0f), rows * 257, 0, {}), {rows, 257});
    const Array w =
        Array::from_vector(values(rng, std::normal_distribution<float>(1.0f, 0.5f), 257, 0, {}), {257});
    // The reference is the same function without a pool, on the float32 input, and both inputs
    // below are held to it.
    const auto want = fast::rms_norm(x, std::optional<Array>(w), 1e-5f).to_vector<float>();
    for (const Array& in : {x, astype(x, float16)}) {
      const auto got = fast::rms_norm(in, w, 1e-5f, &pool).to_vector<float>();
      ASSERT_EQ(got.size(), want.size());
      // float16 input: the rounding of x itself, 2^-11 relative.
      const float tol = in.dtype() == float32 ? 4 * kEps : 2e-3f;
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * std::abs(want[i]) + 1e-30f) << i;
    }
  }
}
