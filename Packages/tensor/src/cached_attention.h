#pragma once
// Causal attention of new queries over a float16 cache (tensor::fast::cached_attention).
// One signature: the scalar reference, which always builds, and the tiled kernel the
// library calls, whose inner loops use AVX-512 where the target has it.

#include <cstdint>
#include <functional>
#include <vector>

#include "tensor/fast.h"

namespace tensor::detail {

using CachedAttentionKernel = void (*)(const float* q, const uint16_t* keys, const uint16_t* values,
                                       const fast::CachedAttentionShape& shape, float* out, ThreadPool* pool,
                                       const std::function<void(int64_t)>& prepare);

// Each row's scores, soft cap, softmax and value sum in turn, on the calling thread
// (prepare runs for every head first).
void cached_attention_scalar(const float* q, const uint16_t* keys, const uint16_t* values,
                             const fast::CachedAttentionShape& shape, float* out, ThreadPool* pool,
                             const std::function<void(int64_t)>& prepare);
// Online softmax over tiles of keys, on the pool; agrees with the scalar one to float
// rounding (another summation order, the vectorised exponential and tanh).
void cached_attention_tiled(const float* q, const uint16_t* keys, const uint16_t* values,
                            const fast::CachedAttentionShape& shape, float* out, ThreadPool* pool,
                            const std::function<void(int64_t)>& prepare);
// The tiled kernel's fetch-ahead hints (fast::warm_cached_attention).
void warm_cached_attention_tiled(const uint16_t* keys, const uint16_t* values,
                                 const fast::CachedAttentionShape& shape, ThreadPool* pool);

struct NamedCachedAttentionKernel {
  const char* name;
  CachedAttentionKernel fn;
};
// Every version this build has, the scalar one first and the fastest last.
std::vector<NamedCachedAttentionKernel> cached_attention_kernels();

}  // namespace tensor::detail
