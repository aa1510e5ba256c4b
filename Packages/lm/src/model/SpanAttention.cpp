/*
 * Recomputes attention output for the rows of given token spans so that a token also sees the
 * later ones of its span. attendSpansBothWays checks each span and hands it to attendSpan, which
 * widens the half-precision keys and values in reach, then computes scores, softmax and weighted
 * sums per query head and block of rows. The cache must already hold the pass.
 */
#include "SpanAttention.h"

#include "lm/model/ModelError.h"

#include <tensor/Half.h>
#include <tensor/ThreadPool.h>
#include <tensor/half_linear.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace lm::detail {

namespace {

// One span's rows: each query sees the keys causal attention lets it see (within the
// window) and every key of the span. The keys and values a span's rows reach are widened
// from the cache once, so that scores and sums are matrix products: a PaliGemma prefix of a
// thousand image tokens costs a few products, not a scalar loop over every pair.
void attendSpan(const float* q, const uint16_t* keys, const uint16_t* values,
                const tensor::fast::CachedAttentionShape& s, int64_t begin, int64_t end, float* out,
                tensor::ThreadPool* pool)
{
    const int64_t D = s.head_dim, L = s.queries, rep = s.query_heads / s.kv_heads;
    const int64_t spanFirst = s.offset + begin, spanLast = s.offset + end - 1;
    // With window 4, position 10 sees from 7 on; window 0 means no limit. The result does not fall
    // as the position grows, so the span's first row reaches furthest back and sets lo.
    auto firstSeen = [&](int64_t pos) { return s.window > 0 ? std::max<int64_t>(0, pos - s.window + 1) : 0; };
    // Keys [lo, hi] cover every row's view.
    const int64_t lo = std::min(firstSeen(spanFirst), spanFirst), hi = spanLast, R = hi - lo + 1;
    // k is [kv_heads, R, D]; vt holds the values transposed, [kv_heads, D, R], because the
    // weighted sum below is a product with D outputs and R inputs.
    std::vector<float> k(size_t(s.kv_heads * R * D)), vt(size_t(s.kv_heads * D * R));
    auto widen = [&](int64_t from, int64_t to, int) {
        for (int64_t g = from; g < to; ++g)
            for (int64_t j = 0; j < R; ++j) {
                const uint16_t* kr = keys + (g * s.capacity + lo + j) * D;
                const uint16_t* vr = values + (g * s.capacity + lo + j) * D;
                for (int64_t d = 0; d < D; ++d) {
                    k[size_t((g * R + j) * D + d)] = tensor::half_to_float(kr[d]);
                    vt[size_t((g * D + d) * R + j)] = tensor::half_to_float(vr[d]);
                }
            }
    };
    constexpr int64_t kBlock = 64;
    // A span of 150 rows makes blocks of 64, 64 and 22. Item 7 is then head 7 / 3 = 2, block 1,
    // starting at row begin + 64.
    const int64_t blocks = (end - begin + kBlock - 1) / kBlock;
    auto attend = [&](int64_t from, int64_t to, int) {
        std::vector<float> scores(static_cast<size_t>(kBlock * R)), rows(static_cast<size_t>(kBlock * D));
        for (int64_t item = from; item < to; ++item) {
            const int64_t h = item / blocks, r0 = begin + item % blocks * kBlock,
                          n = std::min(kBlock, end - r0);
            // Query heads share key heads in groups: 8 over 2 gives rep = 4, so head 5 reads group
            // 1.
            const int64_t g = h / rep;
            tensor::float_linear(q + (h * L + r0) * D, n, k.data() + g * R * D, R, D, scores.data(), nullptr);
            for (int64_t i = 0; i < n; ++i) {
                float* row = scores.data() + i * R;
                const int64_t pos = s.offset + r0 + i, first = firstSeen(pos);
                float most = -std::numeric_limits<float>::infinity();
                for (int64_t j = 0; j < R; ++j) {
                    const int64_t at = lo + j;
                    // The keys end with the span, so the second test admits just the span's own,
                    // later ones included.
                    if (!((at >= first && at <= pos) || at >= spanFirst)) {
                        row[j] = -std::numeric_limits<float>::infinity();
                        continue;
                    }
                    float score = row[j] * s.scale;
                    if (s.softcap > 0)
                        score = s.softcap * std::tanh(score / s.softcap);
                    row[j] = score;
                    most = std::max(most, score);
                }
                // Subtracting the largest score keeps exp at or below 1 and the sum at 1 or more,
                // as a row sees at least itself; hidden keys come out as 0.
                float sum = 0;
                for (int64_t j = 0; j < R; ++j)
                    sum += row[j] = std::exp(row[j] - most);
                const float inv = 1.0f / sum;
                for (int64_t j = 0; j < R; ++j)
                    row[j] *= inv;
            }
            tensor::float_linear(scores.data(), n, vt.data() + g * D * R, D, R, rows.data(), nullptr);
            for (int64_t i = 0; i < n; ++i)
                std::copy_n(rows.data() + i * D, D, out + (r0 + i) * s.query_heads * D + h * D);
        }
    };
    // attend reads the buffers widen fills, so the first loop must be done before the second
    // starts.
    if (pool) {
        pool->parallel_for(s.kv_heads, widen);
        pool->parallel_for(s.query_heads * blocks, attend);
    } else {
        widen(0, s.kv_heads, 0);
        attend(0, s.query_heads * blocks, 0);
    }
}

} // namespace

void attendSpansBothWays(const float* q, const uint16_t* keys, const uint16_t* values,
                         const tensor::fast::CachedAttentionShape& s,
                         const std::vector<std::pair<int64_t, int64_t>>& spans, float* out,
                         tensor::ThreadPool* pool)
{
    // A bad span throws when its turn comes, after the spans before it were written to out.
    for (const auto& [begin, end] : spans) {
        if (begin < 0 || begin >= end || end > s.queries)
            throw ModelError("a span of tokens that see each other lies outside the pass");
        attendSpan(q, keys, values, s, begin, end, out, pool);
    }
}

} // namespace lm::detail
