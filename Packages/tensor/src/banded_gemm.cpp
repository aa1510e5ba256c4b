#include "banded_gemm.h"

#include <cblas.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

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
void multiply_band(const float* x, int64_t M, int64_t K, const float* band, int64_t nr, float* out,
                   int64_t ldo) {
  if (M == 1)
    cblas_sgemv(CblasRowMajor, CblasNoTrans, int(nr), int(K), 1.0f, band, int(K), x, 1, 0.0f, out, 1);
  else
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(nr), int(K), 1.0f, x, int(K), band,
                int(K), 0.0f, out, int(ldo));
}

// One task of a banded product: weight rows [r0, r0 + nr) against rows [m0, m0 + mn) of x.
struct BandTask {
  int64_t r0, nr, m0, mn;
};

// How a product is cut into tasks. Bands of weight rows: about two per core, so that a
// thread slowed by other work leaves little behind; at least 16 rows (each call runs on
// one thread, where narrow bands cost little); at most `widest`. A product too narrow for
// two bands a core (a small model's key and value projections) also splits the rows of x,
// each part widening its band again, so that it still reaches every core. The cut depends
// on the shapes and the machine's core count, never on the pool: OpenBLAS sums small
// products in an order of their own, and another cut would change the last bits of a
// result with the pool's size.
struct BandPlan {
  int64_t size, bands, step, parts;
  int64_t tasks() const { return bands * parts; }
  BandTask task(int64_t i, int64_t M, int64_t rows) const {
    const int64_t r0 = i / parts * size, m0 = i % parts * step;
    return {r0, std::min(size, rows - r0), m0, std::min(step, M - m0)};
  }
};
BandPlan plan_bands(int64_t M, int64_t rows, int64_t widest) {
  const int64_t cores = std::max<int64_t>(1, std::thread::hardware_concurrency());
  const int64_t size = std::min(widest, std::max<int64_t>(16, (rows + 2 * cores - 1) / (2 * cores)));
  const int64_t bands = (rows + size - 1) / size;
  const int64_t wanted = std::min(M, bands < 2 * cores ? (2 * cores + bands - 1) / bands : 1);
  const int64_t step = (M + wanted - 1) / wanted;
  return {size, bands, step, (M + step - 1) / step};
}

bool on_pool(const ThreadPool* pool) { return pool && pool->size() > 1; }

// Runs the plan's tasks with OpenBLAS kept to its callers' threads: on a pool of several
// threads, on its threads; else one after another on the calling thread. (OpenBLAS on
// threads of its own sums in another order too, so its products would differ in their
// last bits from those on a pool.)
void run_bands(int64_t M, int64_t rows, int64_t widest, ThreadPool* pool,
               const std::function<void(const BandTask&)>& task) {
  const BandPlan plan = plan_bands(M, rows, widest);
  const CallerThreadBlas one_thread;
  if (!on_pool(pool)) {
    for (int64_t i = 0; i < plan.tasks(); ++i) task(plan.task(i, M, rows));
    return;
  }
  pool->parallel_for(plan.tasks(), [&](int64_t b, int64_t e, int) {
    for (int64_t i = b; i < e; ++i) task(plan.task(i, M, rows));
  });
}

// A product over no K: zeros.
void zero(int64_t M, int64_t rows, float* out, int64_t ldo) {
  for (int64_t m = 0; m < M; ++m) std::fill(out + m * ldo, out + m * ldo + rows, 0.0f);
}

}  // namespace

void banded_gemm(const float* x, int64_t M, int64_t K, int64_t rows, float* out, int64_t ldo,
                 const BandFill& fill, ThreadPool* pool) {
  if (M <= 0 || rows <= 0) return;
  if (K <= 0) return zero(M, rows, out, ldo);
  // At most 4 MiB of floats a band (64 rows for longer ones): every thread keeps its
  // buffer, and a vocabulary-sized matrix would otherwise leave 64 MiB in each.
  run_bands(M, rows, std::max<int64_t>(64, kPoolBandFloats / K), pool, [&](const BandTask& t) {
    float* tile = band_buffer(size_t(t.nr * K));
    fill(t.r0, t.r0 + t.nr, tile);
    multiply_band(x + t.m0 * K, t.mn, K, tile, t.nr, out + t.m0 * ldo + t.r0, ldo);
  });
}

void banded_gemm_in_place(const float* x, int64_t M, int64_t K, const float* w, int64_t rows, float* out,
                          int64_t ldo, ThreadPool* pool) {
  if (M <= 0 || rows <= 0) return;
  if (K <= 0) return zero(M, rows, out, ldo);
  run_bands(M, rows, rows, pool, [&](const BandTask& t) {
    multiply_band(x + t.m0 * K, t.mn, K, w + t.r0 * K, t.nr, out + t.m0 * ldo + t.r0, ldo);
  });
}

}  // namespace tensor::detail
