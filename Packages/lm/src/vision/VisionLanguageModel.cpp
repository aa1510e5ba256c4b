/*
 * Loads a vision-language model from its folder and turns a chat with an optional image into the
 * decoder's input. loadFromFolder() has the family's loader build the encoder and text config,
 * checks that the two fit, and hands them to the constructor. prepare() gets token ids from the
 * chat template or the encoder's own format, and prepareIds() encodes the image, swaps its ids in
 * for the placeholder and records where its rows go, their positions and the two-way spans. The
 * number of rows the encoder returns is the count the prompt is held to.
 */
#include "lm/vision/VisionLanguageModel.h"

#include "VisionFamily.h"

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

// An empty file gives an empty string, which differs from nullopt for a file that cannot be
// opened.
std::optional<std::string> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace

bool isSupportedVisionModelType(const std::string& modelType)
{
    return visionFamilyLoader(modelType) != nullptr;
}

bool isVisionModelFolder(const fs::path& dir)
{
    const auto text = readFile(dir / "config.json");
    if (!text)
        return false;
    // With exceptions off, malformed JSON gives a discarded value that is not an object, so a
    // broken config makes this probe answer false instead of throwing.
    const json top = json::parse(*text, nullptr, false);
    // A family's text-only checkpoints (Gemma 3's) share its model_type but have no tower.
    return top.is_object() && top.contains("model_type") && top["model_type"].is_string() &&
           top.contains("vision_config") && isSupportedVisionModelType(top["model_type"].get<std::string>());
}

// m_prompts is built from *m_tokenizer and m_encoder. Members are initialised in the order of
// their declaration, so both must be declared ahead of it.
VisionLanguageModel::VisionLanguageModel(std::shared_ptr<const WeightStore> weights, DecoderModel model,
                                         std::unique_ptr<Tokenizer> tokenizer,
                                         std::unique_ptr<VisionEncoder> encoder)
    : m_weights(std::move(weights)), m_model(std::move(model)), m_tokenizer(std::move(tokenizer)),
      m_encoder(std::move(encoder)), m_prompts(*m_tokenizer, m_encoder->contentForm())
{
    // The config, the tokenizer and the encoder may name the same id, so duplicates are dropped
    // and the first occurrence sets the order.
    auto add = [&](int32_t id) {
        if (std::find(m_stopIds.begin(), m_stopIds.end(), id) == m_stopIds.end())
            m_stopIds.push_back(id);
    };
    for (int32_t id : m_model.config().eosTokenIds)
        add(id);
    if (auto eos = m_tokenizer->eosTokenId())
        add(*eos);
    for (int32_t id : m_encoder->extraStopIds())
        add(id);
}

// Defined here, where VisionFamily.h makes VisionEncoder complete for the unique_ptr that deletes
// it.
VisionLanguageModel::~VisionLanguageModel() = default;

int32_t VisionLanguageModel::imageTokenId() const
{
    return m_encoder->imageTokenId();
}

