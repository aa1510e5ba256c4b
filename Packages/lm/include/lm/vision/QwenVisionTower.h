#pragma once

#include "lm/model/WeightStore.h"
#include "lm/vision/QwenVisionConfig.h"

#include <memory>
#include <vector>

namespace tensor {
class ThreadPool;
}

namespace lm::vision {

// The vision tower of Qwen2-VL / Qwen2.5-VL / Qwen3-VL with its patch merger (and Qwen3-VL's
// deepstack mergers), bound to the weights under "vision_tower." as MLX checkpoints name them.
class QwenVisionTower {
public:
    // Throws ModelError naming a missing or misshapen tensor.
    QwenVisionTower(QwenVisionConfig config, std::shared_ptr<const WeightStore> weights);
    ~QwenVisionTower();
    QwenVisionTower(QwenVisionTower&&) noexcept;

    const QwenVisionConfig& config() const { return m_config; }

    // The merged rows [tokens, outHiddenSize] (float32), one per image token, in the order
    // the image tokens take in the prompt; with `deepstack`, the rows of each deepstack
    // merger (Qwen3-VL) appended to it in the order of their blocks.
    tensor::Array encode(const QwenImagePatches& image, tensor::ThreadPool* pool,
                         std::vector<tensor::Array>* deepstack = nullptr) const;

private:
    QwenVisionConfig m_config;
    std::shared_ptr<const WeightStore> m_weights;
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace lm::vision
