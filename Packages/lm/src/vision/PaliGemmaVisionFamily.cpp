/*
 * Runs PaliGemma: a SigLIP tower and a single linear projector feed a gemma or gemma2 language
 * model. Loading fills in what the text config leaves out, then compares the image size, token
 * counts, token id and widths the folder states with what the tower, tokenizer and language model
 * give, and throws on a mismatch. The encoder resizes an image to the tower's square, normalizes
 * it, and returns the projected rows with one image id each. Its prompt puts the image ahead of
 * the bos token.
 */
#include "VisionFamily.h"

#include "../model/Projection.h"
#include "lm/model/ModelError.h"
#include "lm/vision/Resample.h"
#include "lm/vision/SiglipVisionTower.h"

#include <tensor/ops.h>

namespace lm::vision {

using nlohmann::json;
using tensor::Array;

namespace {

constexpr const char* kImage = "<image>";

// PaliGemma's language model: gemma (PaliGemma) or gemma2 (PaliGemma 2), with the members
// its published config leaves to the text config's defaults.
ModelConfig textConfigOf(const json& config, const std::string& generation)
{
    json text = languageModelJson(config);
    const std::string type = text.value("model_type", std::string());
    if (type != "gemma" && type != "gemma2")
        throw ModelError("config.json \"text_config\" names model_type \"" + type +
                         "\"; PaliGemma runs gemma and gemma2 language models");
    // gemma takes these five; gemma2 adds the four below. They go into the JSON rather than the
    // finished config, so ModelConfig::fromJson reads them as if the folder had stated them.
    json defaults = {{"head_dim", 256},
                     {"rope_theta", 10000.0},
                     {"rms_norm_eps", 1e-6},
                     {"max_position_embeddings", 8192},
                     {"hidden_activation", "gelu_pytorch_tanh"}};
    if (type == "gemma2") {
        defaults["query_pre_attn_scalar"] = 256;
        defaults["sliding_window"] = 4096;
        defaults["attn_logit_softcapping"] = 50.0;
        defaults["final_logit_softcapping"] = 30.0;
    }
    // Only absent or null members are filled: a stated head_dim of 128 stays, a null one becomes
    // 256.
    for (const auto& [key, value] : defaults.items())
        if (!text.contains(key) || text[key].is_null())
            text[key] = value;
    ModelConfig c = ModelConfig::fromJson(text.dump(), generation);
    // Replaced after parsing, so that fromJson still sees gemma or gemma2 while the finished
    // config carries the outer model's type.
    c.modelType = config.value("model_type", std::string());
    useLanguageModelWeightNames(c.names);
    return c;
}

class PaliGemmaVisionEncoder final : public VisionEncoder {
public:
    PaliGemmaVisionEncoder(SiglipVisionTower tower, Projection projector, ImageNormalization normalization,
                           int resample, const Tokenizer& tokenizer, int32_t image)
        : m_tower(std::move(tower)), m_projector(std::move(projector)), m_normalization(normalization),
          m_resample(resample), m_tokenizer(tokenizer), m_image(image)
    {
    }

    int32_t placeholderId() const override { return m_image; }
    int32_t imageTokenId() const override { return m_image; }
    int64_t rowWidth() const override { return m_projector.outFeatures(); }

    // The projector's rows stand for the image. The model divides them by sqrt(hidden) and
    // then scales every embedding by sqrt(hidden); here they take the places of embeddings
    // already scaled, so they go in as the projector gives them.
    EncodedImage encode(const RgbImage& image, tensor::ThreadPool* pool) const override
    {
        const int64_t S = m_tower.config().imageSize;
        // Both sides are forced to S, so the aspect ratio isn't kept: 640 x 480 becomes 224 x 224
        // when S is 224. Codes other than 3 and 1 fall to bilinear.
        const RgbImage resized = m_resample == 3   ? resizeBicubic(image, S, S)
                                 : m_resample == 1 ? resizeLanczos(image, S, S)
                                                   : resizeBilinear(image, S, S);
        EncodedImage encoded;
        encoded.rows = m_projector.apply(m_tower.encode(m_normalization.apply(resized), {}, pool), pool);
        encoded.ids.assign(size_t(encoded.rows.shape(0)), m_image);
        return encoded;
    }

    // The processor's prompt: the image's tokens, <bos>, the last user turn's text and a
    // newline. The model is not a chat model: earlier turns and a system text are dropped.
    std::vector<int32_t> promptWithoutTemplate(const std::vector<ChatTurn>& turns, bool image) const override
    {
        std::vector<int32_t> ids;
        // One id marks the image whatever its patch count, and it goes before the bos token,
        // unlike in the LLaVA prompt.
        if (image)
            ids.push_back(m_image);
        if (auto bos = m_tokenizer.bosTokenId())
            ids.push_back(*bos);
        // Walks back from the last turn and stops at the first user turn it meets. The test
        // compares i before lowering it, so the body sees the last index down to 0 and an empty
        // list never enters. Without a user turn the prompt has no text.
        for (size_t i = turns.size(); i-- > 0;)
            if (turns[i].role == ChatRole::user) {
                EncodeOptions plain;
                plain.matchSpecialTokens = false;
                const auto text = m_tokenizer.encode(turns[i].content + "\n", plain);
                ids.insert(ids.end(), text.begin(), text.end());
                break;
            }
        return ids;
    }

