#include "lm/vision/VisionLanguageModel.h"

#include "lm/generate/PromptBuilder.h"
#include "lm/model/ModelError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace lm::vision {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

constexpr const char* kImagePad = "<|image_pad|>";
constexpr const char* kVisionStart = "<|vision_start|>";
constexpr const char* kVisionEnd = "<|vision_end|>";

// The language model's config: the top level with "text_config" laid over it, read as a
// qwen2 decoder whose rotary positions come in three parts.
ModelConfig textConfigOf(const json& top, const std::string& generation)
{
    json text = top;
    text.erase("vision_config");
    if (auto it = top.find("text_config"); it != top.end() && it->is_object())
        for (auto& [key, value] : it->items())
            text[key] = value;
    text.erase("text_config");
    text["model_type"] = "qwen2";
    std::vector<int64_t> section;
    if (auto r = text.find("rope_scaling"); r != text.end() && r->is_object()) {
        if (auto s = r->find("mrope_section"); s != r->end()) {
            if (!s->is_array() || s->size() != 3)
                throw ModelError("config.json \"mrope_section\" is not three counts");
            for (const json& n : *s) {
                if (!n.is_number_integer() || n.get<int64_t>() < 0)
                    throw ModelError("config.json \"mrope_section\" is not three counts");
                section.push_back(n.get<int64_t>());
            }
        }
        text.erase("rope_scaling"); // "mrope" or "default": nothing else to scale
    }
    if (section.empty())
        throw ModelError("config.json lacks \"rope_scaling\".\"mrope_section\"");
    ModelConfig c = ModelConfig::fromJson(text.dump(), generation);
    const int64_t pairs = section[0] + section[1] + section[2];
    if (pairs != c.headDim / 2)
        throw ModelError("config.json \"mrope_section\" covers " + std::to_string(pairs) +
                         " rotary pairs, but a head has " + std::to_string(c.headDim / 2));
    c.mropeSection = section;
    c.modelType = top.value("model_type", std::string());
    WeightNames& n = c.names;
    n.embed = "language_model.model.embed_tokens";
    n.finalNorm = "language_model.model.norm";
    n.head = "language_model.lm_head";
    n.layers = "language_model.model.layers.";
    return c;
}

std::optional<int32_t> tokenMember(const json& top, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        auto it = top.find(key);
        if (it != top.end() && it->is_number_integer())
            return it->get<int32_t>();
    }
    return std::nullopt;
}

} // namespace

bool isSupportedVisionModelType(const std::string& modelType)
{
    return modelType == "qwen2_5_vl" || modelType == "qwen2_vl";
}

bool isVisionModelFolder(const fs::path& dir)
{
    const auto text = readFile(dir / "config.json");
    if (!text)
        return false;
    const json top = json::parse(*text, nullptr, false);
    return top.is_object() && top.contains("model_type") && top["model_type"].is_string() &&
           isSupportedVisionModelType(top["model_type"].get<std::string>());
}

VisionLanguageModel::VisionLanguageModel(std::shared_ptr<const WeightStore> weights, DecoderModel model,
                                         QwenVisionTower tower, Tokenizer tokenizer, int32_t imageToken)
    : m_weights(std::move(weights)), m_model(std::move(model)), m_tower(std::move(tower)),
      m_tokenizer(std::move(tokenizer)), m_prompts(m_tokenizer), m_imageToken(imageToken)
{
    auto add = [&](int32_t id) {
        if (std::find(m_stopIds.begin(), m_stopIds.end(), id) == m_stopIds.end())
            m_stopIds.push_back(id);
    };
    for (int32_t id : m_model.config().eosTokenIds)
        add(id);
    if (auto eos = m_tokenizer.eosTokenId())
        add(*eos);
    if (auto end = m_tokenizer.tokenToId(kChatEndMarker))
        add(*end);
}

std::unique_ptr<VisionLanguageModel> VisionLanguageModel::loadFromFolder(const fs::path& dir)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        throw ModelError("model folder " + dir.string() + " does not exist");
    const auto configText = readFile(dir / "config.json");
    if (!configText)
        throw ModelError("config.json is missing from " + dir.string());
    const json top = json::parse(*configText, nullptr, false);
    if (!top.is_object())
        throw ModelError("config.json is not a JSON object");
    const std::string type = top.value("model_type", std::string());
    if (!isSupportedVisionModelType(type))
        throw ModelError("model_type \"" + type + "\" is not a vision-language model this runtime runs");
    const auto vision = top.find("vision_config");
    if (vision == top.end() || !vision->is_object())
        throw ModelError("config.json lacks a \"vision_config\" object");
    const auto preprocessor = readFile(dir / "preprocessor_config.json");
    if (!preprocessor)
        throw ModelError("preprocessor_config.json is missing from " + dir.string());
    QwenVisionConfig visionConfig = QwenVisionConfig::fromJson(type, vision->dump(), *preprocessor);

    ModelConfig config = textConfigOf(top, readFile(dir / "generation_config.json").value_or(""));
    if (visionConfig.outHiddenSize != config.hiddenSize)
        throw ModelError(
            "config.json: the vision tower gives rows of " + std::to_string(visionConfig.outHiddenSize) +
            " values, but the language model's hidden size is " + std::to_string(config.hiddenSize));
    if (!fs::exists(dir / "tokenizer.json", ec))
        throw ModelError("tokenizer.json is missing from " + dir.string());
    Tokenizer tokenizer = Tokenizer::fromFolder(dir);
    // The image token the template writes and the one the model was trained on must agree.
    const auto padId = tokenizer.tokenToId(kImagePad);
    if (!padId || !tokenizer.tokenToId(kVisionStart) || !tokenizer.tokenToId(kVisionEnd))
        throw ModelError("tokenizer.json lacks the image tokens " + std::string(kVisionStart) + kImagePad +
                         kVisionEnd);
    const auto configured = tokenMember(top, {"image_token_id", "image_token_index"});
    if (configured && *configured != *padId)
        throw ModelError("config.json gives image token id " + std::to_string(*configured) +
                         ", but the tokenizer's " + kImagePad + " is " + std::to_string(*padId));
    if (*padId >= config.vocabSize)
        throw ModelError("the image token id " + std::to_string(*padId) + " is outside the vocabulary");

    auto weights = std::make_shared<const WeightStore>(WeightStore::fromFolder(dir));
    DecoderModel model(std::move(config), weights);
    QwenVisionTower tower(std::move(visionConfig), weights);
    return std::unique_ptr<VisionLanguageModel>(
        new VisionLanguageModel(weights, std::move(model), std::move(tower), std::move(tokenizer), *padId));
}

