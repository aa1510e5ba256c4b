// Gathered products of stacked quantized matrices (a mixture-of-experts layer's experts)
// against one quantized_matvec per chosen matrix, on the scalar and the fastest row kernel.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "gathered_matvec.h"
#include "tensor/ThreadPool.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"

using namespace tensor;

namespace {

struct Stack {
  Array w, scales, biases;
};

// `count` random matrices [rows, K], quantized and stacked as MLX stores experts.
Stack stack(int64_t count, int64_t rows, int64_t K, Dtype t, int gs, int bits, uint64_t seed) {
  const Array dense = astype(random::normal({count, rows, K}, float32, 0.0f, 1.0f, random::key(seed)), t);
  auto [w, s, b] = quantize(dense, gs, bits);
  return {w, s, b};
}

}  // namespace

TEST(GatheredMatvec, ChosenMatricesMatchTheirOwnProducts) {
  ThreadPool pool(3);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int bits : {2, 3, 4, 6, 8})
    for (Dtype t : {float32, bfloat16})
      for (int64_t K : {int64_t(64), int64_t(192), int64_t(1024)})
        for (int64_t rows : {int64_t(1), int64_t(7), int64_t(96)}) {
          const int gs = 64;
          const Stack s = stack(6, rows, K, t, gs, bits, uint64_t(bits * 1000 + K + rows));
          const StackedQuantizedRows stacked = stacked_quantized_rows(s.w, s.scales, s.biases, gs, bits);
          ASSERT_EQ(stacked.count, 6);
          // Two vectors (a token's input, and a second token's) over repeated and unordered
          // choices, one of them an odd float offset into its buffer.
          std::vector<float> xa(static_cast<size_t>(K) + 1), xb(static_cast<size_t>(K));
          for (auto& v : xa) v = u(rng);
          for (auto& v : xb) v = u(rng) * 4;
          const std::vector<std::pair<int64_t, const float*>> chosen = {
              {5, xa.data() + 1}, {0, xa.data() + 1}, {3, xb.data()}, {5, xb.data()}, {2, xa.data() + 1}};
          for (size_t n : {size_t(0), size_t(1), chosen.size()}) {
            std::vector<std::vector<float>> got(n, std::vector<float>(size_t(rows), -7.0f)), scalar = got;
            std::vector<GatheredProduct> products(n), scalarProducts(n);
            for (size_t i = 0; i < n; ++i) {
              products[i] = {chosen[i].second, stacked.at(chosen[i].first), got[i].data()};
              scalarProducts[i] = {chosen[i].second, stacked.at(chosen[i].first), scalar[i].data()};
            }
            gathered_quantized_matvec(products.data(), n, &pool);
            detail::gathered_matvec_with(scalarProducts.data(), n, nullptr, detail::qmv_rows_scalar);
            for (size_t i = 0; i < n; ++i) {
              const auto [e, x] = chosen[i];
              const Array w = reshape(slice_axis(s.w, 0, e, e + 1), {rows, K * bits / 32});
              const Array sc = reshape(slice_axis(s.scales, 0, e, e + 1), {rows, K / gs});
              const Array bi = reshape(slice_axis(s.biases, 0, e, e + 1), {rows, K / gs});
              const QuantizedRows own = quantized_rows(w, sc, bi, gs, bits);
              std::vector<float> want(static_cast<size_t>(rows));
              float* into = want.data();
              quantized_matvec(x, &own, &into, 1, nullptr);
              const std::string where = "bits " + std::to_string(bits) + " " + dtype_name(t) + " K " +
                                        std::to_string(K) + " rows " + std::to_string(rows) + " product " +
                                        std::to_string(i);
              EXPECT_EQ(got[i], want) << where;
              // The scalar twin sums in another order: equal to float rounding.
              for (int64_t r = 0; r < rows; ++r)
                EXPECT_NEAR(scalar[i][size_t(r)], want[size_t(r)], 1e-4f * (1.0f + std::abs(want[size_t(r)])))
                    << where << " scalar, row " << r;
            }
          }
        }
}

TEST(GatheredMatvec, RefusesMixedFormatsAndMalformedStacks) {
  const Stack a = stack(2, 8, 128, float32, 64, 4, 1), b = stack(2, 8, 64, float32, 64, 4, 2);
  const StackedQuantizedRows sa = stacked_quantized_rows(a.w, a.scales, a.biases, 64, 4);
  const StackedQuantizedRows sb = stacked_quantized_rows(b.w, b.scales, b.biases, 64, 4);
  std::vector<float> x(128, 0.5f), y0(8), y1(8);
  const GatheredProduct mixed[2] = {{x.data(), sa.at(0), y0.data()}, {x.data(), sb.at(1), y1.data()}};
  EXPECT_THROW(gathered_quantized_matvec(mixed, 2), std::invalid_argument);
  // A matrix is not a stack; scales stacking another count; a group size the shapes deny.
  EXPECT_THROW(stacked_quantized_rows(reshape(a.w, {16, 16}), a.scales, a.biases, 64, 4),
               std::invalid_argument);
  EXPECT_THROW(stacked_quantized_rows(a.w, slice_axis(a.scales, 0, 0, 1), a.biases, 64, 4),
               std::invalid_argument);
  EXPECT_THROW(stacked_quantized_rows(a.w, a.scales, a.biases, 32, 4), std::invalid_argument);
}

// The first product on a thread, with more distinct vectors than any before it: the
// prepared activations must not move while products point at them.
TEST(GatheredMatvec, ManyVectorsOnAFreshThread) {
  const Stack s = stack(4, 32, 256, float32, 64, 4, 9);
  const StackedQuantizedRows stacked = stacked_quantized_rows(s.w, s.scales, s.biases, 64, 4);
  std::vector<std::vector<float>> xs(4, std::vector<float>(256));
  for (size_t i = 0; i < xs.size(); ++i)
    for (size_t j = 0; j < 256; ++j) xs[i][j] = float((i + 1) * (j % 7)) * 0.1f - 0.3f;
  std::vector<std::vector<float>> got(4, std::vector<float>(32)), want = got;
  std::thread([&] {
    std::vector<GatheredProduct> products;
    for (size_t i = 0; i < 4; ++i)
      products.push_back({xs[i].data(), stacked.at(int64_t(3 - i)), got[i].data()});
    gathered_quantized_matvec(products.data(), products.size());
  }).join();
  for (size_t i = 0; i < 4; ++i) {
    const QuantizedRows own = stacked.at(int64_t(3 - i));
    float* into = want[i].data();
    quantized_matvec(xs[i].data(), &own, &into, 1, nullptr);
    EXPECT_EQ(got[i], want[i]) << "product " << i;
  }
}
