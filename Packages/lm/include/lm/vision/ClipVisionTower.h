#pragma once

#include "lm/model/WeightStore.h"
#include "lm/vision/Image.h"

#include <tensor/Array.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace tensor {
class ThreadPool;
}

namespace lm::vision {

// LLaVA's CLIP vision tower and the image processing that feeds it, read from config.json
// (its "vision_config", vision_feature_layer and vision_feature_select_strategy) and
// preprocessor_config.json.
struct ClipVisionConfig {
    int64_t layers = 24;             // encoder layers in the checkpoint
    int64_t hiddenSize = 1024;       // width of the tower
    int64_t heads = 16;              // attention heads
    int64_t intermediateSize = 4096; // MLP width
    int64_t imageSize = 336;         // pixels on each side of the square the tower takes
    int64_t patchSize = 14;          // pixels a patch spans on each side
    float normEps = 1e-5f;
    std::string activation = "quick_gelu"; // the MLP's: "quick_gelu" or "gelu"
    int64_t layersToRun = 23;              // layers run to reach vision_feature_layer
    bool keepClassToken = false;           // strategy "full": the class token's row goes too
    // preprocessor_config.json
    int64_t shortestEdge = 336; // the image's short side is resized to this
    float mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    float std[3] = {0.26862954f, 0.26130258f, 0.27577711f};
    float rescale = 1.0f / 255.0f;

    int64_t side() const { return imageSize / patchSize; }
    // Rows the tower gives: one a patch, and the class token's under "full".
    int64_t tokens() const { return side() * side() + (keepClassToken ? 1 : 0); }

    // Throws ModelError naming a missing or absurd value.
    static ClipVisionConfig fromJson(const nlohmann::json& config, const std::string& preprocessor);
};

// Resized so that the short side is shortestEdge (bicubic), then the centre square of
// imageSize cut out. Throws ImageError for an image that cannot be resized.
RgbImage preprocessClipImage(const RgbImage& image, const ClipVisionConfig& c);

// The tower bound to the weights under "vision_tower.vision_model." as MLX checkpoints
// name them.
class ClipVisionTower {
public:
    // Throws ModelError naming a missing or misshapen tensor.
    ClipVisionTower(ClipVisionConfig config, std::shared_ptr<const WeightStore> weights);
    ~ClipVisionTower();
    ClipVisionTower(ClipVisionTower&&) noexcept;

    const ClipVisionConfig& config() const { return m_config; }

    // The selected layer's rows [tokens(), hiddenSize] (float32) for an image as
    // preprocessClipImage gives it.
    tensor::Array encode(const RgbImage& processed, tensor::ThreadPool* pool) const;

private:
    ClipVisionConfig m_config;
    std::shared_ptr<const WeightStore> m_weights;
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace lm::vision
