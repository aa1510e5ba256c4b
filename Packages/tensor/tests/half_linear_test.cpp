#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "banded_gemm.h"
#include "half_rows.h"
#include "tensor/Half.h"
#include "tensor/ThreadPool.h"
#include "tensor/half_linear.h"

using namespace tensor;
using namespace tensor::detail;

// OpenBLAS's own thread count, read here without its header (whose bfloat16 would clash).
extern "C" int openblas_get_num_threads(void);
extern "C" void openblas_set_num_threads(int);

namespace {

uint16_t to_half(float v, Dtype t) { return t == bfloat16 ? float_to_bf16(v) : float_to_half(v); }
float from_half(uint16_t h, Dtype t) { return t == bfloat16 ? bf16_to_float(h) : half_to_float(h); }

struct Problem {
  std::vector<float> x;       // [M, K] (+ offset)
  std::vector<uint16_t> w;    // [N, K] (+ offset)
  std::vector<double> want;   // [M, N] in double, from the stored half values
  std::vector<double> scale;  // [M, N] sum of |x * w|: what float rounding is relative to
};

Problem make(int64_t M, int64_t N, int64_t K, Dtype t, int offset, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1, 1);
  Problem p;
  p.x.resize(size_t(M * K + offset));
  p.w.resize(size_t(N * K + offset));
  for (auto& v : p.x) v = u(rng) * 4;
  for (auto& v : p.w) v = to_half(u(rng), t);
  p.want.assign(size_t(M * N), 0.0);
  p.scale.assign(size_t(M * N), 0.0);
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < N; ++n)
      for (int64_t k = 0; k < K; ++k) {
        const double v =
            double(p.x[size_t(offset + m * K + k)]) * from_half(p.w[size_t(offset + n * K + k)], t);
        p.want[size_t(m * N + n)] += v;
        p.scale[size_t(m * N + n)] += std::abs(v);
      }
  return p;
}

}  // namespace

// Every version, over sizes around the vector widths (tails of each width), rows of x
// around the kernels' groups of rows, and odd offsets (unaligned loads): the sums equal the
// exact ones to float rounding, every result is written and nothing past them.
TEST(HalfRows, EveryKernelMatchesTheExactSums) {
  ASSERT_FALSE(half_rows_kernels().empty());
  std::mt19937 rng(11);
  for (Dtype t : {float16, bfloat16})
    for (int64_t K : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 100})
      for (int64_t N : {1, 3, 4, 5, 9})
        for (int64_t M : {1, 2, 3, 4, 5, 9})
          for (int offset : {0, 1}) {
            const Problem p = make(M, N, K, t, offset, rng);
            for (const NamedHalfRowsKernel& kernel : half_rows_kernels()) {
              std::vector<float> out(size_t(M * N + 1), -7.0f);
              kernel.fn({p.x.data() + offset, M, p.w.data() + offset, t, N, K, out.data()}, 0, N);
              for (int64_t i = 0; i < M * N; ++i)
                ASSERT_NEAR(out[size_t(i)], p.want[size_t(i)], 1e-6 * (p.scale[size_t(i)] + 1) * 4)
                    << kernel.name << " " << dtype_name(t) << " M " << M << " N " << N << " K " << K
                    << " offset " << offset;
              EXPECT_EQ(out.back(), -7.0f) << kernel.name;
            }
          }
}

// A part of the rows writes those rows' results only.
TEST(HalfRows, ARangeOfRowsWritesOnlyThoseRows) {
  std::mt19937 rng(3);
  const int64_t M = 3, N = 11, K = 40;
  const Problem p = make(M, N, K, bfloat16, 0, rng);
  for (const NamedHalfRowsKernel& kernel : half_rows_kernels()) {
    std::vector<float> out(size_t(M * N), -7.0f);
    kernel.fn({p.x.data(), M, p.w.data(), bfloat16, N, K, out.data()}, 2, 9);
    for (int64_t m = 0; m < M; ++m)
      for (int64_t n = 0; n < N; ++n) {
        if (n < 2 || n >= 9)
          EXPECT_EQ(out[size_t(m * N + n)], -7.0f) << kernel.name << " row " << n;
        else
          EXPECT_NEAR(out[size_t(m * N + n)], p.want[size_t(m * N + n)], 1e-4) << kernel.name;
      }
  }
}

