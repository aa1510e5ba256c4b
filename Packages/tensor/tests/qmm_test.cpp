// The quantized matrix-matrix product (many rows of x) against dequantize + matmul, and
// its versions against each other.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <thread>

#include "iterate.h"
#include "qmm.h"
#include "tensor/ThreadPool.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"

using namespace tensor;

namespace {

Array random_array(Shape shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(size_t(shape_size(shape)));
  for (auto& x : v) x = u(rng);
  return Array::from_vector(v, std::move(shape));
}

// Every element of y within float rounding of want: the sums' error scales with the sum
// of |x| * |w| over the products behind that element (`magnitude`); a half-precision
// result adds its own rounding, and x rounded to int8 what `rounding` allows.
void expect_close(const Array& y, const Array& want, const Array& magnitude, const std::string& what,
                  const std::optional<Array>& rounding = std::nullopt) {
  ASSERT_EQ(y.shape(), want.shape()) << what;
  const auto a = astype(y, float32).to_vector<float>(), b = want.to_vector<float>(),
             m = magnitude.to_vector<float>();
  const auto r = rounding ? rounding->to_vector<float>() : std::vector<float>(a.size(), 0.0f);
  const float out_rel = y.dtype() == float16 ? 1.0f / 1024 : y.dtype() == bfloat16 ? 1.0f / 128 : 0.0f;
  int bad = 0;
  for (size_t i = 0; i < a.size() && bad < 5; ++i)
    if (!(std::fabs(a[i] - b[i]) <= 3e-5f * m[i] + r[i] + out_rel * std::fabs(b[i]) + 1e-6f)) {
      ADD_FAILURE() << what << ": element " << i << " is " << a[i] << ", want " << b[i];
      ++bad;
    }
}

// What rounding x to int8 per group may cost each element of x @ wt: every value of x
// moves by at most half a step, max|x| / 254 over its group, so an output by at most
// sum_g max|x_g| / 254 * sum_{k in g} |w_k|. (On uniform random data the error measured
// stays below a fifth of this: the half steps are spread and of mixed signs.)
Array int8_rounding(const Array& x, const Array& wt, int group_size) {
  const int64_t K = x.shape(-1), M = x.size() / K;
  auto v = astype(x, float32).to_vector<float>();
  for (int64_t m = 0; m < M; ++m)
    for (int64_t g = 0; g < K / group_size; ++g) {
      float* p = v.data() + m * K + g * group_size;
      float most = 0;
      for (int i = 0; i < group_size; ++i) most = std::max(most, std::fabs(p[i]));
      for (int i = 0; i < group_size; ++i) p[i] = most / 254.0f;
    }
  return matmul(Array::from_vector(v, x.shape()), abs(wt));
}

struct Case {
  Shape x;  // the last extent is K
  int64_t n;
  bool transpose;
  int bits, group_size;
  Dtype scale_type, x_type;
};

std::string describe(const Case& c) {
  return "x " + detail::shape_string(c.x) + " n " + std::to_string(c.n) + (c.transpose ? " W^T" : " W") +
         " bits " + std::to_string(c.bits) + " group " + std::to_string(c.group_size) + " scales " +
         dtype_name(c.scale_type) + " x " + dtype_name(c.x_type);
}

}  // namespace

