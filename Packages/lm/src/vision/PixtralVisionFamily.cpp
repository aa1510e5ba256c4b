/*
 * Runs models with Pixtral's tower, which takes images of differing shapes rather than one fixed
 * square. The encoder projects the tower's patch features and writes an id sequence with break and
 * end marks among the image ids, so there are more ids than patches. Loading looks up the three
 * marker ids in the tokenizer and throws if one is lacking. The LLaVA loader also comes here, for
 * untiled models whose vision_config names this tower.
 */
#include "VisionFamily.h"

#include "LlavaTowerParts.h"
#include "lm/model/ModelError.h"
#include "lm/vision/PixtralVisionTower.h"

namespace lm::vision {

using nlohmann::json;

namespace {

constexpr const char* kImage = "[IMG]";
constexpr const char* kBreak = "[IMG_BREAK]";
constexpr const char* kEnd = "[IMG_END]";

class PixtralVisionEncoder final : public VisionEncoder {
public:
    PixtralVisionEncoder(PixtralVisionTower tower, llava::Projector projector, int64_t width,
                         const Tokenizer& tokenizer, int32_t image, int32_t rowBreak, int32_t end)
        : m_tower(std::move(tower)), m_projector(std::move(projector)), m_width(width),
          m_tokenizer(tokenizer), m_image(image), m_break(rowBreak), m_end(end)
    {
    }

    int32_t placeholderId() const override { return m_image; }
    int32_t imageTokenId() const override { return m_image; }
    int64_t rowWidth() const override { return m_width; }

    // The image keeps its aspect ratio: one [IMG] a patch, each row of them closed by
    // [IMG_BREAK], the last by [IMG_END].
    EncodedImage encode(const RgbImage& image, tensor::ThreadPool* pool) const override
    {
        const RgbImage processed = preprocessPixtralImage(image, m_tower.config());
        // The divisions rely on preprocessing to leave sides of whole patches. An image 64 wide
        // and 48 high with P = 16 gives 3 rows of 4 columns: 12 image ids plus 3 marks, the 15
        // reserved below.
        const int64_t P = m_tower.config().patchSize, rows = processed.height / P,
                      columns = processed.width / P;
        EncodedImage out;
        out.rows = m_projector.apply(m_tower.encode(processed, pool), pool);
        out.ids.reserve(size_t(rows * (columns + 1)));
        for (int64_t r = 0; r < rows; ++r) {
            out.ids.insert(out.ids.end(), size_t(columns), m_image);
            // With 3 rows this writes break, break, end; a single row gets the end mark alone.
            out.ids.push_back(r + 1 < rows ? m_break : m_end);
        }
        return out;
    }

    // Mistral's instruction format: "[INST]...[/INST]" turns, replies closed by the end
    // token, a system text at the head of the last user turn, the image before its text.
    std::vector<int32_t> promptWithoutTemplate(const std::vector<ChatTurn>& turns, bool image) const override
    {
        std::vector<int32_t> ids;
        if (auto bos = m_tokenizer.bosTokenId())
            ids.push_back(*bos);
        std::string system;
        // The size matches no index, so without a user turn neither the system text nor the image
        // id is written. With several system turns the last one's text wins.
        size_t lastUser = turns.size();
        for (size_t i = 0; i < turns.size(); ++i) {
            if (turns[i].role == ChatRole::system)
                system = turns[i].content;
            else if (turns[i].role == ChatRole::user)
                lastUser = i;
        }
        // Message text is encoded without special tokens, so a typed "[INST]" stays text; only the
        // markers written here use the other options.
        EncodeOptions plain;
        plain.matchSpecialTokens = false;
        EncodeOptions special;
        special.matchSpecialTokens = true;
        auto append = [&](const std::string& text, const EncodeOptions& options) {
            const auto part = m_tokenizer.encode(text, options);
            ids.insert(ids.end(), part.begin(), part.end());
        };
        for (size_t i = 0; i < turns.size(); ++i) {
            const ChatTurn& t = turns[i];
            if (t.role == ChatRole::user) {
                append("[INST]", special);
                if (i == lastUser && !system.empty())
                    append(system + "\n\n", plain);
                // The id is pushed directly, which gives the last user turn the order [INST],
                // system text, image, content, [/INST].
                if (i == lastUser && image)
                    ids.push_back(m_image);
                append(t.content, plain);
                append("[/INST]", special);
            } else if (t.role == ChatRole::assistant) {
                append(t.content, plain);
                if (auto eos = m_tokenizer.eosTokenId())
                    ids.push_back(*eos);
            }
        }
        return ids;
    }

private:
    PixtralVisionTower m_tower;
    llava::Projector m_projector;
    int64_t m_width;
    // Not owned: the tokenizer given at load must stay alive while the encoder is used.
    const Tokenizer& m_tokenizer;
    int32_t m_image, m_break, m_end;
};

} // namespace

VisionFamilyParts loadPixtralVision(const VisionFolder& folder)
{
    const json& config = folder.config;
    PixtralVisionConfig visionConfig = PixtralVisionConfig::fromJson(config, folder.preprocessor);
    // An absent or null strategy counts as "full", so only a config that states another one is
    // refused.
    const std::string strategy =
        llava::textMember(config, "vision_feature_select_strategy", "full", "config.json");
    if (strategy != "full")
        throw ModelError("config.json \"vision_feature_select_strategy\" \"" + strategy +
                         "\" is not supported: Pixtral's tower has no class token to drop");
    llava::checkProjectorActivation(config);
    ModelConfig text = llava::languageModelConfig(folder, "mistral");
    const int32_t image = llava::imageToken(folder, kImage);
    const auto rowBreak = folder.tokenizer.tokenToId(kBreak);
    const auto end = folder.tokenizer.tokenToId(kEnd);
    if (!rowBreak || !end)
        throw ModelError(std::string("tokenizer.json lacks the image tokens ") + kBreak + " and " + kEnd);

    // Read here because the tower's constructor takes visionConfig over, and text is moved into
    // the result.
    const int64_t towerWidth = visionConfig.hiddenSize, width = text.hiddenSize;
    PixtralVisionTower tower(std::move(visionConfig), folder.weights);
    llava::Projector projector(*folder.weights, towerWidth, width);
    return {std::move(text),
            std::make_unique<PixtralVisionEncoder>(std::move(tower), std::move(projector), width,
                                                   folder.tokenizer, image, *rowBreak, *end)};
}

} // namespace lm::vision
