#include "SpanAttention.h"

#include "lm/model/ModelError.h"

#include <tensor/Half.h>
#include <tensor/ThreadPool.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace lm::detail {

void attendSpansBothWays(const float* q, const uint16_t* keys, const uint16_t* values,
                         const tensor::fast::CachedAttentionShape& s,
                         const std::vector<std::pair<int64_t, int64_t>>& spans, float* out,
                         tensor::ThreadPool* pool)
{
    struct Item {
        int64_t head, query, spanBegin, spanEnd;
    };
    std::vector<Item> items;
    for (const auto& [begin, end] : spans) {
        if (begin < 0 || begin >= end || end > s.queries)
            throw ModelError("a span of tokens that see each other lies outside the pass");
        for (int64_t h = 0; h < s.query_heads; ++h)
            for (int64_t i = begin; i < end; ++i)
                items.push_back({h, i, begin, end});
    }
    if (items.empty())
        return;
    const int64_t D = s.head_dim, L = s.queries, rep = s.query_heads / s.kv_heads;
    auto run = [&](int64_t from, int64_t to, int) {
        std::vector<float> scores(static_cast<size_t>(s.offset + L)), row(static_cast<size_t>(D));
        std::vector<uint8_t> seen(static_cast<size_t>(s.offset + L));
        for (int64_t it = from; it < to; ++it) {
            const Item& item = items[size_t(it)];
            const uint16_t* K = keys + (item.head / rep) * s.capacity * D;
            const uint16_t* V = values + (item.head / rep) * s.capacity * D;
            const float* qr = q + (item.head * L + item.query) * D;
            const int64_t pos = s.offset + item.query;
            const int64_t first = s.window > 0 ? std::max<int64_t>(0, pos - s.window + 1) : 0;
            const int64_t spanFirst = s.offset + item.spanBegin, spanLast = s.offset + item.spanEnd - 1;
            // Causal (within the window) or in the same span.
            const int64_t lo = std::min(first, spanFirst), hi = std::max(pos, spanLast);
            float most = -std::numeric_limits<float>::infinity();
            for (int64_t j = lo; j <= hi; ++j) {
                seen[size_t(j)] = (j >= first && j <= pos) || (j >= spanFirst && j <= spanLast);
                if (!seen[size_t(j)])
                    continue;
                float dot = 0;
                for (int64_t d = 0; d < D; ++d)
                    dot += qr[d] * tensor::half_to_float(K[j * D + d]);
                float score = dot * s.scale;
                if (s.softcap > 0)
                    score = s.softcap * std::tanh(score / s.softcap);
                scores[size_t(j)] = score;
                most = std::max(most, score);
            }
            float sum = 0;
            std::fill(row.begin(), row.end(), 0.0f);
            for (int64_t j = lo; j <= hi; ++j) {
                if (!seen[size_t(j)])
                    continue;
                const float weight = std::exp(scores[size_t(j)] - most);
                sum += weight;
                for (int64_t d = 0; d < D; ++d)
                    row[size_t(d)] += weight * tensor::half_to_float(V[j * D + d]);
            }
            float* dst = out + item.query * s.query_heads * D + item.head * D;
            for (int64_t d = 0; d < D; ++d)
                dst[d] = row[size_t(d)] / sum;
        }
    };
    if (pool)
        pool->parallel_for(int64_t(items.size()), run);
    else
        run(0, int64_t(items.size()), 0);
}

} // namespace lm::detail
