#pragma once
// The quantized matrix-matrix product (prefill): many rows of x times packed weights.
// One signature, two versions: dequantized bands handed to OpenBLAS (always builds), and
// our own blocked GEMM that dequantizes the weights straight into its packed panels,
// compiled where the target has AVX-512.

#include <cstddef>
#include <cstdint>

#include "qmv.h"
#include "tensor/memory.h"

namespace tensor {
class ThreadPool;
}

namespace tensor::detail {

struct QmmArgs {
  const float* x = nullptr;  // [M, K], row-major
  float* out = nullptr;      // [M, N], row-major; every element is written
  int64_t M = 0, N = 0, K = 0;
  // The packed matrix: [N, K*bits/32] when transpose (out = x @ W^T), else [K, N*bits/32]
  // (out = x @ W). w.K is the unpacked length of one packed row, w.x and w.y are unused.
  QmvArgs w;
  bool transpose = true;
};

// Dequantizes bands of the weights and multiplies each with cblas_sgemm.
void qmm_blas(const QmmArgs& a, ThreadPool* pool);

// Our own GEMM; defined only where qmm_avx512.cpp is compiled in.
void qmm_tiled_avx512(const QmmArgs& a, ThreadPool* pool);

// Whether this build has the tiled version.
bool qmm_has_tiled();

// The fastest version this build has.
void qmm(const QmmArgs& a, ThreadPool* pool);

}  // namespace tensor::detail
