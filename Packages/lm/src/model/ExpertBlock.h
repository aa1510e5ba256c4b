#pragma once

#include "Projection.h"
#include "lm/model/ModelConfig.h"
#include "lm/model/WeightStore.h"

#include <tensor/Array.h>
#include <tensor/gathered_matvec.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tensor {
class ThreadPool;
}

namespace lm::detail {

// Binds a projection as the decoder does: `prefix`, [out, in], with a bias or not.
using ProjectionBinder =
    std::function<Projection(const std::string& prefix, int64_t out, int64_t in, bool bias)>;

// One projection of every expert, stacked as MLX stores them ([experts, out, in] dense, or
// packed [experts, out, in * bits / 32] with scales and biases). An expert's matrix is a
// view of its slice; nothing is copied or dequantized.
class ExpertMatrices {
public:
    // Throws ModelError naming the tensor whose shape, type or format is wrong, or whose
    // packing contradicts the quantization config.json states for `prefix`.
    static ExpertMatrices bind(const ModelConfig& c, const WeightStore& store, const std::string& prefix,
                               int64_t experts, int64_t out, int64_t in, bool& anyQuantized);

    bool quantized() const { return m_scales.has_value(); }
    // y [n, out] = x [n, in] @ expert e's matrix.T, float32.
    void apply(int64_t e, const float* x, int64_t n, float* y, tensor::ThreadPool* pool) const;
    // y [n, in] = x [n, out] @ expert e's matrix, float32.
    void applyTransposed(int64_t e, const float* x, int64_t n, float* y, tensor::ThreadPool* pool) const;
    // Expert e's packed rows (quantized only).
    tensor::QuantizedRows rowsOf(int64_t e) const { return m_rows.at(e); }
    // Bytes one expert's matrix holds.
    size_t bytesPerExpert() const;

private:
    std::string m_prefix;
    tensor::Array m_weight;
    std::optional<tensor::Array> m_scales, m_biases;
    tensor::StackedQuantizedRows m_rows;
    int m_bits = 0, m_groupSize = 0;
    int64_t m_experts = 0, m_out = 0, m_in = 0;
};

// A mixture-of-experts feed-forward block: a router picks each token's experts and their
// weights, the chosen experts' gated MLPs run, their outputs are summed by weight, plus
// a shared expert where the family has one. Decoding reads only the chosen experts' rows.
class ExpertBlock {
public:
    // `prefix` is the block's ("model.layers.3.mlp."). Throws ModelError naming a missing or
    // misshapen tensor.
    ExpertBlock(const ModelConfig& c, const WeightStore& store, const std::string& prefix,
                const ProjectionBinder& bind, bool& anyQuantized);

    // x [1, L, hidden] float32 -> [1, L, hidden].
    tensor::Array forward(const tensor::Array& x, tensor::ThreadPool* pool) const;

    // Bytes one token reads: the router, its experts, the shared expert.
    size_t bytesPerToken() const;

    // The experts and weights the router gives one token's logits [numExperts].
    void route(const float* logits, int64_t* experts, float* weights) const;

private:
    MoeConfig m_moe;
    Activation m_activation;
    int64_t m_hidden;
    Projection m_router;
    std::optional<tensor::Array> m_correctionBias; // float32 [numExperts] (sigmoidGroups)
    ExpertMatrices m_gate, m_up, m_down;
    std::optional<Projection> m_sharedGate, m_sharedUp, m_sharedDown, m_sharedExpertGate;

    void runGrouped(const float* x, int64_t L, const std::vector<int64_t>& experts,
                    const std::vector<float>& weights, float* y, tensor::ThreadPool* pool) const;
    void runGathered(const float* x, int64_t L, const int64_t* experts, const float* weights, float* y,
                     tensor::ThreadPool* pool) const;
};

} // namespace lm::detail
