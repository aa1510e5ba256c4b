// The quantized matrix-matrix product over OpenBLAS, and the choice between versions.

#include "qmm.h"

#include "band_buffer.h"
#include "banded_gemm.h"

#include <cblas.h>

#include <algorithm>
#include <cstdlib>

#include "tensor/ThreadPool.h"

namespace tensor::detail {

void qmm_blas(const QmmArgs& a, ThreadPool* pool) {
  const int64_t rows = a.transpose ? a.N : a.K;  // packed rows
  const int64_t Kw = a.w.K;                      // floats per dequantized row
  if (a.transpose) {                             // out = x @ W^T, bands of W's rows dequantized
    banded_gemm(
        a.x, a.M, a.K, rows, a.out, a.N,
        [&](int64_t r0, int64_t r1, float* tile) { dequantize_rows(a.w, r0, r1, tile); }, pool);
    return;
  }
  // out = x @ W, W's rows being input features: every band adds to all of out, so bands
  // go one at a time, each dequantized on the pool and multiplied on OpenBLAS's threads.
  const int64_t band = blas_band_rows(rows, Kw);
  float* tile = band_buffer(size_t(std::min(band, rows) * Kw));
  std::fill(a.out, a.out + a.M * a.N, 0.0f);
  if (rows == 0 || Kw == 0) return;
  for (int64_t r0 = 0; r0 < rows; r0 += band) {
    const int64_t nr = std::min(band, rows - r0);
    auto body = [&](int64_t b, int64_t e, int) { dequantize_rows(a.w, r0 + b, r0 + e, tile + b * Kw); };
    if (pool) {
      pool->parallel_for(nr, body, 8);
      pool->rest();  // its workers would otherwise spin beside OpenBLAS's threads
    } else {
      body(0, nr, 0);
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(a.M), int(a.N), int(nr), 1.0f, a.x + r0,
                int(a.K), tile, int(Kw), 1.0f, a.out, int(a.N));
  }
}

QmmKernel qmm_tiled() {
#ifdef TENSOR_HAVE_AVX512
  return qmm_tiled_avx512;
#else
  return nullptr;
#endif
}

std::vector<NamedQmmKernel> qmm_int8_kernels() {
  std::vector<NamedQmmKernel> k{{"scalar", qmm_int8_scalar}};
#ifdef TENSOR_HAVE_AVX2
  k.push_back({"avx2", qmm_int8_avx2_madd});
#ifdef __AVXVNNI__
  k.push_back({"avx2-vnni", qmm_int8_avx2});
#endif
#endif
#ifdef TENSOR_HAVE_AVX512
  k.push_back({"avx512", qmm_int8_avx512});
#endif
  return k;
}

void qmm(const QmmArgs& a, ThreadPool* pool) {
  // The integer and tiled kernels unpack whole words of values; 3- and 6-bit values
  // straddle words, so those widths take the bands.
  if (a.w.bits == 3 || a.w.bits == 6) return qmm_blas(a, pool);
#if defined(TENSOR_HAVE_AVX512)
  if (a.transpose) return qmm_int8_avx512(a, pool);
  qmm_tiled_avx512(a, pool);
#elif defined(TENSOR_HAVE_AVX2)
  if (a.transpose) return qmm_int8_avx2(a, pool);
  qmm_blas(a, pool);
#else
  qmm_blas(a, pool);
#endif
}

}  // namespace tensor::detail
