// Speed figures of the array library, in one run on all cores (or --threads N):
//   read bandwidth   streaming sum over a 1 GiB array, in rounds alternating with qmatvec
//   sgemm            OpenBLAS float32 GEMM at prefill shapes (512 tokens)
//   qmatvec          4-bit matrix-vector over many distinct matrices (>= 256 MiB in all,
//                    so the figure is memory, not cache), as decoding uses it
//   qmatmul          4-bit matrix-matrix at the same shapes as sgemm
// The last line is: read_gbps=B qmatvec_bandwidth_ratio=X qmatmul_gemm_ratio=Y

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tensor/ThreadPool.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"

extern "C" void openblas_set_num_threads(int);

using namespace tensor;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Sum of a float range with several independent accumulators.
float stream_sum(const float* p, int64_t n) {
#ifdef __AVX2__
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(p + i + 24));
  }
  alignas(32) float t[8];
  _mm256_store_ps(t, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float s = t[0] + t[1] + t[2] + t[3] + t[4] + t[5] + t[6] + t[7];
  for (; i < n; ++i) s += p[i];
  return s;
#else
  float s = 0;
  for (int64_t i = 0; i < n; ++i) s += p[i];
  return s;
#endif
}

// A 1 GiB float array summed on all threads.
struct ReadBandwidth {
  static constexpr int64_t n = int64_t(1) << 28;
  float* data;
  std::vector<float> partial;
  explicit ReadBandwidth(ThreadPool& pool)
      : data(static_cast<float*>(std::aligned_alloc(64, size_t(n) * 4))), partial(size_t(pool.size()) * 16) {
    pool.parallel_for(
        n,
        [&](int64_t b, int64_t e, int) {
          for (int64_t i = b; i < e; ++i) data[i] = float(i & 7);
        },
        1 << 16);
  }
  ~ReadBandwidth() { std::free(data); }
  double pass(ThreadPool& pool) {  // GB/s
    auto t0 = Clock::now();
    pool.parallel_for(
        n, [&](int64_t b, int64_t e, int w) { partial[size_t(w) * 16] += stream_sum(data + b, e - b); },
        1 << 20);
    return double(n) * 4 / seconds_since(t0) / 1e9;
  }
};

struct QMatrix {
  Array w, scales, biases;
  int64_t bytes() const { return int64_t(w.nbytes() + scales.nbytes() + biases.nbytes()); }
};

