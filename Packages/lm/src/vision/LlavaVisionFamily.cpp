#include "VisionFamily.h"

#include "LlavaTowerParts.h"
#include "lm/model/ModelError.h"
#include "lm/vision/ClipVisionTower.h"

namespace lm::vision {

using nlohmann::json;

namespace {

constexpr const char* kImage = "<image>";

std::vector<int32_t> encodeText(const Tokenizer& tokenizer, const std::string& text)
{
    EncodeOptions plain;
    plain.matchSpecialTokens = false;
    return tokenizer.encode(text, plain);
}

class LlavaVisionEncoder final : public VisionEncoder {
public:
    LlavaVisionEncoder(ClipVisionTower tower, llava::Projector projector, int64_t width,
                       const Tokenizer& tokenizer, int32_t image)
        : m_tower(std::move(tower)), m_projector(std::move(projector)), m_width(width),
          m_tokenizer(tokenizer), m_image(image)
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
    // Pixtral's Hub conversions are llava models with Pixtral's tower.
    if (towerType == "pixtral")
        return loadPixtralVision(folder);
    if (towerType != "clip_vision_model")
        throw ModelError("config.json \"vision_config\" model_type \"" + towerType + "\" is not supported");

    ClipVisionConfig visionConfig = ClipVisionConfig::fromJson(config, folder.preprocessor);
    llava::checkProjectorActivation(config);
    ModelConfig text = llava::languageModelConfig(folder, "llama");
    const int32_t image = llava::imageToken(folder, kImage);
    // The processor writes as many image tokens as config.json says the tower gives.
    if (auto it = config.find("image_seq_length");
        it != config.end() && it->is_number_integer() && it->get<int64_t>() != visionConfig.tokens())
        throw ModelError("config.json \"image_seq_length\" is " + std::to_string(it->get<int64_t>()) +
                         ", but the vision tower gives " + std::to_string(visionConfig.tokens()) +
                         " image tokens");

    const int64_t towerWidth = visionConfig.hiddenSize, width = text.hiddenSize;
    ClipVisionTower tower(std::move(visionConfig), folder.weights);
    llava::Projector projector(*folder.weights, towerWidth, width);
    return {std::move(text), std::make_unique<LlavaVisionEncoder>(std::move(tower), std::move(projector),
                                                                  width, folder.tokenizer, image)};
}

} // namespace lm::vision
