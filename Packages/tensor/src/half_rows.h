#pragma once
// Half-precision matrix rows times a few rows of float32 x: the kernel of a decoding step
// through a float16 or bfloat16 checkpoint. One signature, a scalar reference that always
// builds and SIMD versions compiled when the target has them.

#include <cstdint>
#include <vector>

#include "tensor/Dtype.h"

namespace tensor::detail {

struct HalfRowsArgs {
  const float* x = nullptr;     // [M, K], row-major
  int64_t M = 0;                // rows of x
  const uint16_t* w = nullptr;  // [N, K] float16 or bfloat16 bits
  Dtype type = float16;
  int64_t N = 0, K = 0;
  float* out = nullptr;  // [M, N]
};

// out[m, n] = sum_k x[m, k] * w[n, k] for n in [row0, row1), every m, in float32.
void half_rows_scalar(const HalfRowsArgs& a, int64_t row0, int64_t row1);
// The SIMD versions, defined only where half_rows_avx2.cpp / half_rows_avx512.cpp are
// compiled in. They agree with the scalar one to float rounding (another summation order).
void half_rows_avx2(const HalfRowsArgs& a, int64_t row0, int64_t row1);
void half_rows_avx512(const HalfRowsArgs& a, int64_t row0, int64_t row1);

using HalfRowsKernel = void (*)(const HalfRowsArgs&, int64_t, int64_t);
struct NamedHalfRowsKernel {
  const char* name;
  HalfRowsKernel fn;
};
// Every version this build has, the scalar one first and the fastest last.
std::vector<NamedHalfRowsKernel> half_rows_kernels();
// The fastest version this build has.
void half_rows(const HalfRowsArgs& a, int64_t row0, int64_t row1);

}  // namespace tensor::detail