TEST(QuantizedMatmulRows, MatchesDequantizeThenMatmul) {
  // Rows not a multiple of the register tile, columns not a multiple of the panel, K
  // spanning several cache slices with a short last one, and batch axes in x.
  const Case cases[] = {
      {{16, 128}, 32, true, 4, 64, float16, float32},
      {{17, 256}, 45, true, 4, 32, bfloat16, float32},
      {{100, 640}, 300, true, 8, 128, float32, float32},
      {{512, 512}, 97, true, 2, 32, float16, float32},
      {{40, 320}, 50, true, 4, 32, float16, float32},
      {{24, 448}, 16, true, 2, 64, float32, float32},
      {{2, 3, 7, 384}, 80, true, 4, 128, float16, float32},
      {{33, 256}, 64, true, 4, 64, float16, float16},
      {{20, 256}, 40, true, 8, 32, bfloat16, bfloat16},
      {{1, 37}, 64, false, 4, 64, float16, float32},
      {{5, 300}, 96, false, 8, 32, float32, float32},
      {{100, 260}, 384, false, 4, 128, bfloat16, float32},
      {{2, 9, 70}, 160, false, 2, 32, float16, float32},
  };
  ThreadPool pool(3);
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const int64_t K = c.x.back();
    Shape wshape = c.transpose ? Shape{c.n, K} : Shape{K, c.n};
    auto [q, s, b] =
        quantize(astype(random_array(wshape, seed++, -0.5f, 0.5f), c.scale_type), c.group_size, c.bits);
    Array x = astype(random_array(c.x, seed++), c.x_type);
    // Scales widened first: dequantize returns the scales' dtype, which would round.
    Array deq = dequantize(q, astype(s, float32), astype(b, float32), c.group_size, c.bits);
    Array wt = c.transpose ? transpose(deq) : deq;
    Array xf = astype(x, float32);
    Array want = matmul(xf, wt);
    Array magnitude = matmul(abs(xf), abs(wt));
    for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
      Array y = quantized_matmul(x, q, s, b, c.transpose, c.group_size, c.bits, p);
      EXPECT_EQ(y.dtype(), promote_types(c.x_type, c.scale_type)) << describe(c);
      expect_close(y, want, magnitude, describe(c) + (p ? " pool" : ""),
                   c.transpose ? std::optional(int8_rounding(xf, wt, c.group_size)) : std::nullopt);
    }
  }
}

TEST(QuantizedMatmulRows, PartialGroupsAreRefused) {
  // 6 words of 4 bits are 48 values: no whole number of 32-value groups. A file may
  // still claim one group per row; that must be an error, not a read past the scales.
  Array w = Array::from_vector(std::vector<uint32_t>(4 * 6, 0x12345678u), {4, 6}, uint32);
  Array s = full({4, 1}, 0.5f), b = full({4, 1}, 0.0f);
  for (bool transpose : {true, false}) {
    Array x = zeros({20, transpose ? 48 : 4});
    EXPECT_THROW(quantized_matmul(x, w, s, b, transpose, 32, 4), std::invalid_argument) << transpose;
  }
  EXPECT_THROW(dequantize(w, s, b, 32, 4), std::invalid_argument);
}

TEST(QuantizedMatmulRows, StridedActivationsAreRead) {
  // x as a transposed view: its rows are not contiguous in memory.
  auto [q, s, b] = quantize(random_array({48, 128}, 7), 64, 4);
  Array xt = random_array({128, 20}, 8);
  Array x = transpose(xt);
  Array wt = transpose(dequantize(q, s, b, 64, 4));
  expect_close(quantized_matmul(x, q, s, b, true, 64, 4), matmul(contiguous(x), wt),
               matmul(abs(contiguous(x)), abs(wt)), "transposed x", int8_rounding(contiguous(x), wt, 64));
}

TEST(QuantizedMatmulRows, SameBitsOnAnyThreadCount) {
  // A few columns and many rows split the rows over the threads as well; each output
  // must still be summed in the same order.
  for (int64_t n : {int64_t(32), int64_t(200)}) {
    auto [q, s, b] = quantize(random_array({n, 512}, 11), 64, 4);
    Array x = random_array({300, 512}, 12);
    const auto want = quantized_matmul(x, q, s, b, true, 64, 4).to_vector<float>();
    for (int threads : {2, 3, 8}) {
      ThreadPool pool(threads);
      EXPECT_EQ(quantized_matmul(x, q, s, b, true, 64, 4, &pool).to_vector<float>(), want)
          << "n " << n << " threads " << threads;
    }
  }
}