// The small files are checked before the tokenizer and weights are read, so a folder that cannot
// work fails early with an error naming the cause.
std::unique_ptr<VisionLanguageModel> VisionLanguageModel::loadFromFolder(const fs::path& dir)
{
    // Taking the error code makes an unreadable path count as missing instead of raising a
    // filesystem_error.
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        throw ModelError("model folder " + dir.string() + " does not exist");
    const auto configText = readFile(dir / "config.json");
    if (!configText)
        throw ModelError("config.json is missing from " + dir.string());
    const json top = json::parse(*configText, nullptr, false);
    if (!top.is_object())
        throw ModelError("config.json is not a JSON object");
    // A missing model_type becomes an empty string, which is in no table row and so ends in the
    // error below.
    const std::string type = top.value("model_type", std::string());
    if (!isSupportedVisionModelType(type))
        throw ModelError("model_type \"" + type + "\" is not a vision-language model this runtime runs");
    const auto preprocessor = readFile(dir / "preprocessor_config.json");
    if (!preprocessor)
        throw ModelError("preprocessor_config.json is missing from " + dir.string());
    if (!fs::exists(dir / "tokenizer.json", ec))
        throw ModelError("tokenizer.json is missing from " + dir.string());
    auto tokenizer = std::make_unique<Tokenizer>(Tokenizer::fromFolder(dir));
    auto weights = std::make_shared<const WeightStore>(WeightStore::fromFolder(dir));
    // VisionFolder refers to top and *tokenizer. The tokenizer stays at the same address when its
    // unique_ptr moves into the model, so an encoder may keep that reference; top ends with this
    // function, so it may not be kept.
    VisionFamilyParts parts = visionFamilyLoader(type)(VisionFolder{
        dir, top, *preprocessor, readFile(dir / "generation_config.json").value_or(""), *tokenizer, weights});
    // Repeated here for every family, and before parts.text is moved into the decoder below.
    checkRowWidth(parts.encoder->rowWidth(), parts.text);
    for (int32_t id : {parts.encoder->placeholderId(), parts.encoder->imageTokenId()})
        if (id < 0 || id >= parts.text.vocabSize)
            throw ModelError("the image token id " + std::to_string(id) + " is outside the vocabulary");
    DecoderModel model(std::move(parts.text), weights);
    return std::unique_ptr<VisionLanguageModel>(
        new VisionLanguageModel(weights, std::move(model), std::move(tokenizer), std::move(parts.encoder)));
}

VisionLanguageModel::Prompt VisionLanguageModel::prepare(const std::vector<ChatTurn>& turns,
                                                         const RgbImage* image,
                                                         tensor::ThreadPool* pool) const
{
    // Without a user turn imageTurnIndex() finds no place for the image, so this fails before the
    // image is encoded.
    if (image &&
        std::none_of(turns.begin(), turns.end(), [](const ChatTurn& t) { return t.role == ChatRole::user; }))
        throw ModelError("an image needs a user turn to go with");
    // The model's template writes the one image placeholder; its special tokens are
    // matched only in the template's own text, so a user cannot type one.
    if (m_prompts.usesModelTemplate())
        return prepareIds(m_prompts.ids(turns, image != nullptr), image, pool);

    return prepareIds(m_encoder->promptWithoutTemplate(turns, image != nullptr), image, pool);
}

