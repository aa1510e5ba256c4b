// The SIMD quantized matrix-vector kernel against its scalar reference, over sizes from
// zero to several vector widths, unaligned rows and every scale dtype.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "qmv.h"
#include "tensor/ThreadPool.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"

using namespace tensor;
using namespace tensor::detail;

TEST(Qmv, SimdMatchesScalar) {
  ASSERT_FALSE(qmv_kernels().empty());
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int bits : {2, 4, 8})
    for (int gs : {32, 64, 128})
      for (Dtype st : {float32, float16, bfloat16})
        for (int64_t K : {int64_t(0), int64_t(gs), int64_t(2 * gs), int64_t(5 * gs), int64_t(7 * gs),
                          int64_t(512), int64_t(37 * gs)})
          for (int64_t rows : {0, 1, 3, 9})
            for (int offset : {0, 1}) {  // odd word offset: unaligned loads
              if (K % gs) continue;
              const int64_t words = K * bits / 32, groups = K / gs;
              std::vector<uint32_t> w(static_cast<size_t>(rows * words + offset));
              for (auto& x : w) x = rng();
              std::vector<float> sf(static_cast<size_t>(rows * groups)), bf(sf.size());
              for (auto& x : sf) x = u(rng) * 0.1f;
              for (auto& x : bf) x = u(rng);
              std::vector<uint16_t> sh(sf.size()), bh(sf.size());
              for (size_t i = 0; i < sf.size(); ++i) {
                sh[i] = st == float16 ? float_to_half(sf[i]) : float_to_bf16(sf[i]);
                bh[i] = st == float16 ? float_to_half(bf[i]) : float_to_bf16(bf[i]);
              }
              std::vector<float> x(static_cast<size_t>(K) + 1);
              for (auto& v : x) v = u(rng) * 3;
              QmvArgs a;
              a.x = x.data() + offset;  // odd float offset too
              a.w = w.data() + offset;
              a.scales = st == float32 ? static_cast<const void*>(sf.data()) : sh.data();
              a.biases = st == float32 ? static_cast<const void*>(bf.data()) : bh.data();
              a.scale_type = st;
              a.K = K;
              a.group_size = gs;
              a.bits = bits;
              std::vector<float> y0(size_t(rows) + 1, -7.0f), y1(size_t(rows) + 1, -7.0f);
              a.y = y0.data();
              qmv_rows_scalar(a, 0, rows);
              for (const NamedQmvKernel& kernel : qmv_kernels())
                for (int stripes : {2, 4}) {
                  std::fill(y1.begin(), y1.end(), -7.0f);
                  a.y = y1.data();
                  a.stripes = stripes;
                  kernel.fn(a, 0, rows);
                  for (int64_t r = 0; r < rows; ++r) {
                    // Same formula, different summation order: float rounding only.
                    const float tol = 1e-5f * float(K + 1) * 4;
                    ASSERT_NEAR(y0[r], y1[r], tol)
                        << kernel.name << " bits " << bits << " gs " << gs << " K " << K << " rows " << rows
                        << " stripes " << stripes << " " << dtype_name(st);
                  }
                  EXPECT_EQ(y1[rows], -7.0f) << kernel.name;  // nothing written past the rows
                }
              // Two ranges walked side by side, a row of each or two neighbouring rows of each
              // at a time, give the single-range results bit for bit.
              a.stripes = 2;
              a.y = y0.data();
              qmv_rows(a, 0, rows);
              for (int stripes : {2, 4})
                for (int64_t len = 0; 2 * len <= rows; ++len)
                  for (int64_t gap : {int64_t(0), rows - 2 * len}) {
                    std::fill(y1.begin(), y1.end(), -7.0f);
                    a.y = y1.data();
                    a.stripes = stripes;
                    qmv_pair(a, 0, len + gap, len, rows);
                    for (int64_t r = 0; r <= rows; ++r) {
                      const bool in = r < len || (r >= len + gap && r < 2 * len + gap);
                      ASSERT_EQ(y1[r], in ? y0[r] : -7.0f)
                          << "pair of " << len << " rows, gap " << gap << ", row " << r << ", stripes "
                          << stripes << ", bits " << bits << " gs " << gs << " K " << K;
                    }
                  }
            }
}