TEST(QuantizedMatmulRows, ConcurrentProductsKeepTheirOwnBuffers) {
  // Two engines computing at once, each on its own pool (or none): scratch is per thread.
  auto [q, s, b] = quantize(random_array({96, 256}, 31), 64, 4);
  const Array xa = random_array({40, 256}, 32), xb = random_array({70, 256}, 33);
  const auto want_a = quantized_matmul(xa, q, s, b, true, 64, 4).to_vector<float>();
  const auto want_b = quantized_matmul(xb, q, s, b, true, 64, 4).to_vector<float>();
  auto run = [&](const Array& x, const std::vector<float>& want, int threads, bool& ok) {
    ThreadPool pool(threads);
    ok = true;
    for (int i = 0; i < 50 && ok; ++i)
      ok =
          quantized_matmul(x, q, s, b, true, 64, 4, threads > 1 ? &pool : nullptr).to_vector<float>() == want;
  };
  bool ok_a = false, ok_b = false, ok_c = false;
  std::thread ta([&] { run(xa, want_a, 2, ok_a); });
  std::thread tb([&] { run(xb, want_b, 3, ok_b); });
  std::thread tc([&] { run(xa, want_a, 1, ok_c); });
  ta.join();
  tb.join();
  tc.join();
  EXPECT_TRUE(ok_a && ok_b && ok_c);
}

TEST(QuantizedMatmulRows, BothVersionsAgree) {
  // The OpenBLAS version is what builds without AVX-512; it must give the same product,
  // also for fewer packed rows than one band holds at least.
  ThreadPool pool(4);
  const std::pair<int64_t, int64_t> sizes[] = {{160, 256}, {32, 32}};  // (N, K)
  for (bool transpose : {true, false})
    for (const auto& [N, K] : sizes) {
      const int64_t M = 70;
      auto [q, s, b] =
          quantize(astype(random_array(transpose ? Shape{N, K} : Shape{K, N}, 21), float16), 32, 4);
      Array x = random_array({M, K}, 22);
      Array wt = dequantize(q, astype(s, float32), astype(b, float32), 32, 4);
      if (transpose) wt = tensor::transpose(wt);
      const Array magnitude = matmul(abs(x), abs(wt)), want = matmul(x, wt);
      detail::QmmArgs a;
      a.x = x.data<float>();
      a.M = M;
      a.N = N;
      a.K = K;
      a.transpose = transpose;
      a.w.w = q.data<uint32_t>();
      a.w.scales = s.raw();
      a.w.biases = b.raw();
      a.w.scale_type = float16;
      a.w.K = transpose ? K : N;
      a.w.group_size = 32;
      a.w.bits = 4;
      // Filled with NaN first: every element must be written.
      std::vector<float> blas(size_t(M * N), NAN), tiled(size_t(M * N), NAN);
      a.out = blas.data();
      detail::qmm_blas(a, &pool);
      expect_close(Array::from_vector(blas, {M, N}), want, magnitude, "blas");
      a.out = tiled.data();
      detail::qmm(a, &pool);  // the tiled or integer version where this build has it
      expect_close(Array::from_vector(tiled, {M, N}), want, magnitude, "best version",
                   transpose ? std::optional(int8_rounding(x, wt, 32)) : std::nullopt);
      if (!detail::qmm_tiled()) continue;
      a.out = tiled.data();
      detail::qmm_tiled()(a, &pool);
      expect_close(Array::from_vector(tiled, {M, N}), want, magnitude, "float tiles");
    }
}

namespace {
detail::QmmArgs int8_args(const float* x, int64_t M, int64_t N, int64_t K, const Array& q, const Array& s,
                          const Array& b, int group_size, int bits) {
  detail::QmmArgs a;
  a.x = x;
  a.M = M;
  a.N = N;
  a.K = K;
  a.w.w = q.data<uint32_t>();
  a.w.scales = s.raw();
  a.w.biases = b.raw();
  a.w.scale_type = s.dtype();
  a.w.K = K;
  a.w.group_size = group_size;
  a.w.bits = bits;
  return a;
}
}  // namespace

