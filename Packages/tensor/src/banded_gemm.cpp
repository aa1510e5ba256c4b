#include "banded_gemm.h"

#include <cblas.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "band_buffer.h"
#include "tensor/ThreadPool.h"

namespace tensor::detail {

namespace {

constexpr int64_t kPoolBandFloats = int64_t(1) << 20;

// OpenBLAS on its callers' threads only, for as long as any of these lives: the first
// keeps OpenBLAS's thread count and the last gives it back, so products running side by
// side on several pools do not leave OpenBLAS at one thread.
class CallerThreadBlas {
 public:
  CallerThreadBlas() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (users_++ == 0) {
      saved_ = openblas_get_num_threads();
      openblas_set_num_threads(1);
    }
  }
  ~CallerThreadBlas() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--users_ == 0) openblas_set_num_threads(saved_);
  }
  CallerThreadBlas(const CallerThreadBlas&) = delete;
  CallerThreadBlas& operator=(const CallerThreadBlas&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline int saved_ = 1;
};

// out[:, 0:nr] = x @ band^T, band being nr rows of K floats.
void multiply_band(const float* x, int64_t M, int64_t K, const float* band, int64_t nr, float* out, int64_t ldo) {
  if (M == 1)
    cblas_sgemv(CblasRowMajor, CblasNoTrans, int(nr), int(K), 1.0f, band, int(K), x, 1, 0.0f, out, 1);
  else
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(nr), int(K), 1.0f, x, int(K), band, int(K), 0.0f,
                out, int(ldo));
}

// One task of a pooled product: weight rows [r0, r0 + nr) against rows [m0, m0 + mn) of x.
struct BandTask {
  int64_t r0, nr, m0, mn;
};

// Runs tasks covering [0, M) x [0, rows) on the pool's threads, OpenBLAS kept to them
// meanwhile. Bands of weight rows: about two a thread, so that a thread slowed by other work
// leaves little behind; at least 16 rows (each call runs on one thread, where narrow bands
// cost little); at most `widest`. A product too narrow for two bands a thread (a small
// model's key and value projections) also splits the rows of x, each part widening its
// band again, so that it still reaches every thread.
void pool_bands(int64_t M, int64_t rows, int64_t widest, ThreadPool& pool,
                const std::function<void(const BandTask&)>& task) {
  const int64_t threads = pool.size();
  const int64_t size = std::min(widest, std::max<int64_t>(16, (rows + 2 * threads - 1) / (2 * threads)));
  const int64_t bands = (rows + size - 1) / size;
  const int64_t wanted = bands < 2 * threads ? (2 * threads + bands - 1) / bands : 1;
  const int64_t step = (M + std::min(M, wanted) - 1) / std::min(M, wanted);
  const int64_t parts = (M + step - 1) / step;
  const CallerThreadBlas one_thread;
  pool.parallel_for(bands * parts, [&](int64_t b, int64_t e, int) {
    for (int64_t i = b; i < e; ++i) {
      const int64_t r0 = i / parts * size, m0 = i % parts * step;
      task({r0, std::min(size, rows - r0), m0, std::min(step, M - m0)});
    }
  });
}

bool on_pool(const ThreadPool* pool) { return pool && pool->size() > 1; }

// A product over no K: zeros.
void zero(int64_t M, int64_t rows, float* out, int64_t ldo) {
  for (int64_t m = 0; m < M; ++m) std::fill(out + m * ldo, out + m * ldo + rows, 0.0f);
}

}  // namespace

void banded_gemm(const float* x, int64_t M, int64_t K, int64_t rows, float* out, int64_t ldo, const BandFill& fill,
                 ThreadPool* pool) {
  if (M <= 0 || rows <= 0) return;
  if (K <= 0) return zero(M, rows, out, ldo);
  if (!on_pool(pool)) {
    const int64_t band = blas_band_rows(rows, K);
    float* tile = band_buffer(size_t(band * K));
    for (int64_t r0 = 0; r0 < rows; r0 += band) {
      const int64_t nr = std::min(band, rows - r0);
      fill(r0, r0 + nr, tile);
      multiply_band(x, M, K, tile, nr, out + r0, ldo);
    }
    return;
  }
  // At most 4 MiB of floats a band (64 rows for longer ones): every worker keeps its
  // buffer, and a vocabulary-sized matrix would otherwise leave 64 MiB in each.
  pool_bands(M, rows, std::max<int64_t>(64, kPoolBandFloats / K), *pool, [&](const BandTask& t) {
    float* tile = band_buffer(size_t(t.nr * K));
    fill(t.r0, t.r0 + t.nr, tile);
    multiply_band(x + t.m0 * K, t.mn, K, tile, t.nr, out + t.m0 * ldo + t.r0, ldo);
  });
}

void banded_gemm_in_place(const float* x, int64_t M, int64_t K, const float* w, int64_t rows, float* out,
                          int64_t ldo, ThreadPool* pool) {
  if (M <= 0 || rows <= 0) return;
  if (K <= 0) return zero(M, rows, out, ldo);
  if (!on_pool(pool)) {
    multiply_band(x, M, K, w, rows, out, ldo);
    return;
  }
  pool_bands(M, rows, rows, *pool, [&](const BandTask& t) {
    multiply_band(x + t.m0 * K, t.mn, K, w + t.r0 * K, t.nr, out + t.m0 * ldo + t.r0, ldo);
  });
}

}  // namespace tensor::detail