TEST(Qmv, ActivationPreparersAgree) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-4, 4);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (int gs : {32, 64, 128})
    for (int64_t K :
         {int64_t(0), int64_t(gs), int64_t(2 * gs), int64_t(3 * gs), int64_t(7 * gs), int64_t(37 * gs)})
      for (int special : {0, 1, 2, 3}) {
        std::vector<float> x(static_cast<size_t>(K));
        for (auto& v : x) v = u(rng);
        if (K && special == 1) x[size_t(K / 2)] = nan;  // ignored by the scale, 0 when rounded
        if (K && special == 2) x[0] = -inf;
        if (K && special == 3) std::fill(x.begin(), x.begin() + gs, 0.0f);  // an all-zero group
        QmvActivations ref;
        prepare_activations_scalar(x.data(), K, gs, ref);
        for (const NamedActivationPreparer& p : activation_preparers()) {
          QmvActivations got;
          p.fn(x.data(), K, gs, got);
          const std::string where = std::string(p.name) + " gs " + std::to_string(gs) + " K " +
                                    std::to_string(K) + " special " + std::to_string(special);
          EXPECT_EQ(got.xq, ref.xq) << where;
          EXPECT_EQ(got.xe, ref.xe) << where;
          ASSERT_EQ(got.dx.size(), ref.dx.size()) << where;
          ASSERT_EQ(got.xsum.size(), ref.xsum.size()) << where;
          for (size_t g = 0; g < ref.dx.size(); ++g) {
            EXPECT_EQ(got.dx[g], ref.dx[g]) << where;
            if (std::isfinite(ref.xsum[g]))
              EXPECT_NEAR(got.xsum[g], ref.xsum[g], 1e-4f * gs) << where;
            else
              EXPECT_EQ(std::isnan(got.xsum[g]), std::isnan(ref.xsum[g])) << where;
          }
        }
      }
}

TEST(Qmv, ThreadPoolCoversEveryIndexOnceAndRethrows) {
  ThreadPool pool(4);
  EXPECT_EQ(pool.size(), 4);
  for (int64_t n : {1, 3, 17, 1000}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    pool.parallel_for(
        n,
        [&](int64_t b, int64_t e, int worker) {
          ASSERT_GE(worker, 0);
          ASSERT_LT(worker, 4);
          for (int64_t i = b; i < e; ++i) hits[i]++;
        },
        2);
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  }
  EXPECT_THROW(pool.parallel_for(100,
                                 [](int64_t b, int64_t, int) {
                                   if (b > 50) throw std::runtime_error("boom");
                                 }),
               std::runtime_error);
  int after = 0;
  pool.parallel_for(1, [&](int64_t, int64_t, int) { after = 1; });  // still usable
  EXPECT_EQ(after, 1);
}

TEST(Qmv, ThreadPoolCapsChunksWhereAsked) {
  // max_chunk splits a long loop finer than two chunks a thread, never below the grain,
  // and every index still runs once.
  ThreadPool pool(4);
  struct Case {
    int64_t n, grain, max_chunk, longest;
  };
  for (const Case& c : {Case{10000, 16, 100, 100}, Case{10000, 500, 100, 500}, Case{1000000, 1, 3, 31}}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(c.n));
    std::atomic<int64_t> longest{0};
    pool.parallel_for(
        c.n,
        [&](int64_t b, int64_t e, int) {
          for (int64_t i = b; i < e; ++i) hits[size_t(i)]++;
          int64_t seen = longest.load();
          while (e - b > seen && !longest.compare_exchange_weak(seen, e - b)) {}
        },
        c.grain, c.max_chunk);
    for (auto& h : hits) ASSERT_EQ(h.load(), 1) << c.n;
    // A ticket counts so many chunks: a million items cannot go 3 at a time.
    EXPECT_LE(longest.load(), c.longest) << c.n << " " << c.max_chunk;
  }
}

