// The reference attention over a float16 cache, and the choice of kernel.

#include <algorithm>
#include <cmath>
#include <limits>

#include "cached_attention.h"
#include "tensor/Half.h"

namespace tensor {

namespace detail {

// Computes causal attention of new queries over float16 keys and values, one row at a time in
// plain loops. Each row takes dot products with the cached keys, turns them into softmax weights
// and sums the values with them. The public entry points at the end forward to the tiled kernels,
// and the kernel table lists this version beside the tiled one under one signature.
void cached_attention_scalar(const float* q, const uint16_t* keys, const uint16_t* values,
                             const fast::CachedAttentionShape& s, float* out, ThreadPool*,
                             const std::function<void(int64_t)>& prepare) {
  if (prepare)
    for (int64_t g = 0; g < s.kv_heads; ++g) prepare(g);
  const int64_t D = s.head_dim, L = s.queries, rep = s.query_heads / s.kv_heads;
  // Scores are indexed by absolute cache position, hence offset + L entries.
  std::vector<float> scores(static_cast<size_t>(s.offset + L)), row(static_cast<size_t>(D));
  for (int64_t h = 0; h < s.query_heads; ++h) {
    // With 8 query heads and 2 key heads rep is 4, so heads 0 to 3 read cache head 0. Heads lie
    // capacity rows apart, however many are filled.
    const uint16_t* K = keys + (h / rep) * s.capacity * D;
    const uint16_t* V = values + (h / rep) * s.capacity * D;
    for (int64_t i = 0; i < L; ++i) {
      const float* qr = q + (h * L + i) * D;
      // With offset 10, i 2 and window 4, pos is 12 and first is 9: four keys, the query's own
      // included.
      const int64_t pos = s.offset + i, first = s.window > 0 ? std::max<int64_t>(0, pos - s.window + 1) : 0;
      float most = -std::numeric_limits<float>::infinity();
      for (int64_t j = first; j <= pos; ++j) {
        float dot = 0;
        for (int64_t d = 0; d < D; ++d) dot += qr[d] * half_to_float(K[j * D + d]);
        float score = dot * s.scale;
        if (s.softcap > 0) score = s.softcap * std::tanh(score / s.softcap);
        scores[size_t(j)] = score;
        most = std::max(most, score);
      }
      float sum = 0;
      std::fill(row.begin(), row.end(), 0.0f);
      for (int64_t j = first; j <= pos; ++j) {
        // Subtracting the maximum makes the largest weight 1, so exp cannot overflow.
        const float weight = std::exp(scores[size_t(j)] - most);
        sum += weight;
        for (int64_t d = 0; d < D; ++d) row[size_t(d)] += weight * half_to_float(V[j * D + d]);
      }
      // Output is ordered query, head, feature, while q is head, query, feature.
      float* dst = out + i * s.query_heads * D + h * D;
      for (int64_t d = 0; d < D; ++d) dst[d] = row[size_t(d)] / sum;
    }
  }
}

std::vector<NamedCachedAttentionKernel> cached_attention_kernels() {
  return {{"scalar", cached_attention_scalar}, {"tiled", cached_attention_tiled}};
}

}  // namespace detail

namespace fast {

void cached_attention(const float* q, const uint16_t* keys, const uint16_t* values,
                      const CachedAttentionShape& shape, float* out, ThreadPool* pool,
                      const std::function<void(int64_t)>& prepare) {
  detail::cached_attention_tiled(q, keys, values, shape, out, pool, prepare);
}

void warm_cached_attention(const uint16_t* keys, const uint16_t* values, const CachedAttentionShape& shape,
                           ThreadPool* pool) {
  detail::warm_cached_attention_tiled(keys, values, shape, pool);
}

}  // namespace fast

}  // namespace tensor