TEST(QuantizedMatmulInt8, ScalarIsWithinTheRoundingOfX) {
  // The reference against the float product: within what rounding x to int8 allows, and
  // well inside it on average (a fault in one group or one bit width would not be).
  const struct {
    int64_t M, N, K;
    int bits, group_size;
    Dtype scale_type;
  } cases[] = {{3, 40, 256, 4, 64, float16},
               {17, 33, 384, 8, 128, float32},
               {5, 17, 96, 2, 32, bfloat16},
               {2, 64, 64, 4, 32, float32}};
  uint32_t seed = 100;
  for (const auto& c : cases) {
    auto [q, s, b] =
        quantize(astype(random_array({c.N, c.K}, seed++, -0.5f, 0.5f), c.scale_type), c.group_size, c.bits);
    // One row of large values beside small ones: steps are per group and per row.
    Array x = random_array({c.M, c.K}, seed++);
    std::vector<float> row_scale(size_t(c.M));
    for (int64_t m = 0; m < c.M; ++m) row_scale[size_t(m)] = m == 1 ? 40.0f : 0.25f + float(m);
    x = multiply(x, Array::from_vector(row_scale, {c.M, 1}));
    const Array wt = transpose(dequantize(q, astype(s, float32), astype(b, float32), c.group_size, c.bits));
    const Array want = matmul(x, wt), bound = int8_rounding(x, wt, c.group_size);
    std::vector<float> y(size_t(c.M * c.N), NAN);
    auto a = int8_args(x.data<float>(), c.M, c.N, c.K, q, s, b, c.group_size, c.bits);
    a.out = y.data();
    detail::qmm_int8_scalar(a, nullptr);
    const std::string what = "bits " + std::to_string(c.bits) + " group " + std::to_string(c.group_size);
    expect_close(Array::from_vector(y, {c.M, c.N}), want, matmul(abs(x), abs(wt)), what, bound);
    const auto w = want.to_vector<float>(), r = bound.to_vector<float>();
    double err = 0, allowed = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      err += std::fabs(y[i] - w[i]);
      allowed += r[i];
    }
    EXPECT_LT(err, 0.25 * allowed) << what;
  }
}

TEST(QuantizedMatmulInt8, VersionsGiveTheScalarBits) {
  // Rows not a multiple of the register tile (1 to 13), columns not a multiple of 16 or of
  // a panel, K over several slices with a short last one, x at an odd offset, every bit
  // width and group size, and a pool.
  const struct {
    int64_t M, N, K;
    int bits, group_size;
    Dtype scale_type;
  } cases[] = {
      {1, 16, 64, 4, 64, float16},     {2, 45, 256, 4, 32, bfloat16},   {5, 300, 640, 8, 128, float32},
      {7, 97, 1152, 4, 64, float16},   {13, 33, 512, 2, 32, float16},   {6, 200, 1536, 4, 128, float16},
      {40, 130, 768, 8, 64, bfloat16}, {70, 16, 2048, 2, 128, float32}, {12, 1, 384, 4, 64, float16},
  };
  ThreadPool pool(3);
  uint32_t seed = 200;
  for (const auto& c : cases) {
    auto [q, s, b] =
        quantize(astype(random_array({c.N, c.K}, seed++, -0.5f, 0.5f), c.scale_type), c.group_size, c.bits);
    const auto xv = random_array({c.M * c.K + 1}, seed++).to_vector<float>();
    const float* x = xv.data() + 1;
    std::vector<float> want(size_t(c.M * c.N), NAN);
    auto a = int8_args(x, c.M, c.N, c.K, q, s, b, c.group_size, c.bits);
    a.out = want.data();
    detail::qmm_int8_scalar(a, nullptr);
    for (const auto& k : detail::qmm_int8_kernels())
      for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
        std::vector<float> y(size_t(c.M * c.N), NAN);
        a.out = y.data();
        k.fn(a, p);
        EXPECT_EQ(y, want) << k.name << (p ? " pool" : "") << " M " << c.M << " N " << c.N << " K " << c.K
                           << " bits " << c.bits << " group " << c.group_size;
      }
  }
}

