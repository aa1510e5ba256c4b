#pragma once

#include <cstdint>
#include <functional>

namespace tensor {
class ThreadPool;
}

namespace lm::detail {

struct AttentionShape {
    int64_t queryHeads = 0, kvHeads = 0, headDim = 0;
    int64_t queries = 0;  // new positions in this pass
    int64_t offset = 0;   // positions before them in the cache
    int64_t capacity = 0; // the cache's rows per head
    int64_t window = 0;   // > 0: a query sees only its last `window` positions
    float scale = 1.0f;
    float softcap = 0.0f; // > 0: each scaled score becomes softcap * tanh(score / softcap) (gemma2)
};

// prepare(g) for every kv head g, spread over the pool: the heads a step needs prepared
// before anything reads the cache.
void prepareEveryHead(int64_t kvHeads, const std::function<void(int64_t)>& prepare, tensor::ThreadPool* pool);

// Causal attention of new queries over the float16 cache they were just appended to.
// q: float32 [queryHeads, queries, headDim]; keys/values: one layer of the cache, row j
// of head h at (h * capacity + j) * headDim. out: float32 [queries, queryHeads * headDim],
// the layout the output projection reads. Scores, softmax and sums run in float32, one
// tile of keys at a time (online softmax), so no [queries, positions] matrix is built.
// `prepare`, if given, is called once for each kv head g before anything reads head g's
// new keys and values or its query heads: inside the attention task of that head when
// one task holds all its queries (decoding), so the heads are prepared in parallel by
// the threads that read them next; else in a loop of its own first. A few queries over
// many keys (decoding) have threads done early take key tiles from the back of the heads
// still being read, so fewer kv heads than threads still keep every core busy.
void attendCached(const float* q, const uint16_t* keys, const uint16_t* values, const AttentionShape& shape,
                  float* out, tensor::ThreadPool* pool, const std::function<void(int64_t)>& prepare = {});

// Names the cached keys and values a decoding attendCached over `shape` will read first as
// the pool's hints for the loop after the next one: call it just before the loop that
// comes before the attention (the step's q/k/v product), so that each worker done with
// that loop fetches the front of the heads it will most likely attend. Does nothing where
// attendCached would not share the heads out over the pool, or where there are fewer kv
// heads than threads (heads then go to whichever threads come first).
void warmCachedAttention(const uint16_t* keys, const uint16_t* values, const AttentionShape& shape,
                         tensor::ThreadPool* pool);

} // namespace lm::detail
