#pragma once

#include "lm/model/WeightStore.h"
#include "lm/vision/Image.h"

#include <tensor/Array.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tensor {
class ThreadPool;
}

namespace lm::vision {

// The SigLIP vision tower that Gemma 3, PaliGemma and Idefics3 / SmolVLM put in front of
// their language models, read from config.json's "vision_config".
struct SiglipVisionConfig {
    int64_t hiddenSize = 0;       // width of the tower
    int64_t intermediateSize = 0; // MLP width
    int64_t layers = 0;           // encoder layers
    int64_t heads = 0;            // attention heads
    int64_t patchSize = 14;       // pixels a patch spans on each side
    int64_t imageSize = 224;      // pixels a side of the image the tower takes
    float normEps = 1e-6f;
    bool tanhGelu = true; // the MLP's gelu: tanh form ("gelu_pytorch_tanh"), else erf ("gelu")

    int64_t patchesPerSide() const { return imageSize / patchSize; }

    // Throws ModelError naming a missing or absurd member.
    static SiglipVisionConfig fromJson(const nlohmann::json& visionConfig);
};

// The image as the tower takes it: rescaled and normalized, channels last.
struct ImageNormalization {
    float mean[3] = {0.5f, 0.5f, 0.5f};
    float std[3] = {0.5f, 0.5f, 0.5f};
    float rescale = 1.0f / 255.0f;

    // preprocessor_config.json's image_mean, image_std and rescale_factor (defaults where
    // absent). Throws ModelError for values that are not three positive deviations.
    static ImageNormalization fromJson(const nlohmann::json& preprocessor);
    // float32 [height, width, 3]: (pixel * rescale - mean) / std.
    tensor::Array apply(const RgbImage& image) const;
};

// The tower bound to its weights under `prefix` ("vision_tower.vision_model." in the MLX
// layout of Gemma 3 and PaliGemma), the patch embedding as MLX stores a convolution:
// [out, rows, columns, channels].
class SiglipVisionTower {
public:
    // Throws ModelError naming a missing or misshapen tensor.
    SiglipVisionTower(SiglipVisionConfig config, std::shared_ptr<const WeightStore> weights,
                      const std::string& prefix);
    ~SiglipVisionTower();
    SiglipVisionTower(SiglipVisionTower&&) noexcept;

    const SiglipVisionConfig& config() const { return m_config; }

    // The tower's rows [patches, hiddenSize] (float32, after the last norm) for `pixels`
    // (float32 [imageSize, imageSize, 3]), patches row by row. `positions` gives each
    // patch's row of the position embedding; empty: the patch's own index.
    tensor::Array encode(const tensor::Array& pixels, const std::vector<int32_t>& positions,
                         tensor::ThreadPool* pool) const;

private:
    SiglipVisionConfig m_config;
    std::shared_ptr<const WeightStore> m_weights;
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace lm::vision