VisionLanguageModel::Prompt VisionLanguageModel::prepare(const std::vector<ChatTurn>& turns,
                                                         const RgbImage* image,
                                                         tensor::ThreadPool* pool) const
{
    if (image &&
        std::none_of(turns.begin(), turns.end(), [](const ChatTurn& t) { return t.role == ChatRole::user; }))
        throw ModelError("an image needs a user turn to go with");
    // The model's template writes the one image placeholder; its special tokens are
    // matched only in the template's own text, so a user cannot type one.
    if (m_prompts.usesModelTemplate())
        return prepareIds(m_prompts.ids(turns, image != nullptr), image, pool);

    // Without a template, Qwen2-VL's own format: ChatML, a default system turn, and the
    // image at the head of the last user turn.
    EncodeOptions special;
    special.matchSpecialTokens = true;
    EncodeOptions plain;
    plain.matchSpecialTokens = false;
    auto encode = [&](const std::string& text, bool markers) {
        return m_tokenizer.encode(text, markers ? special : plain);
    };
    std::vector<int32_t> ids;
    auto append = [&](const std::vector<int32_t>& part) { ids.insert(ids.end(), part.begin(), part.end()); };
    std::vector<ChatTurn> all = turns;
    if (all.empty() || all.front().role != ChatRole::system)
        all.insert(all.begin(), ChatTurn{ChatRole::system, "You are a helpful assistant."});
    size_t imageTurn = all.size();
    if (image)
        for (size_t i = all.size(); i-- > 0;)
            if (all[i].role == ChatRole::user) {
                imageTurn = i;
                break;
            }
    static const char* roles[] = {"system", "user", "assistant"};
    for (size_t i = 0; i < all.size(); ++i) {
        append(encode("<|im_start|>" + std::string(roles[int(all[i].role)]) + "\n", true));
        if (i == imageTurn) {
            ids.push_back(*m_tokenizer.tokenToId(kVisionStart));
            ids.push_back(m_imageToken);
            ids.push_back(*m_tokenizer.tokenToId(kVisionEnd));
        }
        if (!all[i].content.empty())
            append(encode(all[i].content, false));
        append(encode(std::string(kChatEndMarker) + "\n", true));
    }
    append(encode("<|im_start|>assistant\n", true));
    return prepareIds(std::move(ids), image, pool);
}

VisionLanguageModel::Prompt VisionLanguageModel::prepareIds(std::vector<int32_t> ids, const RgbImage* image,
                                                            tensor::ThreadPool* pool) const
{
    Prompt out;
    const int64_t given = std::count(ids.begin(), ids.end(), m_imageToken);
    if (!image) {
        if (given > 0)
            throw ModelError("the prompt holds " + std::to_string(given) +
                             " image tokens but no image came with it");
        out.ids = std::move(ids);
        return out;
    }
    const auto start = std::chrono::steady_clock::now();
    const QwenVisionConfig& vc = m_tower.config();
    const QwenImagePatches patches = preprocessQwenImage(*image, vc);
    const int64_t tokens = patches.tokens(vc.mergeSize);
    const auto first = std::find(ids.begin(), ids.end(), m_imageToken);
    const bool run = first != ids.end() &&
                     std::all_of(first, first + given, [&](int32_t id) { return id == m_imageToken; });
    if (!run || (given != 1 && given != tokens))
        throw ModelError("the prompt holds " + std::to_string(given) + " image tokens, but the image takes " +
                         std::to_string(tokens) + " in one run");
    if (given == 1)
        ids.insert(first, size_t(tokens - 1), m_imageToken);

    MultimodalPrompt m;
    m.embeddings = m_tower.encode(patches, pool);
    out.encodeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Text tokens count on in all three positions; an image's tokens share the temporal
    // position and take their row and column from where the image token starts.
    const size_t L = ids.size();
    m.positions.assign(3 * L, 0);
    const int64_t llmW = patches.gridW / vc.mergeSize, llmH = patches.gridH / vc.mergeSize;
    int64_t next = 0;
    for (size_t i = 0; i < L;) {
        if (ids[i] != m_imageToken) {
            for (size_t part = 0; part < 3; ++part)
                m.positions[part * L + i] = int32_t(next);
            ++next, ++i;
            continue;
        }
        for (int64_t k = 0; k < tokens; ++k, ++i) {
            m.at.push_back(int64_t(i));
            m.positions[i] = int32_t(next);
            m.positions[L + i] = int32_t(next + k / llmW);
            m.positions[2 * L + i] = int32_t(next + k % llmW);
        }
        next += std::max(llmH, llmW);
    }
    m.positionShift = next - int64_t(L);
    out.ids = std::move(ids);
    out.multimodal = std::move(m);
    return out;
}

} // namespace lm::vision
