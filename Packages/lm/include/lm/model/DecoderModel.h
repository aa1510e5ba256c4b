#pragma once

#include "lm/model/KVCache.h"
#include "lm/model/ModelConfig.h"
#include "lm/model/WeightStore.h"

#include <tensor/Array.h>

#include <memory>
#include <utility>
#include <vector>

namespace tensor {
class ThreadPool;
}

namespace lm {

// What a pass takes besides token ids when the prompt holds more than text.
struct ForwardExtras {
    // Rows [n, hidden] (float32) that stand in place of the embeddings of the tokens at
    // `replacedAt` (indices in the pass, one a row).
    const tensor::Array* embeddings = nullptr;
    std::vector<int64_t> replacedAt;
    // Rows [replacedAt.size(), hidden] added to the hidden states at `replacedAt` after
    // layer k, one entry a layer from the first (deepstack image features).
    std::vector<tensor::Array> addedAfterLayer;
    // Multimodal rotary positions, temporal then height then width rows of L each; empty:
    // every token at its place in the sequence plus `positionShift`.
    std::vector<int32_t> positions;
    int64_t positionShift = 0;
    // Spans [begin, end) of the pass whose tokens also see each other ahead of themselves
    // (an image's tokens, a prefix), each wholly inside the pass.
    std::vector<std::pair<int64_t, int64_t>> bidirectional;
};

// A decoder-only transformer of any family ModelConfig describes, bound to its weights.
// Weights stay where the store holds them (memory-mapped); only norm weights are widened.
class DecoderModel {
public:
    // Binds every tensor the config calls for. Throws ModelError naming a missing or
    // misshapen tensor.
    DecoderModel(ModelConfig config, std::shared_ptr<const WeightStore> weights);
    ~DecoderModel();
    DecoderModel(DecoderModel&&) noexcept;

    const ModelConfig& config() const { return m_config; }
    KVCache makeCache() const;

    // Runs `ids` at the cache's positions and appends them to it. Returns float32 logits
    // [ids.size(), vocab], or [1, vocab] for the last position only when lastOnly.
    tensor::Array forward(const std::vector<int32_t>& ids, KVCache& cache, bool lastOnly,
                          tensor::ThreadPool* pool, const ForwardExtras* extras = nullptr) const;

    // Bytes of weights one decoded token reads (every projection, the head, one
    // embedding row).
    size_t bytesPerToken() const;

private:
    struct Layer;
    ModelConfig m_config;
    std::shared_ptr<const WeightStore> m_weights;
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace lm
