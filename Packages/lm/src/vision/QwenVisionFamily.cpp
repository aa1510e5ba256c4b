/*
 * Builds the language-model settings and the image encoder for Qwen-VL folders, and holds helpers
 * that the Qwen3 loader shares. Loading parses both configs, checks that the tower's output width
 * fits the language model, looks up the image tokens and then constructs the tower. At run time
 * the encoder turns an image into feature rows plus matching placeholder ids, and writes ChatML
 * prompts in which a single placeholder marks the image. The encoder refers to the folder's
 * tokenizer without owning it, so the tokenizer must outlive it.
 */
#include "VisionFamily.h"

#include "lm/generate/PromptBuilder.h"
#include "lm/model/ModelError.h"
#include "lm/vision/QwenVisionTower.h"

namespace lm::vision {

using nlohmann::json;

namespace {

// The language model: a qwen2 decoder whose rotary positions come in three parts.
ModelConfig textConfigOf(const json& config, const std::string& generation)
{
    // Works on its own copy, so the model type can be replaced and the rope member erased without
    // touching the caller's config.
    json text = languageModelJson(config);
    text["model_type"] = "qwen2";
    const auto rope = text.find("rope_scaling");
    const bool scaled = rope != text.end() && rope->is_object();
    // The section is taken out before the erase, because the pointer passed here refers into text.
    std::vector<int64_t> section = mropeSection(scaled ? &*rope : nullptr);
    if (scaled)
        text.erase(rope); // "mrope" or "default": nothing else to scale
    ModelConfig c = ModelConfig::fromJson(text.dump(), generation);
    setMropeSection(c, std::move(section));
    // Puts the outer config's type back after parsing under the plain decoder's name.
    c.modelType = config.value("model_type", std::string());
    useLanguageModelWeightNames(c.names);
    return c;
}

// ChatML turns, `imageIds` at the head of the image's turn, and the assistant's opening.
// Contents are encoded without special tokens.
std::vector<int32_t> chatMlPrompt(const Tokenizer& tokenizer, const std::vector<ChatTurn>& turns, bool image,
                                  const std::vector<int32_t>& imageIds)
{
    // Markers and contents use separate options so that a message spelling out a marker such as
    // <|im_start|> is encoded as ordinary text and does not open a turn.
    EncodeOptions special;
    special.matchSpecialTokens = true;
    EncodeOptions plain;
    plain.matchSpecialTokens = false;
    std::vector<int32_t> ids;
    auto append = [&](const std::string& text, bool markers) {
        const auto part = tokenizer.encode(text, markers ? special : plain);
        ids.insert(ids.end(), part.begin(), part.end());
    };
    const size_t imageTurn = imageTurnIndex(turns, image);
    // Indexed by the numeric value of ChatRole, so the order here must follow that enum.
    static const char* roles[] = {"system", "user", "assistant"};
    for (size_t i = 0; i < turns.size(); ++i) {
        append("<|im_start|>" + std::string(roles[int(turns[i].role)]) + "\n", true);
        if (i == imageTurn)
            ids.insert(ids.end(), imageIds.begin(), imageIds.end());
        if (!turns[i].content.empty())
            append(turns[i].content, false);
        append(std::string(kChatEndMarker) + "\n", true);
    }
    // The last turn is left open, without an end marker, for the model to continue.
    append("<|im_start|>assistant\n", true);
    return ids;
}

// Joins the tower with the tokenizer and the image token ids. Whether a default system turn is
// added is the one setting in which the two Qwen loaders differ.
class QwenVisionEncoder final : public VisionEncoder {
public:
    QwenVisionEncoder(QwenVisionTower tower, const Tokenizer& tokenizer, const QwenImageTokens& tokens,
                      bool defaultSystemTurn)
        : m_tower(std::move(tower)), m_tokenizer(tokenizer), m_pad(tokens.pad), m_start(tokens.start),
          m_end(tokens.end), m_defaultSystemTurn(defaultSystemTurn)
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
        // One placeholder id per merged token, not per patch, so that ids and feature rows line
        // up. A grid of 36x54 patches with a merge of 2 is reported below as 18x27, or 486 tokens.
        out.ids.assign(size_t(patches.tokens(vc.mergeSize)), m_pad);
        // The tower also receives the address of addedAfterLayer, for output beyond the main rows.
        out.rows = m_tower.encode(patches, pool, &out.addedAfterLayer);
        out.gridH = patches.gridH / vc.mergeSize;
        out.gridW = patches.gridW / vc.mergeSize;
        return out;
    }

