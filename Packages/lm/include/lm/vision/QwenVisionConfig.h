#pragma once

#include "lm/vision/Image.h"

#include <tensor/Array.h>

#include <string>
#include <string_view>
#include <vector>

namespace lm::vision {

// The most image tokens preprocessor_config.json's max_pixels may allow.
inline constexpr int64_t kMaxImageTokens = 16384;

// The vision tower of Qwen2-VL, Qwen2.5-VL and Qwen3-VL and the image processing that feeds
// it, read from config.json's "vision_config" and preprocessor_config.json.
struct QwenVisionConfig {
    bool windowed = false;         // Qwen2.5-VL: RMSNorm, gated MLP, window attention
    bool qwen3 = false;            // Qwen3-VL: learned positions, biased patches, deepstack mergers
    int64_t depth = 0;             // transformer blocks
    int64_t hiddenSize = 0;        // width of the tower (embed_dim in Qwen2-VL)
    int64_t heads = 0;             // attention heads
    int64_t intermediateSize = 0;  // MLP width
    int64_t outHiddenSize = 0;     // width of the merged rows: the language model's hidden size
    int64_t patchSize = 14;        // pixels a patch spans on each side
    int64_t temporalPatchSize = 2; // frames a patch spans: a still image is repeated to fill them
    int64_t mergeSize = 2;         // patches merged on each side into one language-model token
    int64_t inChannels = 3;
    int64_t windowSize = 112;                 // pixels a window spans on each side (Qwen2.5-VL)
    std::vector<int64_t> fullAttentionBlocks; // blocks that attend over the whole image
    int64_t positionEmbeddings = 0;           // learned positions on a square grid (Qwen3-VL)
    std::vector<int64_t> deepstackBlocks;     // blocks whose output a merger of its own takes (Qwen3-VL)
    std::string activation;                   // the MLP's: "silu", "quick_gelu", "gelu", "gelu_pytorch_tanh"
    float normEps = 1e-6f;
    float ropeTheta = 10000.0f;
    // preprocessor_config.json
    int64_t minPixels = 56 * 56;
    int64_t maxPixels = 28 * 28 * 1280;
    float mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    float std[3] = {0.26862954f, 0.26130258f, 0.27577711f};
    float rescale = 1.0f / 255.0f;

    // One side of a language-model token in pixels.
    int64_t factor() const { return patchSize * mergeSize; }

    // `visionConfig` is config.json's "vision_config" object, `preprocessor` the text of
    // preprocessor_config.json. Throws ModelError naming a missing or absurd value.
    static QwenVisionConfig fromJson(std::string_view modelType, const std::string& visionConfig,
                                     std::string_view preprocessor);
};

// The processed image: patches in the order the tower takes them (merge blocks row by row,
// the patches of a block row by row), each flattened channel, frame, row, column.
struct QwenImagePatches {
    int64_t gridH = 0, gridW = 0; // patches down and across
    tensor::Array patches;        // float32 [gridH * gridW, channels * frames * patch * patch]
    int64_t tokens(int64_t mergeSize) const { return gridH * gridW / (mergeSize * mergeSize); }
};

// The size an image is resized to: each side a multiple of the factor, nearest the
// original's, scaled to keep the pixel count within [minPixels, maxPixels] and the aspect
// ratio. Throws ImageError for an image smaller than the factor or with an aspect ratio
// past 200.
struct ResizedSize {
    int64_t height = 0, width = 0;
};
ResizedSize smartResize(int64_t height, int64_t width, int64_t factor, int64_t minPixels, int64_t maxPixels);

// Resize, rescale, normalize and cut into patches.
QwenImagePatches preprocessQwenImage(const RgbImage& image, const QwenVisionConfig& c);

} // namespace lm::vision
