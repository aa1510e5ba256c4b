#include "VisionFamily.h"

#include "lm/generate/PromptBuilder.h"
#include "lm/model/ModelError.h"
#include "lm/vision/QwenVisionTower.h"

namespace lm::vision {

using nlohmann::json;

namespace {

constexpr const char* kImagePad = "<|image_pad|>";
constexpr const char* kVisionStart = "<|vision_start|>";
constexpr const char* kVisionEnd = "<|vision_end|>";

// The rope member of the text config: "rope_scaling" in the published files, or
// "rope_parameters" as newer writers name it.
const json* ropeMember(const json& text)
{
    for (const char* key : {"rope_scaling", "rope_parameters"})
        if (auto it = text.find(key); it != text.end() && it->is_object())
            return &*it;
    return nullptr;
}

// The language model: a qwen3 decoder (q/k norms) whose rotary pairs follow the temporal,
// height and width positions interleaved.
ModelConfig textConfigOf(const json& config, const std::string& generation)
{
    json text = languageModelJson(config);
    text["model_type"] = "qwen3";
    std::vector<int64_t> section;
    if (const json* r = ropeMember(text)) {
        if (auto s = r->find("mrope_section"); s != r->end()) {
            if (!s->is_array() || s->size() != 3)
                throw ModelError("config.json \"mrope_section\" is not three counts");
            for (const json& n : *s) {
                if (!n.is_number_integer() || n.get<int64_t>() < 0)
                    throw ModelError("config.json \"mrope_section\" is not three counts");
                section.push_back(n.get<int64_t>());
            }
        }
        if (auto theta = r->find("rope_theta"); theta != r->end() && !text.contains("rope_theta"))
            text["rope_theta"] = *theta;
    }
    if (section.empty())
        throw ModelError("config.json lacks \"rope_scaling\".\"mrope_section\"");
    // "default" or "mrope": the positions are the only change to plain rotary.
    text.erase("rope_scaling");
    text.erase("rope_parameters");
    ModelConfig c = ModelConfig::fromJson(text.dump(), generation);
    const int64_t pairs = section[0] + section[1] + section[2];
    if (pairs != c.headDim / 2)
        throw ModelError("config.json \"mrope_section\" covers " + std::to_string(pairs) +
                         " rotary pairs, but a head has " + std::to_string(c.headDim / 2));
    c.mropeSection = section;
    c.mropeInterleaved = true;
    c.modelType = config.value("model_type", std::string());
    WeightNames& n = c.names;
    n.embed = "language_model.model.embed_tokens";
    n.finalNorm = "language_model.model.norm";
    n.head = "language_model.lm_head";
    n.layers = "language_model.model.layers.";
    return c;
}

class Qwen3VisionEncoder final : public VisionEncoder {
public:
    Qwen3VisionEncoder(QwenVisionTower tower, const Tokenizer& tokenizer, int32_t pad, int32_t start,
                       int32_t end)
        : m_tower(std::move(tower)), m_tokenizer(tokenizer), m_pad(pad), m_start(start), m_end(end)
    {
    }

    int32_t placeholderId() const override { return m_pad; }
    int32_t imageTokenId() const override { return m_pad; }
    int64_t rowWidth() const override { return m_tower.config().outHiddenSize; }
    bool multimodalPositions() const override { return true; }

    EncodedImage encode(const RgbImage& image, tensor::ThreadPool* pool) const override
    {
        const QwenVisionConfig& vc = m_tower.config();
        const QwenImagePatches patches = preprocessQwenImage(image, vc);
        EncodedImage out;
        out.ids.assign(size_t(patches.tokens(vc.mergeSize)), m_pad);
        out.rows = m_tower.encode(patches, pool, &out.addedAfterLayer);
        out.gridH = patches.gridH / vc.mergeSize;
        out.gridW = patches.gridW / vc.mergeSize;
        return out;
    }

    // Qwen3-VL's own format: ChatML without a default system turn, the image at the head
    // of the last user turn.
    std::vector<int32_t> promptWithoutTemplate(const std::vector<ChatTurn>& turns, bool image) const override
    {
        EncodeOptions special;
        special.matchSpecialTokens = true;
        EncodeOptions plain;
        plain.matchSpecialTokens = false;
        std::vector<int32_t> ids;
        auto append = [&](const std::string& text, bool markers) {
            const auto part = m_tokenizer.encode(text, markers ? special : plain);
            ids.insert(ids.end(), part.begin(), part.end());
        };
        size_t imageTurn = turns.size();
        if (image)
            for (size_t i = turns.size(); i-- > 0;)
                if (turns[i].role == ChatRole::user) {
                    imageTurn = i;
                    break;
                }
        static const char* roles[] = {"system", "user", "assistant"};
        for (size_t i = 0; i < turns.size(); ++i) {
            append("<|im_start|>" + std::string(roles[int(turns[i].role)]) + "\n", true);
            if (i == imageTurn)
                ids.insert(ids.end(), {m_start, m_pad, m_end});
            if (!turns[i].content.empty())
                append(turns[i].content, false);
            append(std::string(kChatEndMarker) + "\n", true);
        }
        append("<|im_start|>assistant\n", true);
        return ids;
    }

    std::vector<int32_t> extraStopIds() const override
    {
        if (auto end = m_tokenizer.tokenToId(kChatEndMarker))
            return {*end};
        return {};
    }

private:
    QwenVisionTower m_tower;
    const Tokenizer& m_tokenizer;
    int32_t m_pad, m_start, m_end;
};

} // namespace

VisionFamilyParts loadQwen3Vision(const VisionFolder& folder)
{
    const json& config = folder.config;
    const auto vision = config.find("vision_config");
    if (vision == config.end() || !vision->is_object())
        throw ModelError("config.json lacks a \"vision_config\" object");
    QwenVisionConfig visionConfig =
        QwenVisionConfig::fromJson("qwen3_vl", vision->dump(), folder.preprocessor);
    ModelConfig text = textConfigOf(config, folder.generation);
    checkRowWidth(visionConfig.outHiddenSize, text);
    if (int64_t(visionConfig.deepstackBlocks.size()) > text.numLayers)
        throw ModelError("config.json \"deepstack_visual_indexes\" feeds " +
                         std::to_string(visionConfig.deepstackBlocks.size()) +
                         " language-model layers, but the language model has " +
                         std::to_string(text.numLayers));

    // The image token the template writes and the one the model was trained on must agree.
    const Tokenizer& tokenizer = folder.tokenizer;
    const auto pad = tokenizer.tokenToId(kImagePad);
    const auto start = tokenizer.tokenToId(kVisionStart);
    const auto end = tokenizer.tokenToId(kVisionEnd);
    if (!pad || !start || !end)
        throw ModelError("tokenizer.json lacks the image tokens " + std::string(kVisionStart) + kImagePad +
                         kVisionEnd);
    const auto configured = tokenMember(config, {"image_token_id", "image_token_index"});
    if (configured && *configured != *pad)
        throw ModelError("config.json gives image token id " + std::to_string(*configured) +
                         ", but the tokenizer's " + kImagePad + " is " + std::to_string(*pad));

    QwenVisionTower tower(std::move(visionConfig), folder.weights);
    return {std::move(text),
            std::make_unique<Qwen3VisionEncoder>(std::move(tower), tokenizer, *pad, *start, *end)};
}

} // namespace lm::vision