// Both ways of the public product (rows in place below 16 rows of x, widened bands for
// OpenBLAS from 16), with and without a pool. On a pool OpenBLAS is kept to the workers'
// own threads for the product only: its thread count must come back as it was.
TEST(HalfLinear, RowsInPlaceAndWidenedBandsGiveTheProduct) {
  std::mt19937 rng(7);
  ThreadPool pool(3);
  openblas_set_num_threads(3);
  struct Case {
    int64_t M, N, K;
  };
  for (const Case c :
       {Case{1, 37, 64}, Case{3, 200, 130}, Case{15, 5, 5}, Case{16, 37, 64}, Case{40, 200, 130}})
    for (Dtype t : {float16, bfloat16})
      for (ThreadPool* on : {static_cast<ThreadPool*>(nullptr), &pool}) {
        const Problem p = make(c.M, c.N, c.K, t, 0, rng);
        std::vector<float> out(size_t(c.M * c.N), -7.0f);
        half_linear(p.x.data(), c.M, p.w.data(), t, c.N, c.K, out.data(), on);
        ASSERT_EQ(openblas_get_num_threads(), 3);
        for (int64_t i = 0; i < c.M * c.N; ++i)
          ASSERT_NEAR(out[size_t(i)], p.want[size_t(i)], 1e-6 * (p.scale[size_t(i)] + 1) * 8)
              << "M " << c.M << " N " << c.N << " K " << c.K << " " << dtype_name(t) << (on ? " pool" : "");
      }
}

// A matrix of many bands (of 128 rows at this K): rows on both sides of a cut, and the
// last, come from their own band, with and without a pool.
TEST(HalfLinear, RowsPastTheFirstBand) {
  const int64_t M = 16, K = 8192, N = 2050;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(size_t(M * K));
  std::vector<uint16_t> w(size_t(N * K));
  for (auto& v : x) v = u(rng);
  for (auto& v : w) v = float_to_bf16(u(rng));
  ThreadPool pool(2);
  for (ThreadPool* on : {static_cast<ThreadPool*>(nullptr), &pool}) {
    std::vector<float> out(size_t(M * N), -7.0f);
    half_linear(x.data(), M, w.data(), bfloat16, N, K, out.data(), on);
    for (int64_t n : {int64_t(0), int64_t(512), int64_t(513), int64_t(2047), int64_t(2048), N - 1})
      for (int64_t m : {int64_t(0), M - 1}) {
        double want = 0, scale = 0;
        for (int64_t k = 0; k < K; ++k) {
          const double v = double(x[size_t(m * K + k)]) * bf16_to_float(w[size_t(n * K + k)]);
          want += v;
          scale += std::abs(v);
        }
        EXPECT_NEAR(out[size_t(m * N + n)], want, 1e-6 * scale * 8)
            << "row " << n << " x row " << m << (on ? " pool" : "");
      }
  }
}

