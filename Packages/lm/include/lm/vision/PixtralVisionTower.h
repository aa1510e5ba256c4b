#pragma once

#include "lm/model/WeightStore.h"
#include "lm/vision/Image.h"

#include <tensor/Array.h>

#include <nlohmann/json.hpp>

#include <memory>

namespace tensor {
class ThreadPool;
}

namespace lm::vision {

// Pixtral's vision tower and the image processing that feeds it, read from config.json (its
// "vision_config" and vision_feature_layer) and preprocessor_config.json.
struct PixtralVisionConfig {
    int64_t layers = 24;             // transformer layers in the checkpoint
    int64_t hiddenSize = 1024;       // width of the tower
    int64_t heads = 16;              // attention heads
    int64_t intermediateSize = 4096; // gated MLP width
    int64_t imageSize = 1024;        // the largest side the rotary positions cover
    int64_t patchSize = 16;          // pixels a patch spans on each side
    float ropeTheta = 10000.0f;
    float normEps = 1e-5f;
    int64_t layersToRun = 24; // layers run to reach vision_feature_layer
    // preprocessor_config.json
    int64_t longestEdge = 1024; // an image's sides are scaled down to fit within this
    float mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    float std[3] = {0.26862954f, 0.26130258f, 0.27577711f};
    float rescale = 1.0f / 255.0f;

    int64_t headDim() const { return hiddenSize / heads; }

    // Throws ModelError naming a missing or absurd value.
    static PixtralVisionConfig fromJson(const nlohmann::json& config, const std::string& preprocessor);
};

// The size the processor gives an image: scaled down (never up) to fit within longestEdge,
// aspect ratio kept, each side then rounded up to whole patches.
struct PixtralSize {
    int64_t height = 0, width = 0;
};
PixtralSize pixtralImageSize(int64_t height, int64_t width, const PixtralVisionConfig& c);

// Resized (bicubic) to pixtralImageSize. Throws ImageError for an image without pixels.
RgbImage preprocessPixtralImage(const RgbImage& image, const PixtralVisionConfig& c);

// The tower bound to the weights under "vision_tower.vision_model." as MLX checkpoints
// name them.
class PixtralVisionTower {
public:
    // Throws ModelError naming a missing or misshapen tensor.
    PixtralVisionTower(PixtralVisionConfig config, std::shared_ptr<const WeightStore> weights);
    ~PixtralVisionTower();
    PixtralVisionTower(PixtralVisionTower&&) noexcept;

    const PixtralVisionConfig& config() const { return m_config; }

    // One row a patch, row by row [rows * columns, hiddenSize] (float32), for an image as
    // preprocessPixtralImage gives it.
    tensor::Array encode(const RgbImage& processed, tensor::ThreadPool* pool) const;

private:
    PixtralVisionConfig m_config;
    std::shared_ptr<const WeightStore> m_weights;
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace lm::vision
