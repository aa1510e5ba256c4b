#pragma once

#include <tensor/fast.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tensor {
class ThreadPool;
}

namespace lm::detail {

// Recomputes the attention rows of the queries inside `spans` ([begin, end) in the pass,
// each wholly inside it) so that a span's tokens see each other both ways, on top of what
// causal (and windowed) attention lets them see: an image's tokens in Gemma 3, the prefix of
// PaliGemma. q is [query_heads, queries, D] as cached_attention takes it, the cache already
// holds the pass's keys and values, and out [queries, query_heads * D] is overwritten in
// the spans' rows only.
void attendSpansBothWays(const float* q, const uint16_t* keys, const uint16_t* values,
                         const tensor::fast::CachedAttentionShape& shape,
                         const std::vector<std::pair<int64_t, int64_t>>& spans, float* out,
                         tensor::ThreadPool* pool);

} // namespace lm::detail
