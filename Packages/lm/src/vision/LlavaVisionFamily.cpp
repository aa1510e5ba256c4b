#include "VisionFamily.h"

#include "LlavaTowerParts.h"
#include "lm/model/ModelError.h"
#include "lm/vision/ClipVisionTower.h"

namespace lm::vision {

using nlohmann::json;

namespace {

constexpr const char* kImage = "<image>";

// The language model (llama or mistral) under "language_model.", with the defaults
// transformers fills in for members a checkpoint's text_config leaves out.
ModelConfig textConfigOf(const VisionFolder& folder, const char* defaultType)
{
    json text = languageModelJson(folder.config);
    json type = defaultType;
    if (auto t = folder.config.find("text_config"); t != folder.config.end() && t->is_object())
        type = t->value("model_type", std::string(defaultType));
    text["model_type"] = type;
    const bool mistral = type == "mistral";
    const json defaults = {{"vocab_size", 32000},
                           {"hidden_size", 4096},
                           {"intermediate_size", mistral ? 14336 : 11008},
                           {"num_hidden_layers", 32},
                           {"num_attention_heads", 32},
                           {"num_key_value_heads", mistral ? 8 : 32},
                           {"rms_norm_eps", 1e-6},
                           {"rope_theta", 10000.0},
                           {"max_position_embeddings", mistral ? 131072 : 2048}};
    for (auto& [key, value] : defaults.items())
        if (!text.contains(key) || text[key].is_null())
            text[key] = value;
    // A converted checkpoint holds lm_head exactly when the head is not the embedding.
    text["tie_word_embeddings"] = folder.weights->find("language_model.lm_head.weight") == nullptr;
    ModelConfig c = ModelConfig::fromJson(text.dump(), folder.generation);
    c.modelType = folder.config.value("model_type", std::string());
    WeightNames& n = c.names;
    n.embed = "language_model.model.embed_tokens";
    n.finalNorm = "language_model.model.norm";
    n.head = "language_model.lm_head";
    n.layers = "language_model.model.layers.";
    return c;
}

// The image token the template writes: the tokenizer's and config.json's must agree.
int32_t imageTokenOf(const VisionFolder& folder, const char* token)
{
    const auto id = folder.tokenizer.tokenToId(token);
    if (!id)
        throw ModelError(std::string("tokenizer.json lacks the image token ") + token);
    const auto configured = tokenMember(folder.config, {"image_token_index", "image_token_id"});
    if (configured && *configured != *id)
        throw ModelError("config.json gives image token id " + std::to_string(*configured) + ", but the tokenizer's " +
                         token + " is " + std::to_string(*id));
    return *id;
}

std::vector<int32_t> encodeText(const Tokenizer& tokenizer, const std::string& text)
{
    EncodeOptions plain;
    plain.matchSpecialTokens = false;
    return tokenizer.encode(text, plain);
}

class LlavaVisionEncoder final : public VisionEncoder {
public:
    LlavaVisionEncoder(ClipVisionTower tower, llava::Projector projector, int64_t width, const Tokenizer& tokenizer,
                       int32_t image)
        : m_tower(std::move(tower)), m_projector(std::move(projector)), m_width(width), m_tokenizer(tokenizer),
          m_image(image)
    {
    }

    int32_t placeholderId() const override { return m_image; }
    int32_t imageTokenId() const override { return m_image; }
    int64_t rowWidth() const override { return m_width; }

    EncodedImage encode(const RgbImage& image, tensor::ThreadPool* pool) const override
    {
        const RgbImage processed = preprocessClipImage(image, m_tower.config());
        EncodedImage out;
        out.rows = m_projector.apply(m_tower.encode(processed, pool), pool);
        out.ids.assign(size_t(out.rows.shape(0)), m_image);
        return out;
    }

    // LLaVA 1.5's conversation format: "USER: <image>\n... ASSISTANT:", a system text first.
    std::vector<int32_t> promptWithoutTemplate(const std::vector<ChatTurn>& turns, bool image) const override
    {
        std::vector<int32_t> ids;
        if (auto bos = m_tokenizer.bosTokenId())
            ids.push_back(*bos);
        size_t imageTurn = turns.size();
        if (image)
            for (size_t i = turns.size(); i-- > 0;)
                if (turns[i].role == ChatRole::user) {
                    imageTurn = i;
                    break;
                }
        auto append = [&](const std::string& text) {
            const auto part = encodeText(m_tokenizer, text);
            ids.insert(ids.end(), part.begin(), part.end());
        };
        for (size_t i = 0; i < turns.size(); ++i) {
            const ChatTurn& t = turns[i];
            if (t.role == ChatRole::system) {
                append(t.content + "\n\n");
            } else if (t.role == ChatRole::user) {
                append("USER: ");
                if (i == imageTurn) {
                    ids.push_back(m_image);
                    append("\n");
                }
                append(t.content + " ");
            } else {
                append("ASSISTANT: " + t.content);
                if (auto eos = m_tokenizer.eosTokenId())
                    ids.push_back(*eos);
            }
        }
        append("ASSISTANT:");
        return ids;
    }

private:
    ClipVisionTower m_tower;
    llava::Projector m_projector;
    int64_t m_width;
    const Tokenizer& m_tokenizer;
    int32_t m_image;
};

} // namespace

VisionFamilyParts loadLlavaVision(const VisionFolder& folder)
{
    const json& config = folder.config;
    const auto vision = config.find("vision_config");
    if (vision == config.end() || !vision->is_object())
        throw ModelError("config.json lacks a \"vision_config\" object");
    const std::string towerType = vision->value("model_type", std::string("clip_vision_model"));
    if (towerType != "clip_vision_model")
        throw ModelError("config.json \"vision_config\" model_type \"" + towerType + "\" is not supported");

    ClipVisionConfig visionConfig = ClipVisionConfig::fromJson(config, folder.preprocessor);
    llava::checkProjectorActivation(config);
    ModelConfig text = textConfigOf(folder, "llama");
    const int32_t image = imageTokenOf(folder, kImage);
    // The processor writes as many image tokens as config.json says the tower gives.
    if (auto it = config.find("image_seq_length"); it != config.end() && it->is_number_integer() &&
                                                   it->get<int64_t>() != visionConfig.tokens())
        throw ModelError("config.json \"image_seq_length\" is " + std::to_string(it->get<int64_t>()) +
                         ", but the vision tower gives " + std::to_string(visionConfig.tokens()) + " image tokens");

    const int64_t towerWidth = visionConfig.hiddenSize, width = text.hiddenSize;
    ClipVisionTower tower(std::move(visionConfig), folder.weights);
    llava::Projector projector(*folder.weights, towerWidth, width);
    return {std::move(text), std::make_unique<LlavaVisionEncoder>(std::move(tower), std::move(projector), width,
                                                                  folder.tokenizer, image)};
}

} // namespace lm::vision
