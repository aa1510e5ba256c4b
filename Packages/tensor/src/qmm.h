#pragma once
// The quantized matrix-matrix product (prefill): many rows of x times packed weights.
// One signature, several versions: dequantized bands handed to OpenBLAS (always builds),
// our own float GEMM that dequantizes the weights straight into its packed panels
// (AVX-512), and, for out = x @ W^T, integer products of x rounded to int8 per group
// (a scalar reference that always builds, AVX-512 VNNI, and AVX2).

#include <cstddef>
#include <cstdint>
#include <vector>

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

using QmmKernel = void (*)(const QmmArgs&, ThreadPool*);
// The tiled version where this build has it, else null.
QmmKernel qmm_tiled();

// x rounded to int8 per group for the integer products (as the 4-bit matrix-vector kernels
// do to int16): q = round(x / dx) with dx = max|x| / 127 over the group, so
//   out[m, n] = sum_g scale_g * dx_g * sum_k(w_q * q) + bias_g * sum_k(x)
// sums each group exactly in integers; the bias term uses the exact float sums. Every
// version rounds x with this function and sums the groups in the same order with the same
// fused steps, so they give the same bits. q has K entries, dx and xsum K / group_size.
void quantize_row_int8(const float* x, int64_t K, int group_size, int8_t* q, float* dx, float* xsum);

// out = x @ W^T (a.transpose must be set) by the formula above.
void qmm_int8_scalar(const QmmArgs& a, ThreadPool* pool);
// The SIMD versions, defined only where qmm_avx512.cpp / qmm_avx2.cpp are compiled in:
// AVX-512 VNNI; 256-bit with AVX-VNNI where the target has it, else with vpmaddubsw
// (the _madd one always, so tests reach it on any host).
void qmm_int8_avx512(const QmmArgs& a, ThreadPool* pool);
void qmm_int8_avx2(const QmmArgs& a, ThreadPool* pool);
void qmm_int8_avx2_madd(const QmmArgs& a, ThreadPool* pool);

struct NamedQmmKernel {
  const char* name;
  QmmKernel fn;
};
// Every integer version this build has, the scalar one first, the fastest last.
std::vector<NamedQmmKernel> qmm_int8_kernels();

// The fastest version this build has: the integer product for x @ W^T where AVX-512 VNNI
// or AVX2 runs it, else a float GEMM.
void qmm(const QmmArgs& a, ThreadPool* pool);

}  // namespace tensor::detail