TEST(Qmv, DecodeRowsMatchDequantizedProduct) {
  // The decode path (a few token rows) against dequantize + matmul: one and several token
  // rows, float32, float16 and bfloat16 activations and scales, with and without a pool, and a row
  // count that leaves partial chunks.
  ThreadPool pool(3);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int bits : {4, 8})
    for (int gs : {32, 64, 128})
      for (Dtype t : {float32, float16, bfloat16}) {
        const int64_t N = 301, K = 3 * gs;
        std::vector<float> wv(size_t(N * K));
        for (auto& v : wv) v = u(rng);
        auto [q, s, b] = quantize(astype(Array::from_vector(wv, {N, K}), t), gs, bits);
        const Array wt = transpose(astype(dequantize(q, s, b, gs, bits), float32));
        for (int64_t M : {1, 3, 15}) {
          std::vector<float> xv(size_t(M * K));
          for (auto& v : xv) v = u(rng);
          const Array x = astype(Array::from_vector(xv, {M, K}), t);
          const Array want = matmul(astype(x, float32), wt);
          // A strided view of x (every row twice as long, cut back) takes the generic path.
          const Array x_strided = slice_axis(tile(x, {1, 2}), 1, 0, K);
          for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool})
            for (const Array* xin : {&x, &x_strided}) {
              const Array y = quantized_matmul(*xin, q, s, b, true, gs, bits, p);
              ASSERT_EQ(y.shape(), (Shape{M, N}));
              EXPECT_EQ(y.dtype(), t);
              const auto got = y.to_vector<float>(), ref = want.to_vector<float>();
              float err = 0, mag = 1e-6f;
              for (size_t i = 0; i < got.size(); ++i) {
                err = std::max(err, std::fabs(got[i] - ref[i]));
                mag = std::max(mag, std::fabs(ref[i]));
              }
              // Half-precision outputs round to 11 or 8 bits; 4 bits round x to 16 bits per group.
              EXPECT_LT(err / mag, t == float16    ? 2e-3f
                                   : t == bfloat16 ? 1e-2f
                                                   : 2e-4f)
                  << "bits " << bits << " gs " << gs << " M " << M << " " << dtype_name(t)
                  << (xin == &x_strided ? " strided" : "");
            }
        }
      }
}