    // The whole prompt is the prefix: image and text see each other both ways.
    std::vector<std::pair<int64_t, int64_t>>
    bidirectionalSpans(const std::vector<int32_t>& ids) const override
    {
        // No ids means no span, rather than one of zero length.
        if (ids.empty())
            return {};
        return {{0, int64_t(ids.size())}};
    }

private:
    SiglipVisionTower m_tower;
    Projection m_projector;
    ImageNormalization m_normalization;
    int m_resample;
    // A reference into the folder's tokenizer, which has to live as long as the encoder.
    const Tokenizer& m_tokenizer;
    int32_t m_image;
};

} // namespace

VisionFamilyParts loadPaliGemmaVision(const VisionFolder& folder)
{
    const json& config = folder.config;
    const json& vision = visionConfigJson(config);
    const json pre = json::parse(folder.preprocessor, nullptr, false);
    if (!pre.is_object())
        throw ModelError("preprocessor_config.json is not a JSON object");

    // The 224-pixel checkpoints leave image_size to the tower's default.
    json visionJson = vision;
    // The default goes into a copy, as folder.config is const, and only when the key is absent.
    if (!visionJson.contains("image_size"))
        visionJson["image_size"] = 224;
    SiglipVisionConfig vc = SiglipVisionConfig::fromJson(visionJson);
    ModelConfig text = textConfigOf(config, folder.generation);
    // A tower with 16 patches a side gives 256, the number a stated token count must equal.
    const int64_t patches = vc.patchesPerSide() * vc.patchesPerSide();

    // A size that isn't an object is passed over, and so is a side that is absent or null. A
    // stated side must equal the tower's, as encode resizes to that alone.
    if (auto size = pre.find("size"); size != pre.end() && size->is_object())
        for (const char* side : {"height", "width"})
            if (auto v = size->find(side); v != size->end() && !v->is_null() &&
                                           (!v->is_number_integer() || v->get<int64_t>() != vc.imageSize))
                throw ModelError(std::string("preprocessor_config.json \"size\" member \"") + side +
                                 "\" differs from the vision tower's image_size " +
                                 std::to_string(vc.imageSize));
    // Every count of image tokens the folder states must be the tower's patches.
    std::vector<const json*> stating = {&pre, &vision, &config};
    if (auto t = config.find("text_config"); t != config.end() && t->is_object())
        stating.push_back(&*t);
    // Each place is asked for both keys, and a missing count passes. With 256 patches, a stated
    // 1024 stops the load and the message names its key.
    for (const json* where : stating)
        for (const char* key : {"image_seq_length", "num_image_tokens"})
            if (auto n = tokenMember(*where, {key}); n && *n != patches)
                throw ModelError(std::string("\"") + key + "\" of " + std::to_string(*n) +
                                 " image tokens disagrees with the vision tower's " +
                                 std::to_string(patches) + " patches");
    const ImageNormalization normalization = ImageNormalization::fromJson(pre);
    const int resample = resampleCode(pre, 3);

    const Tokenizer& tokenizer = folder.tokenizer;
    const auto image = tokenizer.tokenToId(kImage);
    if (!image)
        throw ModelError(std::string("tokenizer.json lacks the image token ") + kImage);
    // The config may leave the id out, and the tokenizer's then stands alone. A stated one must
    // agree, since the encoder writes the tokenizer's id.
    const auto configured = tokenMember(config, {"image_token_index", "image_token_id"});
    if (configured && *configured != *image)
        throw ModelError("config.json gives image token id " + std::to_string(*configured) +
                         ", but the tokenizer's " + kImage + " is " + std::to_string(*image));

    if (auto dim = tokenMember(vision, {"projection_dim"}); dim && *dim != text.hiddenSize)
        throw ModelError("config.json \"projection_dim\" " + std::to_string(*dim) +
                         " differs from the language model's hidden size " + std::to_string(text.hiddenSize));
    // Bound while vc and text still hold their values: the lines after it move both away.
    Projection projector = Projection::bind(*folder.weights, "multi_modal_projector.linear", text.hiddenSize,
                                            vc.hiddenSize, true);
    SiglipVisionTower tower(std::move(vc), folder.weights, "vision_tower.vision_model.");
    return {std::move(text),
            std::make_unique<PaliGemmaVisionEncoder>(std::move(tower), std::move(projector), normalization,
                                                     resample, tokenizer, *image)};
}

} // namespace lm::vision