// Accepts ids with one placeholder, or ids already widened to the image's full run of tokens.
// Without an image the prompt must hold neither token.
VisionLanguageModel::Prompt VisionLanguageModel::prepareIds(std::vector<int32_t> ids, const RgbImage* image,
                                                            tensor::ThreadPool* pool) const
{
    Prompt out;
    const int32_t placeholder = m_encoder->placeholderId();
    const int32_t imageToken = m_encoder->imageTokenId();
    auto count = [&](int32_t id) { return std::count(ids.begin(), ids.end(), id); };
    if (!image) {
        // Where both ids are the same token, counting both would report it twice.
        if (const int64_t given = count(imageToken) + (placeholder != imageToken ? count(placeholder) : 0))
            throw ModelError("the prompt holds " + std::to_string(given) +
                             " image tokens but no image came with it");
        out.ids = std::move(ids);
        return out;
    }
    const auto start = std::chrono::steady_clock::now();
    EncodedImage encoded = m_encoder->encode(*image, pool);
    out.encodeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t tokens = encoded.rows.shape(0);
    const int64_t placeholders = count(placeholder);
    const auto first = std::find(ids.begin(), ids.end(), placeholder);
    // More than one is required, so a single placeholder for a one-token image goes to the next
    // branch and gets whatever ids the encoder puts around the token. The range cannot pass the
    // end: exactly `tokens` matches exist, and none lies before first.
    if (placeholder == imageToken && placeholders == tokens && placeholders > 1) {
        // Already widened: one run of exactly the image's tokens.
        if (!std::all_of(first, first + tokens, [&](int32_t id) { return id == imageToken; }))
            throw ModelError("the prompt holds " + std::to_string(placeholders) +
                             " image tokens, but the image takes " + std::to_string(tokens) + " in one run");
    } else if (placeholders == 1 && (placeholder == imageToken || count(imageToken) == 0)) {
        // Kept as an index because erase and insert invalidate first. With ids 5, P, 9 and encoded
        // ids S, T, T, E the prompt becomes 5, S, T, T, E, 9, and the rows go to places 2 and 3.
        const size_t at = size_t(first - ids.begin());
        ids.erase(ids.begin() + std::ptrdiff_t(at));
        ids.insert(ids.begin() + std::ptrdiff_t(at), encoded.ids.begin(), encoded.ids.end());
    } else {
        throw ModelError("the prompt holds " + std::to_string(placeholders) +
                         " image tokens, but the image takes " + std::to_string(tokens) + " in one run");
    }

    MultimodalPrompt m;
    m.embeddings = std::move(encoded.rows);
    for (const tensor::Array& added : encoded.addedAfterLayer)
        if (added.ndim() != 2 || added.shape(0) != tokens || added.shape(1) != m.embeddings.shape(1))
            throw ModelError("the image's rows for the language model's layers do not match its tokens");
    m.addedAfterLayer = std::move(encoded.addedAfterLayer);
    const size_t L = ids.size();
    for (size_t i = 0; i < L; ++i)
        if (ids[i] == imageToken)
            m.at.push_back(int64_t(i));
    // Guards against an encoder whose ids hold a different number of image tokens than it has
    // rows, as row n belongs to place m.at[n].
    if (int64_t(m.at.size()) != tokens)
        throw ModelError("the prompt holds " + std::to_string(m.at.size()) +
                         " image tokens, but the image takes " + std::to_string(tokens));
    // positions holds three runs of L values: temporal, row, column. For two text tokens, a 2 x 3
    // image and one more text token, the image starts at 2, its token k = 4 gets (2, 3, 3), and
    // the last text token gets 5.
    if (m_encoder->multimodalPositions()) {
        // Text tokens count on in all three positions; an image's tokens share the
        // temporal position and take their row and column from where the image starts.
        m.positions.assign(3 * L, 0);
        const int64_t gridH = encoded.gridH, gridW = encoded.gridW;
        // This also keeps gridW from being 0 in the division below, since that loop is entered
        // only when the prompt has image tokens.
        if (gridH * gridW != tokens)
            throw ModelError("the image's grid of " + std::to_string(gridH) + " x " + std::to_string(gridW) +
                             " does not hold its " + std::to_string(tokens) + " tokens");
        int64_t next = 0;
        for (size_t i = 0; i < L;) {
            if (ids[i] != imageToken) {
                for (size_t part = 0; part < 3; ++part)
                    m.positions[part * L + i] = int32_t(next);
                ++next, ++i;
                continue;
            }
            // Steps over `tokens` ids without looking at them, so an encoder with multimodal
            // positions must give its image tokens in one unbroken run.
            for (int64_t k = 0; k < tokens; ++k, ++i) {
                m.positions[i] = int32_t(next);
                m.positions[L + i] = int32_t(next + k / gridW);
                m.positions[2 * L + i] = int32_t(next + k % gridW);
            }
            // Text resumes after the longer side of the grid, past the largest row or column used:
            // 2 + 3 = 5 in the example.
            next += std::max(gridH, gridW);
        }
        // Turns a place in the sequence into its position for tokens that follow the prompt. In
        // the example next ends at 6 with L = 9, so the shift is -3 and place 9 takes position 6.
        m.positionShift = next - int64_t(L);
    }
    // Needs the ids with the image in place, so it comes after the replacement and before ids is
    // moved out.
    m.bidirectional = m_encoder->bidirectionalSpans(ids);
    out.ids = std::move(ids);
    out.multimodal = std::move(m);
    return out;
}

} // namespace lm::vision
