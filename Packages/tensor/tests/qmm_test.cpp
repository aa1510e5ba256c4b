// The quantized matrix-matrix product (many rows of x) against dequantize + matmul, and
// its two versions against each other.

#include <gtest/gtest.h>

#include <cmath>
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
// result adds its own rounding.
void expect_close(const Array& y, const Array& want, const Array& magnitude, const std::string& what) {
  ASSERT_EQ(y.shape(), want.shape()) << what;
  const auto a = astype(y, float32).to_vector<float>(), b = want.to_vector<float>(),
             m = magnitude.to_vector<float>();
  const float out_rel = y.dtype() == float16 ? 1.0f / 1024 : y.dtype() == bfloat16 ? 1.0f / 128 : 0.0f;
  int bad = 0;
  for (size_t i = 0; i < a.size() && bad < 5; ++i)
    if (!(std::fabs(a[i] - b[i]) <= 3e-5f * m[i] + out_rel * std::fabs(b[i]) + 1e-6f)) {
      ADD_FAILURE() << what << ": element " << i << " is " << a[i] << ", want " << b[i];
      ++bad;
    }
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
      expect_close(y, want, magnitude, describe(c) + (p ? " pool" : ""));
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
               matmul(abs(contiguous(x)), abs(wt)), "transposed x");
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
      detail::qmm(a, &pool);  // the tiled version where this build has it
      expect_close(Array::from_vector(tiled, {M, N}), want, magnitude, "best version");
    }
}
