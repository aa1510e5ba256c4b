// Products with weights as checkpoints store them. float16 / bfloat16: rows read in place
// for a few rows of x, bands widened for OpenBLAS for many. float32: OpenBLAS on the rows.

#include "tensor/half_linear.h"

#include <algorithm>
#include <stdexcept>

#include "banded_gemm.h"
#include "half_rows.h"
#include "qmv.h"
#include "tensor/ThreadPool.h"

namespace tensor {

namespace {
// From this many rows of x a band widened once serves enough of them to beat reading the
// rows in place for each.
constexpr int64_t kRowsForBands = 16;
// Rows of w per chunk of the pool's loop for a few rows of x: a few KiB of each, many
// chunks a thread.
constexpr int64_t kRowGrain = 16;
}  // namespace

void half_linear(const float* x, int64_t M, const uint16_t* w, Dtype w_type, int64_t N, int64_t K, float* out,
                 ThreadPool* pool) {
  if (w_type != float16 && w_type != bfloat16)
    throw std::invalid_argument("[half_linear] w must be float16 or bfloat16");
  if (M <= 0 || N <= 0) return;
  if (K == 0) {
    std::fill(out, out + M * N, 0.0f);
    return;
  }
  if (M < kRowsForBands) {
    const detail::HalfRowsArgs a{x, M, w, w_type, N, K, out};
    if (pool)
      pool->parallel_for(
          N, [&](int64_t b, int64_t e, int) { detail::half_rows(a, b, e); }, kRowGrain);
    else
      detail::half_rows(a, 0, N);
    return;
  }
  detail::banded_gemm(
      x, M, K, N, out, N,
      [&](int64_t r0, int64_t r1, float* tile) {
        detail::widen_to_float(w + r0 * K, w_type, tile, (r1 - r0) * K);
      },
      pool);
}

void float_linear(const float* x, int64_t M, const float* w, int64_t N, int64_t K, float* out,
                  ThreadPool* pool) {
  detail::banded_gemm_in_place(x, M, K, w, N, out, N, pool);
}

}  // namespace tensor
