/*
 * Loads a text model from a folder and gathers the token ids that end its replies. The config and
 * the weights must be there, while the generation config and the tokenizer may be absent, so code
 * using the model has to allow for one without a tokenizer. The weight store is shared by the
 * decoder and the finished object.
 */
#include "lm/LanguageModel.h"

#include "lm/generate/PromptBuilder.h"
#include "lm/model/ModelError.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace lm {

namespace fs = std::filesystem;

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
} // namespace

LanguageModel::LanguageModel(std::shared_ptr<const WeightStore> weights, DecoderModel model,
                             std::optional<Tokenizer> tokenizer)
    : m_weights(std::move(weights)), m_model(std::move(model)), m_tokenizer(std::move(tokenizer))
{
    auto add = [&](int32_t id) {
        if (std::find(m_stopIds.begin(), m_stopIds.end(), id) == m_stopIds.end())
            m_stopIds.push_back(id);
    };
    // The config's ids go in first, then the tokenizer's end token and the chat end marker. An id
    // named by more than one of them is kept once.
    for (int32_t id : m_model.config().eosTokenIds)
        add(id);
    if (m_tokenizer) {
        if (auto eos = m_tokenizer->eosTokenId())
            add(*eos);
        if (auto end = m_tokenizer->tokenToId(kChatEndMarker))
            add(*end);
    }
}

std::unique_ptr<LanguageModel> LanguageModel::loadFromFolder(const fs::path& dir)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        throw ModelError("model folder " + dir.string() + " does not exist");
    auto configText = readFile(dir / "config.json");
    if (!configText)
        throw ModelError("config.json is missing from " + dir.string());
    const std::string generationText = readFile(dir / "generation_config.json").value_or("");
    ModelConfig config = ModelConfig::fromJson(*configText, generationText);
    auto weights = std::make_shared<const WeightStore>(WeightStore::fromFolder(dir));
    DecoderModel model(std::move(config), weights);
    std::optional<Tokenizer> tokenizer;
    // With an error_code a failed lookup counts as no file and does not throw, which leaves the
    // tokenizer empty.
    if (fs::exists(dir / "tokenizer.json", ec) || fs::exists(dir / kQwenTiktokenFile, ec))
        tokenizer = Tokenizer::fromFolder(dir);
    return std::unique_ptr<LanguageModel>(new LanguageModel(weights, std::move(model), std::move(tokenizer)));
}

} // namespace lm
