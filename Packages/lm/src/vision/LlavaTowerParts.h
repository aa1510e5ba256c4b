#pragma once

#include "../model/Projection.h"
#include "VisionFamily.h"
#include "lm/model/WeightStore.h"
#include "lm/vision/Image.h"

#include <tensor/Array.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tensor {
class ThreadPool;
}

// What the towers of the LLaVA kind (CLIP, Pixtral) share: weights bound as float, patches
// cut from a normalized image, full attention on the pool, and the two-layer projector.

namespace lm::vision::llava {

// A float vector of `size` values, as float32.
tensor::Array bindVector(const WeightStore& store, const std::string& name, int64_t size);

// A convolution that cuts patches, stored channels-last by MLX [out, patch, patch, channels],
// as a float32 matrix [out, patch * patch * channels] for rows cut by cutPatches.
tensor::Array bindPatchEmbedding(const WeightStore& store, const std::string& name, int64_t out,
                                 int64_t patch);

// The processor's rescale and per-channel normalisation.
struct Normalization {
    float mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    float std[3] = {0.26862954f, 0.26130258f, 0.27577711f};
    float rescale = 1.0f / 255.0f;

    // Reads image_mean, image_std, do_rescale and rescale_factor. Throws ModelError.
    static Normalization fromJson(const nlohmann::json& preprocessor);
};

// The patches of `image` (sides multiples of `patch`) row by row, each flattened row,
// column, channel after normalisation: float32 [rows * columns, patch * patch * 3].
tensor::Array cutPatches(const RgbImage& image, int64_t patch, const Normalization& n);

// The resize filter preprocessor_config.json names: only bicubic (3) is offered.
void requireBicubic(const nlohmann::json& preprocessor);

// softmax(q k^T * scale) v over all n rows, for q, k, v float32 [n, heads, D] into out
// [n, heads * D], rows and heads spread over the pool.
void attendAll(const float* q, const float* k, const float* v, float* out, int64_t n, int64_t heads,
               int64_t D, float scale, tensor::ThreadPool* pool);

// The hidden states a config's vision_feature_layer names, as a count of transformer
// layers to run: negative indexes count back from the output of the last layer (-1), 0 is
// the embeddings. Throws ModelError when it names no layer of `layers`.
int64_t layersToRun(const nlohmann::json& config, int64_t layers, int64_t fallback);

// linear_1, GELU (erf), linear_2 of "multi_modal_projector.": tower width -> language
// model width. The loader checks config.json's projector_hidden_act first (checkProjectorAct).
class Projector {
public:
    Projector(const WeightStore& store, int64_t in, int64_t out);
    tensor::Array apply(const tensor::Array& x, tensor::ThreadPool* pool) const;

private:
    Projection m_linear1, m_linear2;
};
void checkProjectorActivation(const nlohmann::json& config);

// The language model (llama or mistral, as text_config's model_type says) under
// "language_model.", with transformers' defaults for members text_config leaves out.
ModelConfig languageModelConfig(const VisionFolder& folder, const char* defaultType);

// The id of the image token the template writes; ModelError unless the tokenizer has it
// and config.json's image_token_index agrees.
int32_t imageToken(const VisionFolder& folder, const char* token);

// A string member, `fallback` when absent or null; ModelError naming it when it is not text.
std::string textMember(const nlohmann::json& j, const char* key, const std::string& fallback,
                       const std::string& file);
// A true/false member, `fallback` when absent or null; ModelError naming it otherwise.
bool flagMember(const nlohmann::json& j, const char* key, bool fallback, const std::string& file);

// An integer member of a config object, `fallback` when absent; ModelError when it is not a
// whole number within 1..most.
int64_t countMember(const nlohmann::json& j, const char* key, std::optional<int64_t> fallback, int64_t most,
                    const std::string& file);

} // namespace lm::vision::llava
