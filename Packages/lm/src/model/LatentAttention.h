#pragma once

#include "ExpertBlock.h"
#include "HeadPreparation.h"
#include "Projection.h"
#include "lm/model/KVCache.h"
#include "lm/model/ModelConfig.h"
#include "lm/model/WeightStore.h"

#include <tensor/Array.h>

#include <optional>
#include <string>

namespace tensor {
class ThreadPool;
}

namespace lm::detail {

// Multi-head latent attention (deepseek_v2/v3). Queries come from the input directly or
// through a normed low-rank step; keys and values from a normed latent shared by all
// heads, expanded per head by kv_b_proj (or by its halves per head, embed_q and
// unembed_out, as newer conversions store it); each head's key ends in a rotated part that all
// heads share. The cache keeps the expanded keys and values, every head's row
// cacheDim() wide (values and keys zero-padded to the wider of the two).
class LatentAttention {
public:
    // `prefix` is the attention's ("model.layers.3.self_attn."). Throws ModelError naming
    // a missing or misshapen tensor.
    LatentAttention(const ModelConfig& c, const WeightStore& store, const std::string& prefix,
                    const ProjectionBinder& bind, bool& anyQuantized);

    // The width of a cached key or value row.
    static int64_t cacheDim(const LatentAttentionConfig& a)
    {
        return std::max(a.nopeDim + a.ropeDim, a.valueDim);
    }

    // h [1, L, hidden] (normed) at the cache's positions -> [1, L, hidden], the rope parts
    // rotated by `rotary` (interleaved pairs); writes this layer's keys and values for them
    // into the cache (reserved through them).
    tensor::Array forward(const tensor::Array& h, const RotaryTable& rotary, KVCache& cache, int64_t layer,
                          tensor::ThreadPool* pool) const;

    size_t bytesPerToken() const;

private:
    LatentAttentionConfig m_a;
    int64_t m_heads, m_hidden;
    float m_scale;
    std::optional<Projection> m_q, m_qA, m_qB;
    std::optional<tensor::Array> m_qANorm;
    Projection m_kvA, m_o;
    std::optional<Projection> m_kvB;
    // Per head: [rank, nope] (keys; applied untransposed) and [valueDim, rank] (values).
    std::optional<ExpertMatrices> m_embedQ, m_unembedOut;
    tensor::Array m_kvANorm;
};

} // namespace lm::detail