TEST(QuantizedMatmulInt8, RoundsXToNearestPerGroup) {
  // Steps of max|x| / 127 per group, ties to even, a zero group stays zero, and values
  // that are not finite become 0 (their float sum still carries them).
  const std::vector<float> x = {127, -63.5f, 0.5f, 1.5f, 0, 0, 0, 0, 2, 1, -2, 0.02f};
  std::vector<int8_t> q(12);
  std::vector<float> dx(3), xs(3);
  detail::quantize_row_int8(x.data(), 12, 4, q.data(), dx.data(), xs.data());
  EXPECT_EQ(q, (std::vector<int8_t>{127, -64, 0, 2, 0, 0, 0, 0, 127, 64, -127, 1}));
  EXPECT_EQ(dx, (std::vector<float>{1.0f, 0.0f, 2.0f / 127}));
  EXPECT_FLOAT_EQ(xs[0], 65.5f);
  EXPECT_EQ(xs[1], 0.0f);
  EXPECT_FLOAT_EQ(xs[2], 1.02f);
  const std::vector<float> bad = {NAN, 1, 2, 3};
  detail::quantize_row_int8(bad.data(), 4, 4, q.data(), dx.data(), xs.data());
  EXPECT_EQ(q[0], 0);
  EXPECT_EQ(q[3], 127);
  EXPECT_TRUE(std::isnan(xs[0]));
}

TEST(QuantizedMatmulInt8, LargestSumsStayExact) {
  // Every weight at its largest value and every value of x rounding to +-127: the sums of
  // pairs of products that a 16-bit step would hold (255 * 127 * 2 for 8 bits) overflow
  // it. Each version must still give the exact sum.
  for (int bits : {2, 4, 8})
    for (float sign : {1.0f, -1.0f}) {
      const int64_t M = 7, N = 24, K = 256;
      const int gs = 64;
      const Array q = Array::from_vector(std::vector<uint32_t>(size_t(N * K * bits / 32), 0xFFFFFFFFu),
                                         {N, K * bits / 32}, uint32);
      const Array s = full({N, K / gs}, 1.0f), b = full({N, K / gs}, 0.0f);
      const std::vector<float> x(size_t(M * K), sign);
      const float want = sign * float(K) * float((1 << bits) - 1);
      auto a = int8_args(x.data(), M, N, K, q, s, b, gs, bits);
      for (const auto& k : detail::qmm_int8_kernels()) {
        std::vector<float> y(size_t(M * N), NAN);
        a.out = y.data();
        k.fn(a, nullptr);
        EXPECT_EQ(y, std::vector<float>(y.size(), want)) << k.name << " bits " << bits << " sign " << sign;
      }
    }
}

TEST(QuantizedMatmulInt8, PromptRowsTakeTheIntegerProduct) {
  // A prompt's rows (whole, or a prefill step of them) through quantized_matmul and
  // quantized_matmul_many give the integer product's bits, not a float product's.
  if (detail::qmm_int8_kernels().size() < 2) GTEST_SKIP() << "this build has no SIMD integer product";
  auto [q, s, b] = quantize(astype(random_array({80, 256}, 41, -0.5f, 0.5f), float16), 64, 4);
  ThreadPool pool(3);
  for (int64_t M : {16, 17, 40}) {
    const Array x = random_array({M, 256}, 42);
    std::vector<float> want(size_t(M * 80));
    auto a = int8_args(x.data<float>(), M, 80, 256, q, s, b, 64, 4);
    a.out = want.data();
    detail::qmm_int8_scalar(a, nullptr);
    const Array y = quantized_matmul(x, q, s, b, true, 64, 4, &pool);
    EXPECT_EQ(astype(y, float32).to_vector<float>(), want) << "M " << M;
    const auto many = quantized_matmul_many(x, {{q, s, b}, {q, s, b}}, 64, 4, &pool);
    for (const Array& m : many) EXPECT_EQ(astype(m, float32).to_vector<float>(), want) << "many, M " << M;
  }
}
