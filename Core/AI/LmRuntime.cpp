#include "LmRuntime.h"

#include <lm/LanguageModel.h>
#include <lm/generate/GenerationLoop.h>
#include <lm/model/ModelError.h>
#include <lm/tokenizer/IncrementalDecoder.h>
#include <lm/tokenizer/TokenizerError.h>

#include <tensor/ThreadPool.h>
#include <tensor/memory.h>

#include <mutex>
#include <random>

namespace {

// The lm library's exceptions, as failures the engine can name.
template <class F>
auto translatingErrors(F&& body)
{
    try {
        return body();
    } catch (const lm::ModelError& e) {
        throw RuntimeFailure("ModelError", e.what());
    } catch (const lm::TokenizerError& e) {
        throw RuntimeFailure("TokenizerError", e.what());
    }
}

class LmTextStream : public TokenTextStream {
public:
    explicit LmTextStream(const lm::Tokenizer& tokenizer) : m_decoder(tokenizer, /*skipSpecialTokens=*/false)
    {
    }

    std::string push(TokenId id) override
    {
        return translatingErrors([&] { return m_decoder.push(id); });
    }

private:
    lm::IncrementalDecoder m_decoder;
};

class LmTokenizer : public LanguageModelTokenizer {
public:
    explicit LmTokenizer(const lm::Tokenizer& tokenizer) : m_tokenizer(tokenizer) {}

    std::vector<TokenId> encode(const std::string& text, bool matchSpecialTokens) const override
    {
        lm::EncodeOptions options;
        options.addSpecialTokens = false; // the chat template writes every marker itself
        options.matchSpecialTokens = matchSpecialTokens;
        return translatingErrors([&] { return m_tokenizer.encode(text, options); });
    }

    std::string decode(const std::vector<TokenId>& tokens) const override
    {
        return translatingErrors([&] { return m_tokenizer.decode(tokens); });
    }

    std::unique_ptr<TokenTextStream> textStream() const override
    {
        return std::make_unique<LmTextStream>(m_tokenizer);
    }

private:
    const lm::Tokenizer& m_tokenizer;
};

class LmHandle : public LanguageModelHandle {
public:
    explicit LmHandle(std::unique_ptr<lm::LanguageModel> model)
        : m_model(std::move(model)), m_tokenizer(*m_model->tokenizer())
    {
    }

    const LanguageModelTokenizer& tokenizer() const override { return m_tokenizer; }

    void generate(const std::vector<TokenId>& prompt, const GenerationParameters& parameters,
                  const TokenStep& step, const RuntimeCancelToken& cancel) override
    {
        lm::GenerationOptions options;
        options.sampling.temperature = parameters.temperature;
        options.sampling.topP = parameters.topP;
        options.sampling.repetitionPenalty = parameters.repetitionPenalty;
        options.sampling.repetitionWindow = parameters.repetitionContextSize;
        options.sampling.seed = parameters.seed ? *parameters.seed : std::random_device{}();
        options.prefillStep = parameters.prefillStepSize;
        options.stopIds = m_model->stopIds();
        options.cancel = &cancel.flag(); // the caller's step decides the token limit
        options.pool = &m_pool;

        // One computation at a time in the process; the pool runs one loop at a time.
        std::lock_guard lock(tensor::evaluation_lock());
        translatingErrors([&] {
            try {
                lm::generate(m_model->model(), prompt, options, [&](const std::vector<int32_t>& generated) {
                    return step(generated) ? lm::StepAnswer::proceed : lm::StepAnswer::stop;
                });
            } catch (const std::invalid_argument& e) { // sampling values the sampler refuses
                throw RuntimeFailure("GenerationParameters", e.what());
            }
        });
    }

private:
    std::unique_ptr<lm::LanguageModel> m_model;
    LmTokenizer m_tokenizer;
    tensor::ThreadPool m_pool;
};

} // namespace

std::shared_ptr<LanguageModelHandle> LmRuntime::loadTextModel(const std::filesystem::path& folder,
                                                              const RuntimeCancelToken& cancel)
{
    auto model = translatingErrors([&] { return lm::LanguageModel::loadFromFolder(folder); });
    if (!model->tokenizer())
        throw RuntimeFailure("ModelError", "The model folder has no tokenizer.json.");
    if (cancel.isCancelled())
        return nullptr;
    return std::make_shared<LmHandle>(std::move(model));
}