    std::vector<int32_t> promptWithoutTemplate(const std::vector<ChatTurn>& turns, bool image) const override
    {
        // A conversation that opens with its own system turn is left alone. An empty one gets the
        // default turn when the setting is on.
        if (!m_defaultSystemTurn || (!turns.empty() && turns.front().role == ChatRole::system))
            return chatMlPrompt(m_tokenizer, turns, image, {m_start, m_pad, m_end});
        // The turn goes into a copy, and chatMlPrompt then looks up the image's turn in that
        // longer list, so the shift by one needs no correction.
        std::vector<ChatTurn> all = turns;
        all.insert(all.begin(), ChatTurn{ChatRole::system, "You are a helpful assistant."});
        return chatMlPrompt(m_tokenizer, all, image, {m_start, m_pad, m_end});
    }

    std::vector<int32_t> extraStopIds() const override
    {
        // A tokenizer without the marker adds no stop id instead of failing.
        if (auto end = m_tokenizer.tokenToId(kChatEndMarker))
            return {*end};
        return {};
    }

private:
    QwenVisionTower m_tower;
    const Tokenizer& m_tokenizer;
    int32_t m_pad, m_start, m_end;
    bool m_defaultSystemTurn;
};

} // namespace

VisionFamilyParts loadQwenVision(const VisionFolder& folder)
{
    const json& config = folder.config;
    const std::string type = config.value("model_type", std::string());
    const json& vision = visionConfigJson(config);
    QwenVisionConfig visionConfig = QwenVisionConfig::fromJson(type, vision.dump(), folder.preprocessor);
    ModelConfig text = textConfigOf(config, folder.generation);
    // Must come before the move below, which hands visionConfig to the tower.
    checkRowWidth(visionConfig.outHiddenSize, text);

    const QwenImageTokens tokens = qwenImageTokens(folder);
    QwenVisionTower tower(std::move(visionConfig), folder.weights);
    return {std::move(text), makeQwenVisionEncoder(std::move(tower), folder.tokenizer, tokens, true)};
}

// Looks up the three image token ids, all of which must exist in the vocabulary. The config's own
// image token id is optional, but if given it has to equal the tokenizer's.
QwenImageTokens qwenImageTokens(const VisionFolder& folder)
{
    constexpr const char* kImagePad = "<|image_pad|>";
    constexpr const char* kVisionStart = "<|vision_start|>";
    constexpr const char* kVisionEnd = "<|vision_end|>";
    // The image token the template writes and the one the model was trained on must agree.
    const Tokenizer& tokenizer = folder.tokenizer;
    const auto pad = tokenizer.tokenToId(kImagePad);
    const auto start = tokenizer.tokenToId(kVisionStart);
    const auto end = tokenizer.tokenToId(kVisionEnd);
    if (!pad || !start || !end)
        throw ModelError("tokenizer.json lacks the image tokens " + std::string(kVisionStart) + kImagePad +
                         kVisionEnd);
    const auto configured = tokenMember(folder.config, {"image_token_id", "image_token_index"});
    if (configured && *configured != *pad)
        throw ModelError("config.json gives image token id " + std::to_string(*configured) +
                         ", but the tokenizer's " + kImagePad + " is " + std::to_string(*pad));
    return {*pad, *start, *end};
}

// Returns exactly three counts or throws. A null rope reaches the final throw, so a caller may
// dereference its pointer once this returns, as the Qwen3 loader does.
std::vector<int64_t> mropeSection(const json* rope)
{
    std::vector<int64_t> section;
    if (rope)
        if (auto s = rope->find("mrope_section"); s != rope->end()) {
            if (!s->is_array() || s->size() != 3)
                throw ModelError("config.json \"mrope_section\" is not three counts");
            for (const json& n : *s) {
                if (!n.is_number_integer() || n.get<int64_t>() < 0)
                    throw ModelError("config.json \"mrope_section\" is not three counts");
                section.push_back(n.get<int64_t>());
            }
        }
    if (section.empty())
        throw ModelError("config.json lacks \"rope_scaling\".\"mrope_section\"");
    return section;
}

// Needs the three entries that mropeSection guarantees, and a config whose headDim is already set.
// Counts of 16, 24 and 24 make 64 pairs, which fits a head of 128.
void setMropeSection(ModelConfig& c, std::vector<int64_t> section)
{
    const int64_t pairs = section[0] + section[1] + section[2];
    if (pairs != c.headDim / 2)
        throw ModelError("config.json \"mrope_section\" covers " + std::to_string(pairs) +
                         " rotary pairs, but a head has " + std::to_string(c.headDim / 2));
    c.mropeSection = std::move(section);
}

// Gives other loaders access to the encoder class, which is local to this source file.
std::unique_ptr<VisionEncoder> makeQwenVisionEncoder(QwenVisionTower tower, const Tokenizer& tokenizer,
                                                     const QwenImageTokens& tokens, bool defaultSystemTurn)
{
    return std::make_unique<QwenVisionEncoder>(std::move(tower), tokenizer, tokens, defaultSystemTurn);
}

} // namespace lm::vision
