#pragma once
// Runs of float16 values to float32 and back: the cache rows attention reads and writes.
// One signature, a scalar reference that always builds and a SIMD version compiled when
// the target has F16C.

#include <cstdint>
#include <vector>

namespace tensor::detail {

// dst[i] = float16 src[i] widened, exactly.
void widen_half_scalar(const uint16_t* src, float* dst, int64_t n);
// dst[i] = src[i] rounded to float16 (to nearest even).
void narrow_to_half_scalar(const float* src, uint16_t* dst, int64_t n);
// The SIMD versions, defined only where half_convert_avx2.cpp is compiled in. They give the
// scalar bits for every value but NaN, which stays a NaN.
void widen_half_avx2(const uint16_t* src, float* dst, int64_t n);
void narrow_to_half_avx2(const float* src, uint16_t* dst, int64_t n);

struct NamedHalfConvertKernels {
  const char* name;
  void (*widen)(const uint16_t*, float*, int64_t);
  void (*narrow)(const float*, uint16_t*, int64_t);
};
// Every version this build has, the scalar one first and the fastest last.
std::vector<NamedHalfConvertKernels> half_convert_kernels();

}  // namespace tensor::detail
