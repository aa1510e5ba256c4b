// Products with float16 / bfloat16 weights: rows read in place for a few rows of x, bands
// widened for OpenBLAS for many.

#include "tensor/half_linear.h"

#include <cblas.h>

#include <algorithm>
#include <stdexcept>

#include "band_buffer.h"
#include "half_rows.h"
#include "qmv.h"
#include "tensor/ThreadPool.h"

namespace tensor {

namespace {
// From this many rows of x a band widened once serves enough of them to beat reading the
// rows in place for each.
constexpr int64_t kRowsForBands = 16;
// Rows of w per chunk of the pool's loop: a few KiB of each, many chunks a thread.
constexpr int64_t kRowGrain = 16;
}  // namespace

void half_linear(const float* x, int64_t M, const uint16_t* w, Dtype w_type, int64_t N, int64_t K, float* out,
                 ThreadPool* pool) {
  if (w_type != float16 && w_type != bfloat16) throw std::invalid_argument("[half_linear] w must be float16 or bfloat16");
  if (M <= 0 || N <= 0) return;
  if (K == 0) {
    std::fill(out, out + M * N, 0.0f);
    return;
  }
  if (M < kRowsForBands) {
    const detail::HalfRowsArgs a{x, M, w, w_type, N, K, out};
    if (pool) pool->parallel_for(N, [&](int64_t b, int64_t e, int) { detail::half_rows(a, b, e); }, kRowGrain);
    else detail::half_rows(a, 0, N);
    return;
  }
  // Wide bands, as for the quantized product: OpenBLAS threads narrow ones badly.
  const int64_t band = std::min(N, std::max<int64_t>(64, detail::kBandFloats / K));
  float* tile = detail::band_buffer(size_t(band * K));
  for (int64_t r0 = 0; r0 < N; r0 += band) {
    const int64_t nr = std::min(band, N - r0);
    auto widen = [&](int64_t b, int64_t e, int) { detail::widen_to_float(w + (r0 + b) * K, w_type, tile + b * K, (e - b) * K); };
    if (pool) {
      pool->parallel_for(nr, widen, kRowGrain);
      pool->rest();  // its workers would otherwise spin beside OpenBLAS's threads
    } else {
      widen(0, nr, 0);
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(nr), int(K), 1.0f, x, int(K), tile, int(K), 0.0f,
                out + r0, int(N));
  }
}

}  // namespace tensor
