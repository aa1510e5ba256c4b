#pragma once
// A float buffer for bands of widened or dequantized weights, kept between calls and shared
// by the products that use one: glibc maps blocks this large afresh on every allocation and
// faults each page in again, which cost more than filling them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tensor/memory.h"

namespace tensor::detail {

// At most 64 MiB of floats per band.
constexpr int64_t kBandFloats = int64_t(16) << 20;

// Rows of a band of `rows` rows of K floats handed to OpenBLAS on its own threads: at
// least 64 (it threads narrow ones badly), at most kBandFloats, at most all of them.
inline int64_t blas_band_rows(int64_t rows, int64_t K) {
  return std::min(rows, std::max<int64_t>(64, kBandFloats / std::max<int64_t>(K, 1)));
}

// The calling thread's band buffer, holding at least n floats. Valid until the thread asks
// for it again: a product fills and reads it within one call.
inline float* band_buffer(size_t n) {
  thread_local std::unique_ptr<float[]> data;
  thread_local size_t capacity = 0;
  if (n > capacity) {
    data.reset(new float[n]);
    capacity = n;
    advise_huge_pages(data.get(), n * sizeof(float));
  }
  return data.get();
}

}  // namespace tensor::detail
