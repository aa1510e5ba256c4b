#pragma once
// A float buffer for bands of widened or dequantized weights, kept between calls: glibc
// maps blocks this large afresh on every allocation and faults each page in again, which
// cost more than filling them.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tensor/memory.h"

namespace tensor::detail {

struct BandBuffer {
  std::unique_ptr<float[]> data;
  size_t capacity = 0;
  float* get(size_t n) {
    if (n > capacity) {
      data.reset(new float[n]);
      capacity = n;
      advise_huge_pages(data.get(), n * sizeof(float));
    }
    return data.get();
  }
};

// At most 64 MiB of floats per band.
constexpr int64_t kBandFloats = int64_t(16) << 20;

}  // namespace tensor::detail