TEST(Qmv, ProductsSharingXInOneLoopEqualSeparateProducts) {
  // Matrices of unequal row counts laid end to end in one loop: every result must be the
  // one quantized_matmul gives alone, bit for bit (rows are computed independently), also
  // where the grouped call falls back to separate products (16 token rows, unequal K).
  // Decoding rows are also the same on the pool as on one thread, for short rows (each
  // thread's share of the rows, a row of each of its two streams at a time) and long ones
  // (two neighbouring rows of each stream at a time).
  ThreadPool pool(3);
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> u(-1, 1);
  auto matrix = [&](int64_t N, int64_t K, Dtype t, int gs, int bits) {
    std::vector<float> wv(size_t(N * K));
    for (auto& v : wv) v = u(rng);
    auto [q, s, b] = quantize(astype(Array::from_vector(wv, {N, K}), t), gs, bits);
    return QuantizedMatrix{q, s, b};
  };
  for (int bits : {4, 8})
    for (Dtype t : {float32, float16, bfloat16})
      for (int64_t M : {1, 3, 16})
        for (int64_t scale : {1, 5})  // 5: enough rows that each thread streams a share crossing matrices
          for (int64_t K : {192, 4608}) {
            const int gs = 64;
            const std::vector<QuantizedMatrix> ws{matrix(40 * scale, K, t, gs, bits),
                                                  matrix(17 * scale, K, t, gs, bits),
                                                  matrix(5 * scale, K, t, gs, bits)};
            std::vector<float> xv(size_t(M * K));
            for (auto& v : xv) v = u(rng);
            const Array x = astype(Array::from_vector(xv, {M, K}), t);
            // The pool first: half-precision results are staged in a kept buffer, which the
            // single-thread run would otherwise leave holding the right values.
            std::vector<std::vector<float>> pooled;
            for (ThreadPool* p : {&pool, static_cast<ThreadPool*>(nullptr)}) {
              const auto got = quantized_matmul_many(x, ws, gs, bits, p);
              ASSERT_EQ(got.size(), ws.size());
              for (size_t i = 0; i < ws.size(); ++i) {
                const Array want =
                    quantized_matmul(x, ws[i].w, ws[i].scales, ws[i].biases, true, gs, bits, p);
                ASSERT_EQ(got[i].shape(), want.shape());
                EXPECT_EQ(got[i].dtype(), want.dtype());
                const std::string where = "bits " + std::to_string(bits) + " " + dtype_name(t) + " M " +
                                          std::to_string(M) + " K " + std::to_string(K) + " matrix " +
                                          std::to_string(i) + " rows x" + std::to_string(scale);
                EXPECT_EQ(got[i].to_vector<float>(), want.to_vector<float>()) << where;
                if (p) {
                  pooled.push_back(want.to_vector<float>());
                } else if (M < 16) {
                  EXPECT_EQ(pooled[i], want.to_vector<float>()) << where << ", pool against one thread";
                }
              }
            }
            if (M == 1) {
              // Decoding's entry from raw rows: the same sums as the grouped call on float32 x.
              const Array xf = astype(x, float32);
              const auto want = quantized_matmul_many(xf, ws, gs, bits, &pool);
              std::vector<QuantizedRows> rows;
              std::vector<std::vector<float>> outs;
              std::vector<float*> into;
              for (const QuantizedMatrix& m : ws) {
                rows.push_back(quantized_rows(m.w, m.scales, m.biases, gs, bits));
                outs.emplace_back(size_t(rows.back().rows), -1.0f);
              }
              for (auto& o : outs) into.push_back(o.data());
              for (ThreadPool* p : {&pool, static_cast<ThreadPool*>(nullptr)}) {
                warm_quantized_matvec(rows.data(), rows.size(), p);  // hints: results unchanged
                warm_quantized_matvec(rows.data(), rows.size(), p, true);
                quantized_matvec(xf.data<float>(), rows.data(), into.data(), rows.size(), p);
                for (size_t i = 0; i < ws.size(); ++i)
                  EXPECT_EQ(outs[i], want[i].to_vector<float>())
                      << "raw rows, bits " << bits << " " << dtype_name(t) << " K " << K << " matrix " << i
                      << (p ? "" : ", one thread");
              }
            }
          }
  // Unequal K: each product on its own, still correct.
  const std::vector<QuantizedMatrix> mixed{matrix(8, 128, float32, 64, 4), matrix(8, 64, float32, 64, 4)};
  const Array x = Array::from_vector(std::vector<float>(64, 0.5f), {1, 64});
  EXPECT_THROW(quantized_matmul_many(x, mixed, 64, 4, &pool), std::invalid_argument);
  const QuantizedRows raw[2] = {quantized_rows(mixed[0].w, mixed[0].scales, mixed[0].biases, 64, 4),
                                quantized_rows(mixed[1].w, mixed[1].scales, mixed[1].biases, 64, 4)};
  float y0[8], y1[8];
  float* into[2] = {y0, y1};
  EXPECT_THROW(quantized_matvec(x.data<float>(), raw, into, 2, &pool), std::invalid_argument);
  // Raw rows need the arrays as they lie in memory.
  const Array strided = slice_axis(matrix(8, 256, float32, 64, 4).w, 1, 0, 16);
  EXPECT_THROW(quantized_rows(strided, mixed[0].scales, mixed[0].biases, 64, 4), std::invalid_argument);
  const auto one = quantized_matmul_many(x, {mixed[1]}, 64, 4, &pool);
  EXPECT_EQ(one[0].to_vector<float>(),
            quantized_matmul(x, mixed[1].w, mixed[1].scales, mixed[1].biases, true, 64, 4, &pool)
                .to_vector<float>());
}

TEST(Qmv, ThreadPoolSurvivesManyLoopsAndRest) {
  // Back-to-back loops of changing sizes (workers joining late must never run a chunk of
  // the wrong loop), with rest() sending the workers to sleep between some of them.
  ThreadPool pool(4);
  std::vector<int64_t> sums(4096);
  for (int i = 0; i < 3000; ++i) {
    const int64_t n = 1 + (i * 37) % 4096;
    std::atomic<int64_t> total{0};
    pool.parallel_for(
        n,
        [&](int64_t b, int64_t e, int) {
          int64_t t = 0;
          for (int64_t k = b; k < e; ++k) t += k + i;
          total += t;
        },
        1 + i % 7);
    ASSERT_EQ(total.load(), n * (n - 1) / 2 + n * i) << i;
    if (i % 500 == 0) pool.rest();
  }
}