// Random packed 4-bit weights with float16 scales and biases (group size 64).
QMatrix random_qmatrix(int64_t n, int64_t k, std::mt19937& rng) {
  std::vector<uint32_t> words(size_t(n * k / 8));
  for (auto& x : words) x = rng();
  std::uniform_real_distribution<float> u(-0.01f, 0.01f);
  std::vector<float> s(size_t(n * k / 64)), b(s.size());
  for (auto& x : s) x = std::abs(u(rng)) + 1e-4f;
  for (auto& x : b) x = u(rng);
  return {Array::from_vector(words, {n, k / 8}, uint32), Array::from_vector(s, {n, k / 64}, float16),
          Array::from_vector(b, {n, k / 64}, float16)};
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: tensor-bench [--threads N]\n");
      return 2;
    }
  }
  ThreadPool pool(threads);
  openblas_set_num_threads(pool.size());
  std::printf("threads: %d\n", pool.size());

  ReadBandwidth reader(pool);
  std::mt19937 rng(1234);
  const int64_t K = 2048;
  const int64_t rows_cycle[] = {2048, 4096, 6144};

  // qmatvec over >= 256 MiB of distinct matrices.
  std::vector<QMatrix> mats;
  int64_t total = 0;
  for (int i = 0; total < (int64_t(300) << 20); ++i) {
    mats.push_back(random_qmatrix(rows_cycle[i % 3], K, rng));
    total += mats.back().bytes();
  }
  // As decoding runs them: raw rows, float32 x, and each product naming the one after it
  // before it starts.
  std::vector<QuantizedRows> raw;
  for (auto& m : mats) raw.push_back(quantized_rows(m.w, m.scales, m.biases, 64, 4));
  std::vector<float> x(static_cast<size_t>(K), 0.5f), y(static_cast<size_t>(rows_cycle[2]));
  float* out = y.data();
  auto products = [&] {
    for (size_t i = 0; i < raw.size(); ++i) {
      warm_quantized_matvec(&raw[(i + 1) % raw.size()], 1, &pool, true);
      quantized_matvec(x.data(), &raw[i], &out, 1, &pool);
    }
  };
  products();  // first touch
  // Rounds alternate the two measurements, so both see the same machine; the best round
  // of each is kept (other load on the machine only ever slows a round down).
  std::vector<double> read_runs, qmv_runs;
  for (int round = 0; round < 7; ++round) {
    read_runs.push_back(reader.pass(pool));
    auto t0 = Clock::now();
    products();
    qmv_runs.push_back(double(total) / seconds_since(t0) / 1e9);
  }
  const double read_gbps = *std::max_element(read_runs.begin(), read_runs.end());
  const double qmv_gbps = *std::max_element(qmv_runs.begin(), qmv_runs.end());
  std::printf("read bandwidth (1 GiB streaming sum): best %.2f GB/s, median %.2f\n", read_gbps,
              median(read_runs));
  std::printf("qmatvec 4-bit, %zu matrices %lldx{2048,4096,6144}, %.0f MiB: best %.2f GB/s, median %.2f\n",
              mats.size(), (long long)K, double(total) / (1 << 20), qmv_gbps, median(qmv_runs));

  // sgemm and qmatmul at prefill shapes.
  const int64_t M = 512;
  std::vector<float> xs(size_t(M * K));
  for (auto& v : xs) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  Array xq = Array::from_vector(xs, {M, K});
  // All quantized products first, then all GEMMs: OpenBLAS's threads spin on for a while
  // after each GEMM, and a quantized product run beside them measured two to three times
  // slower than alone (the runtime's prefill makes no OpenBLAS calls between them).
  struct GemmShape {
    int64_t N;
    std::vector<float> wf, out;
    QMatrix q;
    double best_gemm = 0, best_qmm = 0;
  };
  std::vector<GemmShape> shapes;
  for (int64_t N : rows_cycle)
    shapes.push_back({N, std::vector<float>(size_t(N * K), 0.01f), std::vector<float>(size_t(M * N)),
                      random_qmatrix(N, K, rng)});
  auto best_of_7 = [](const std::function<void()>& run) {
    run();
    double best = 1e30;
    for (int rep = 0; rep < 7; ++rep) {
      auto t0 = Clock::now();
      run();
      best = std::min(best, seconds_since(t0));
    }
    return best;
  };
  for (GemmShape& sh : shapes)
    sh.best_qmm =
        best_of_7([&] { quantized_matmul(xq, sh.q.w, sh.q.scales, sh.q.biases, true, 64, 4, &pool); });
  pool.rest();  // the workers would otherwise spin beside OpenBLAS's threads
  for (GemmShape& sh : shapes)
    sh.best_gemm = best_of_7([&] {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(sh.N), int(K), 1.0f, xs.data(), int(K),
                  sh.wf.data(), int(K), 0.0f, sh.out.data(), int(sh.N));
    });
  double gemm_flops = 0, gemm_time = 0, qmm_time = 0;
  for (const GemmShape& sh : shapes) {
    const double flops = 2.0 * double(M) * double(sh.N) * double(K);
    std::printf("M=%lld N=%lld K=%lld: sgemm %.1f GFLOP/s, qmatmul %.1f GFLOP/s (best of 7)\n", (long long)M,
                (long long)sh.N, (long long)K, flops / sh.best_gemm / 1e9, flops / sh.best_qmm / 1e9);
    gemm_flops += flops;
    gemm_time += sh.best_gemm;
    qmm_time += sh.best_qmm;
  }
  const double gemm_rate = gemm_flops / gemm_time, qmm_rate = gemm_flops / qmm_time;
  std::printf("sgemm %.1f GFLOP/s, qmatmul %.1f GFLOP/s over all shapes\n", gemm_rate / 1e9, qmm_rate / 1e9);
  std::printf("read_gbps=%.2f qmatvec_bandwidth_ratio=%.3f qmatmul_gemm_ratio=%.3f\n", read_gbps,
              qmv_gbps / read_gbps, qmm_rate / gemm_rate);
  return 0;
}
