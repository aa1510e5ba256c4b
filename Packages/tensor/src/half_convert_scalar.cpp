// The reference float16 conversions of runs, and the choice among those compiled in.

#include "half_convert.h"
#include "tensor/Half.h"

namespace tensor {

namespace detail {

void widen_half_scalar(const uint16_t* src, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = half_to_float(src[i]);
}

void narrow_to_half_scalar(const float* src, uint16_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = float_to_half(src[i]);
}

// The scalar pair is always present, so the list is never empty and its front can serve as the
// reference for the rest.
std::vector<NamedHalfConvertKernels> half_convert_kernels() {
  std::vector<NamedHalfConvertKernels> k{{"scalar", widen_half_scalar, narrow_to_half_scalar}};
#ifdef TENSOR_HAVE_AVX2
  k.push_back({"avx2", widen_half_avx2, narrow_to_half_avx2});
#endif
  return k;
}

}  // namespace detail

// The version is fixed when the library is built, not by a CPU test at run time. On the AVX2 path
// 20 values take two steps of 8, then 4 scalar conversions.
void widen_half(const uint16_t* src, float* dst, int64_t n) {
#ifdef TENSOR_HAVE_AVX2
  detail::widen_half_avx2(src, dst, n);
#else
  detail::widen_half_scalar(src, dst, n);
#endif
}

void narrow_to_half(const float* src, uint16_t* dst, int64_t n) {
#ifdef TENSOR_HAVE_AVX2
  detail::narrow_to_half_avx2(src, dst, n);
#else
  detail::narrow_to_half_scalar(src, dst, n);
#endif
}

}  // namespace tensor
