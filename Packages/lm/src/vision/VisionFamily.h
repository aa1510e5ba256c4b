#pragma once

#include "lm/generate/ChatTurn.h"
#include "lm/generate/PromptBuilder.h"
#include "lm/model/ModelConfig.h"
#include "lm/model/WeightStore.h"
#include "lm/tokenizer/Tokenizer.h"
#include "lm/vision/Image.h"

#include <tensor/Array.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tensor {
class ThreadPool;
}

// A vision-language family is a loader in the table of VisionFamilies.cpp: it reads the
// family's config, returns its language model's config and an encoder bound to the weights.
// The model (VisionLanguageModel) does the rest the same way for every family: the prompt
// from the chat template, the placeholder replaced by the encoded image's ids, its rows
// placed at the image tokens.

namespace lm::vision {

class QwenVisionTower;

// An image as the language model takes it: the ids that stand in the prompt where the
// template wrote the image's one placeholder, and one row for each image token among them.
struct EncodedImage {
    std::vector<int32_t> ids;
    tensor::Array rows; // float32 [image tokens in ids, language model's hidden size]
    // The image tokens' grid (rows, columns) for families whose rotary positions are
    // multimodal; 0 where positions simply count on.
    int64_t gridH = 0, gridW = 0;
    // Rows [image tokens, hidden] added to the language model's hidden states at the image
    // tokens after its first layers, one entry a layer (Qwen3-VL's deepstack); empty: none.
    std::vector<tensor::Array> addedAfterLayer;
};

// One family's image path: preprocessing, vision tower and projector bound to the weights,
// and the tokens an image takes in the prompt.
class VisionEncoder {
public:
    virtual ~VisionEncoder() = default;

    // The one token the chat template writes where the image goes.
    virtual int32_t placeholderId() const = 0;
    // The token whose places in the prompt take the image's rows.
    virtual int32_t imageTokenId() const = 0;
    // Width of the rows encode() gives.
    virtual int64_t rowWidth() const = 0;
    // Throws ImageError for an image the family cannot take, ModelError for a failure of
    // the tower.
    virtual EncodedImage encode(const RgbImage& image, tensor::ThreadPool* pool) const = 0;
    // Whether the language model takes three-part (temporal, height, width) positions.
    virtual bool multimodalPositions() const { return false; }

    // The prompt in the family's own format for a model that ships no chat template, one
    // placeholder id where `image` goes (the last user turn). Contents are encoded without
    // special tokens.
    virtual std::vector<int32_t> promptWithoutTemplate(const std::vector<ChatTurn>& turns,
                                                       bool image) const = 0;
    // How messages reach the chat template: as lists of parts, as the processors of most
    // families pass them (some templates read nothing else), or as strings.
    virtual PromptBuilder::ContentForm contentForm() const { return PromptBuilder::ContentForm::parts; }
    // Ids beyond the configured end-of-sequence ids that end a reply.
    virtual std::vector<int32_t> extraStopIds() const { return {}; }
    // Spans [begin, end) of the prompt with the image's ids in place whose tokens see each
    // other both ways (an image's tokens, a prefix); none: causal throughout.
    virtual std::vector<std::pair<int64_t, int64_t>> bidirectionalSpans(const std::vector<int32_t>& ids) const
    {
        (void)ids;
        return {};
    }
};

// What a family reads from the model's folder. The tokenizer and weights outlive the encoder.
struct VisionFolder {
    std::filesystem::path dir;
    const nlohmann::json& config; // config.json, an object
    std::string preprocessor;     // preprocessor_config.json
    std::string generation;       // generation_config.json, or empty
    const Tokenizer& tokenizer;
    std::shared_ptr<const WeightStore> weights;
};

struct VisionFamilyParts {
    ModelConfig text; // the language model, with its weight names
    std::unique_ptr<VisionEncoder> encoder;
};

// A family's loader: throws ModelError naming what is missing or absurd.
using VisionFamilyLoader = VisionFamilyParts (*)(const VisionFolder& folder);

// The loader of a config.json model_type, or null.
VisionFamilyLoader visionFamilyLoader(const std::string& modelType);

// config.json's top level with "text_config" laid over it, without "vision_config" and
// "text_config": what the language model's config is read from.
nlohmann::json languageModelJson(const nlohmann::json& config);

// Throws ModelError unless the tower's rows are as wide as the language model's: a
// loader checks this before it binds the tower's weights, so the error names the cause.
void checkRowWidth(int64_t width, const ModelConfig& text);

// config.json's "vision_config" object; ModelError where it is missing.
const nlohmann::json& visionConfigJson(const nlohmann::json& config);

// The weight names of a language model stored under "language_model.".
void useLanguageModelWeightNames(WeightNames& names);

// The turn the image goes with: the last user turn, or turns.size() for none.
size_t imageTurnIndex(const std::vector<ChatTurn>& turns, bool image);

// The Qwen families' image tokens; ModelError unless the tokenizer has all three and
// config.json's image token id agrees with the pad.
struct QwenImageTokens {
    int32_t pad = 0, start = 0, end = 0;
};
QwenImageTokens qwenImageTokens(const VisionFolder& folder);

// The three counts of a rope member's "mrope_section"; ModelError where the member or the
// counts are missing.
std::vector<int64_t> mropeSection(const nlohmann::json* rope);
// Sets the multimodal rotary sections; ModelError unless they cover a head's rotary pairs.
void setMropeSection(ModelConfig& c, std::vector<int64_t> section);

// The Qwen families' encoder: the tower's rows (and deepstack rows where it has them) at the
// image pads between the vision markers. Without a template the prompt is ChatML with the
// image at the head of the last user turn, Qwen2-VL's opening with a default system turn.
std::unique_ptr<VisionEncoder> makeQwenVisionEncoder(QwenVisionTower tower, const Tokenizer& tokenizer,
                                                     const QwenImageTokens& tokens, bool defaultSystemTurn);

// An integer member of config.json under any of `keys`.
std::optional<int32_t> tokenMember(const nlohmann::json& config, std::initializer_list<const char*> keys);

// The loaders, one per family.
VisionFamilyParts loadQwenVision(const VisionFolder& folder);
VisionFamilyParts loadQwen3Vision(const VisionFolder& folder);
VisionFamilyParts loadLlavaVision(const VisionFolder& folder);
VisionFamilyParts loadPixtralVision(const VisionFolder& folder);
VisionFamilyParts loadLlavaNextVision(const VisionFolder& folder);
VisionFamilyParts loadGemma3Vision(const VisionFolder& folder);
VisionFamilyParts loadPaliGemmaVision(const VisionFolder& folder);
VisionFamilyParts loadIdefics3Vision(const VisionFolder& folder);

// PIL's resample code in preprocessor_config.json (1 Lanczos, 2 bilinear, 3 bicubic), or
// `fallback` where it names none. Throws ModelError for another filter.
int resampleCode(const nlohmann::json& preprocessor, int fallback);

} // namespace lm::vision
