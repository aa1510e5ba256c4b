#pragma once

#include "lm/generate/ChatTurn.h"
#include "lm/generate/GenerationLoop.h"
#include "lm/generate/PromptBuilder.h"
#include "lm/model/DecoderModel.h"
#include "lm/tokenizer/Tokenizer.h"
#include "lm/vision/Image.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace lm::vision {

class VisionEncoder;

// A loaded vision-language model in its MLX layout: the language model, the family's
// vision tower and projector, and the tokenizer.
class VisionLanguageModel {
public:
    // Reads config.json, preprocessor_config.json, the weights and tokenizer.json. Throws
    // ModelError (or TokenizerError, or TemplateError for an unusable chat template) naming
    // what is wrong.
    static std::unique_ptr<VisionLanguageModel> loadFromFolder(const std::filesystem::path& dir);

    const DecoderModel& model() const { return m_model; }
    const Tokenizer& tokenizer() const { return *m_tokenizer; }
    const std::vector<int32_t>& stopIds() const { return m_stopIds; }
    int32_t imageTokenId() const;
    size_t weightBytes() const { return m_weights->totalBytes(); }

    // A prompt ready to generate from: its ids and, with an image, the image's rows and the
    // positions of every token.
    struct Prompt {
        std::vector<int32_t> ids;
        std::optional<MultimodalPrompt> multimodal;
        double encodeSeconds = 0; // time the vision tower took
    };

    // The conversation in the model's chat template (the family's own format where it has
    // none), `image` (when given) going with the last user turn; the one image placeholder
    // becomes the image's tokens. Image tokens are placed here only, never read from the
    // text. Throws TemplateError when the template fails.
    Prompt prepare(const std::vector<ChatTurn>& turns, const RgbImage* image, tensor::ThreadPool* pool) const;

    // Ids as given: with an image they hold the one placeholder (replaced by the image's
    // tokens) or, where the placeholder is the image token itself, exactly as many image
    // tokens as the image takes. Throws ModelError when the counts disagree.
    Prompt prepareIds(std::vector<int32_t> ids, const RgbImage* image, tensor::ThreadPool* pool) const;

    ~VisionLanguageModel();

private:
    VisionLanguageModel(std::shared_ptr<const WeightStore> weights, DecoderModel model,
                        std::unique_ptr<Tokenizer> tokenizer, std::unique_ptr<VisionEncoder> encoder);

    std::shared_ptr<const WeightStore> m_weights;
    DecoderModel m_model;
    std::unique_ptr<Tokenizer> m_tokenizer; // where the encoder and m_prompts find it
    std::unique_ptr<VisionEncoder> m_encoder;
    PromptBuilder m_prompts;
    std::vector<int32_t> m_stopIds;
};

// Whether config.json's model_type is a vision-language family this runtime runs.
bool isSupportedVisionModelType(const std::string& modelType);
// Whether the folder's config.json names such a family and has a "vision_config" (false
// when it cannot be read).
bool isVisionModelFolder(const std::filesystem::path& dir);

} // namespace lm::vision