// Two engines multiplying at once, each on its own pool: each keeps OpenBLAS to one thread
// while its workers multiply, and its thread count is back as it was once both are done.
TEST(HalfLinear, ConcurrentProductsOnTwoPools) {
  std::mt19937 rng(11);
  const Problem a = make(20, 300, 96, bfloat16, 0, rng), b = make(33, 150, 200, float16, 0, rng);
  openblas_set_num_threads(3);
  auto run = [](const Problem& p, int64_t M, int64_t N, int64_t K, Dtype t, int threads, bool& ok) {
    ThreadPool pool(threads);
    ok = true;
    std::vector<float> out(size_t(M * N));
    for (int i = 0; i < 30 && ok; ++i) {
      half_linear(p.x.data(), M, p.w.data(), t, N, K, out.data(), &pool);
      for (int64_t j = 0; j < M * N && ok; ++j)
        ok = std::abs(out[size_t(j)] - p.want[size_t(j)]) <= 1e-6 * (p.scale[size_t(j)] + 1) * 8;
    }
  };
  bool ok_a = false, ok_b = false;
  std::thread ta([&] { run(a, 20, 300, 96, bfloat16, 2, ok_a); });
  std::thread tb([&] { run(b, 33, 150, 200, float16, 3, ok_b); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ok_a && ok_b);
  EXPECT_EQ(openblas_get_num_threads(), 3);
}

// Float32 rows where they lie, in bands (a matrix-vector product for one row of x) on the
// calling thread or a pool's, with OpenBLAS's thread count as it was afterwards. No rows
// to sum over gives zeros.
TEST(FloatLinear, RowsWhereTheyLieGiveTheProduct) {
  std::mt19937 rng(13);
  ThreadPool pool(3);
  openblas_set_num_threads(3);
  struct Case {
    int64_t M, N, K;
  };
  // (37 rows make three bands, fewer than two a core, so the rows of x are split too.)
  for (const Case c : {Case{1, 37, 64}, Case{1, 300, 130}, Case{3, 37, 64}, Case{3, 200, 130},
                       Case{40, 37, 64}, Case{40, 200, 130}})
    for (ThreadPool* on : {static_cast<ThreadPool*>(nullptr), &pool}) {
      const Problem p = make(c.M, c.N, c.K, bfloat16, 0, rng);
      std::vector<float> w(p.w.size());
      for (size_t i = 0; i < w.size(); ++i) w[i] = from_half(p.w[i], bfloat16);
      std::vector<float> out(size_t(c.M * c.N), NAN);  // written with beta 0 only: NaN must go
      float_linear(p.x.data(), c.M, w.data(), c.N, c.K, out.data(), on);
      ASSERT_EQ(openblas_get_num_threads(), 3);
      for (int64_t i = 0; i < c.M * c.N; ++i)
        ASSERT_NEAR(out[size_t(i)], p.want[size_t(i)], 1e-6 * (p.scale[size_t(i)] + 1) * 8)
            << "M " << c.M << " N " << c.N << " K " << c.K << (on ? " pool" : "");
    }
  std::vector<float> x(6, 1.0f), out(6, NAN);
  float_linear(x.data(), 3, nullptr, 2, 0, out.data(), &pool);
  EXPECT_EQ(out, std::vector<float>(6, 0.0f));
}

// Bands are cut alike on any pool and without one, so the product is the same to the bit
// (seeds reproduce a generation whatever the thread count): narrow, split and wide ones.
TEST(HalfLinear, SameBitsOnAnyPool) {
  std::mt19937 rng(17);
  struct Case {
    int64_t M, N, K;
  };
  for (const Case c : {Case{40, 37, 130}, Case{40, 300, 130}, Case{300, 32, 512}})
    for (bool half : {true, false}) {
      const Problem p = make(c.M, c.N, c.K, bfloat16, 0, rng);
      std::vector<float> wf(p.w.size());
      for (size_t i = 0; i < wf.size(); ++i) wf[i] = from_half(p.w[i], bfloat16);
      auto product = [&](ThreadPool* on) {
        std::vector<float> out(size_t(c.M * c.N));
        if (half)
          half_linear(p.x.data(), c.M, p.w.data(), bfloat16, c.N, c.K, out.data(), on);
        else
          float_linear(p.x.data(), c.M, wf.data(), c.N, c.K, out.data(), on);
        return out;
      };
      const std::vector<float> want = product(nullptr);
      for (int threads : {2, 3, 8}) {
        ThreadPool pool(threads);
        EXPECT_EQ(product(&pool), want)
            << "M " << c.M << " N " << c.N << (half ? " half" : " float") << " on " << threads << " threads";
      }
    }
}

// Bands on two pools at once, in the order A begins, B begins, A ends, B ends (forced by
// the first band of each): OpenBLAS is at one thread inside every band and still after A
// ends, and gets its thread count back once B ends. A band that throws reaches the caller,
// the count restored.
TEST(BandedGemm, OpenBlasStaysAtOneThreadUntilTheLastProductEnds) {
  const int64_t M = 2, K = 8, rows = 200;
  const std::vector<float> x(size_t(M * K), 1.0f);
  openblas_set_num_threads(3);
  std::atomic<bool> a_in{false}, b_in{false}, a_done{false};
  std::atomic<int> not_one{0};
  // Row r of the weights is all r, so out[m, r] = K * r.
  auto fill_waiting = [&](std::atomic<bool>& begun, std::atomic<bool>& wait_for) -> BandFill {
    return [&](int64_t r0, int64_t r1, float* tile) {
      if (openblas_get_num_threads() != 1) ++not_one;
      if (!begun.exchange(true)) {
        begun.notify_all();
        wait_for.wait(false);
      }
      for (int64_t r = r0; r < r1; ++r) std::fill(tile + (r - r0) * K, tile + (r - r0 + 1) * K, float(r));
    };
  };
  std::vector<float> out_a(size_t(M * rows), NAN), out_b(size_t(M * rows), NAN);
  int after_a = 0;
  std::thread ta([&] {
    ThreadPool pool(3);
    banded_gemm(x.data(), M, K, rows, out_a.data(), rows, fill_waiting(a_in, b_in), &pool);
    after_a = openblas_get_num_threads();
    a_done = true;
    a_done.notify_all();
  });
  std::thread tb([&] {
    ThreadPool pool(2);
    a_in.wait(false);
    banded_gemm(x.data(), M, K, rows, out_b.data(), rows, fill_waiting(b_in, a_done), &pool);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(not_one.load(), 0);
  EXPECT_EQ(after_a, 1);
  EXPECT_EQ(openblas_get_num_threads(), 3);
  for (int64_t i = 0; i < M * rows; ++i) {
    ASSERT_EQ(out_a[size_t(i)], float(K * (i % rows))) << i;
    ASSERT_EQ(out_b[size_t(i)], float(K * (i % rows))) << i;
  }

  ThreadPool pool(3);
  const BandFill failing = [](int64_t r0, int64_t, float*) {
    if (r0 > 0) throw std::runtime_error("band");
  };
  EXPECT_THROW(banded_gemm(x.data(), M, K, rows, out_a.data(), rows, failing, &pool), std::runtime_error);
  EXPECT_EQ(openblas_get_num_threads(), 3);
}

TEST(HalfLinear, EmptyRowsGiveZerosAndOtherTypesAreRefused) {
  std::vector<float> x(3, 1.0f), out(6, -7.0f);
  std::vector<uint16_t> w;
  half_linear(x.data(), 3, w.data(), float16, 2, 0, out.data(), nullptr);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_THROW(half_linear(x.data(), 1, w.data(), float32, 1, 1, out.data(), nullptr), std::invalid_argument);
}
