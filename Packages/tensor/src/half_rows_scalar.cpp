// The reference half-precision rows kernel, and the choice among those compiled in.

#include "half_rows.h"

#include "tensor/Half.h"

namespace tensor::detail {

// Widens each row of w once into a buffer and reuses it for every row of x. With K = 0 the sums
// stay 0 and are still written.
void half_rows_scalar(const HalfRowsArgs& a, int64_t row0, int64_t row1) {
  const bool bf16 = a.type == bfloat16;
  std::vector<float> row(static_cast<size_t>(a.K));
  for (int64_t n = row0; n < row1; ++n) {
    const uint16_t* wr = a.w + n * a.K;
    for (int64_t k = 0; k < a.K; ++k) row[size_t(k)] = bf16 ? bf16_to_float(wr[k]) : half_to_float(wr[k]);
    for (int64_t m = 0; m < a.M; ++m) {
      const float* xr = a.x + m * a.K;
      float sum = 0;
      for (int64_t k = 0; k < a.K; ++k) sum += xr[k] * row[size_t(k)];
      // One row of w fills one column of out, so elements for successive m lie N apart.
      a.out[m * a.N + n] = sum;
    }
  }
}

std::vector<NamedHalfRowsKernel> half_rows_kernels() {
  std::vector<NamedHalfRowsKernel> k{{"scalar", half_rows_scalar}};
#ifdef TENSOR_HAVE_AVX2
  k.push_back({"avx2", half_rows_avx2});
#endif
#ifdef TENSOR_HAVE_AVX512
  k.push_back({"avx512", half_rows_avx512});
#endif
  return k;
}

// The choice is made at build time, AVX-512 taking precedence when both macros are defined; it
// matches the last entry of half_rows_kernels().
void half_rows(const HalfRowsArgs& a, int64_t row0, int64_t row1) {
#if defined(TENSOR_HAVE_AVX512)
  half_rows_avx512(a, row0, row1);
#elif defined(TENSOR_HAVE_AVX2)
  half_rows_avx2(a, row0, row1);
#else
  half_rows_scalar(a, row0, row1);
#endif
}

}  // namespace tensor::detail
