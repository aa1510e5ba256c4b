/*
 * Loads model folders through the lm library and wraps the result as a text or a vision-language
 * model that the engine drives through one interface. A reply goes from chat turns to token ids,
 * then into the library's generation loop, which calls the caller's step with the tokens so far.
 * Loops in both wrappers run under one evaluation lock, so two models never compute at the same
 * time. The library's own exceptions are renamed on the way out, and a cancelled load returns null
 * instead of throwing.
 */
#include "LmRuntime.h"

#include <lm/LanguageModel.h>
#include <lm/generate/GenerationLoop.h>
#include <lm/generate/PromptBuilder.h>
#include <lm/model/ModelError.h>
#include <lm/template/ChatTemplate.h>
#include <lm/tokenizer/TokenizerError.h>
#include <lm/vision/ImageError.h>
#include <lm/vision/VisionLanguageModel.h>

#include <tensor/ThreadPool.h>
#include <tensor/memory.h>

#include <mutex>

namespace {

// The lm library's exceptions, as failures the engine can name.
template <class F> auto translatingErrors(F&& body)
{
    // The result of the body passes through unchanged. An exception not listed below, such as a
    // RuntimeFailure thrown inside the body, leaves as it is and keeps its own type name.
    try {
        return body();
    } catch (const lm::ModelError& e) {
        throw RuntimeFailure("ModelError", e.what());
    } catch (const lm::TokenizerError& e) {
        throw RuntimeFailure("TokenizerError", e.what());
    } catch (const lm::TemplateError& e) {
        throw RuntimeFailure("TemplateError", e.what());
    } catch (const lm::vision::ImageError& e) {
        throw RuntimeFailure("ImageError", e.what());
    }
}

class LmModel : public LanguageModelRuntime::Model {
public:
    // The model must have a tokenizer, because the initializer dereferences it; loadTextModel
    // checks this first. The prompt builder is also constructed here, so its exceptions come out
    // of the constructor.
    explicit LmModel(std::unique_ptr<lm::LanguageModel> model)
        : m_model(std::move(model)), m_tokenizer(*m_model->tokenizer()), m_prompts(m_tokenizer)
    {
    }

    std::vector<TokenId> prompt(const std::vector<lm::ChatTurn>& turns) const override
    {
        // Only reads members and takes no evaluation lock, so a prompt can be built while a
        // generation holds that lock.
        return translatingErrors([&] { return m_prompts.ids(turns); });
    }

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

    void generate(const std::vector<TokenId>& prompt, const lm::SamplingParameters& parameters,
                  const LanguageModelRuntime::TokenStep& step, const RuntimeCancelToken& cancel) override
    {
        // The options hold the addresses of the caller's cancel flag and of this object's pool, so
        // both must stay alive until the loop returns.
        lm::GenerationOptions options;
        options.sampling = parameters;
        options.stopIds = m_model->stopIds();
        options.cancel = &cancel.flag(); // the caller's step decides the token limit
        options.pool = &m_pool;

        // One computation at a time in the process; the pool runs one loop at a time.
        std::lock_guard lock(tensor::evaluation_lock());
        // The inner catch handles the refused sampling values; the RuntimeFailure it throws then
        // crosses the outer translation untouched, since that lists only lm exceptions.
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
    // The order of these members matters: the tokenizer reference points into the model and the
    // prompt builder is made from that reference, so the model has to be constructed first and
    // destroyed after them.
    std::unique_ptr<lm::LanguageModel> m_model;
    const lm::Tokenizer& m_tokenizer;
    lm::PromptBuilder m_prompts;
    tensor::ThreadPool m_pool;
};

// A vision-language model: the conversation and its image become the model's input here,
// in its own chat format, with the image's rows and positions.
class LmVisionModel : public LanguageModelRuntime::Model {
public:
    explicit LmVisionModel(std::unique_ptr<lm::vision::VisionLanguageModel> model) : m_model(std::move(model))
    {
    }

    std::vector<TokenId> prompt(const std::vector<lm::ChatTurn>& turns) const override
    {
        // Prepares the turns with neither an image nor a pool and keeps only the ids. The image
        // path is generateChat, which hands the whole prepared input to the loop.
        return translatingErrors([&] { return m_model->prepare(turns, nullptr, nullptr).ids; });
    }
    std::vector<TokenId> encode(const std::string& text, bool matchSpecialTokens) const override
    {
        lm::EncodeOptions options;
        // Markers come from the model's chat format during prepare, so plain encoding must not add
        // its own.
        options.addSpecialTokens = false;
        options.matchSpecialTokens = matchSpecialTokens;
        return translatingErrors([&] { return m_model->tokenizer().encode(text, options); });
    }
    std::string decode(const std::vector<TokenId>& tokens) const override
    {
        return translatingErrors([&] { return m_model->tokenizer().decode(tokens); });
    }
    void generate(const std::vector<TokenId>& prompt, const lm::SamplingParameters& parameters,
                  const LanguageModelRuntime::TokenStep& step, const RuntimeCancelToken& cancel) override
    {
        // Bare ids carry no image data: the multimodal part stays empty, and runLocked then passes
        // a null pointer for it.
        run(lm::vision::VisionLanguageModel::Prompt{prompt, std::nullopt, 0}, parameters, step, cancel);
    }
    void generateChat(const std::vector<lm::ChatTurn>& turns, const lm::vision::RgbImage* image,
                      const lm::SamplingParameters& parameters, const LanguageModelRuntime::TokenStep& step,
                      const RuntimeCancelToken& cancel) override
    {
        // The lock is taken before prepare because preparing the image already computes on m_pool.
        // It is held into the loop, so this calls runLocked directly; going through run would ask
        // for the same lock a second time.
        std::lock_guard lock(tensor::evaluation_lock());
        auto prepared = translatingErrors([&] { return m_model->prepare(turns, image, &m_pool); });
        runLocked(prepared, parameters, step, cancel);
    }

private:
    void run(const lm::vision::VisionLanguageModel::Prompt& prompt, const lm::SamplingParameters& parameters,
             const LanguageModelRuntime::TokenStep& step, const RuntimeCancelToken& cancel)
    {
        std::lock_guard lock(tensor::evaluation_lock());
        runLocked(prompt, parameters, step, cancel);
    }
    // The caller must already hold the evaluation lock, as run and generateChat do.
    void runLocked(const lm::vision::VisionLanguageModel::Prompt& prompt,
                   const lm::SamplingParameters& parameters, const LanguageModelRuntime::TokenStep& step,
                   const RuntimeCancelToken& cancel)
    {
        lm::GenerationOptions options;
        options.sampling = parameters;
        options.stopIds = m_model->stopIds();
        options.cancel = &cancel.flag();
        options.pool = &m_pool;
        // Points into the caller's prompt, which therefore has to outlive the loop; null means a
        // text-only run.
        options.multimodal = prompt.multimodal ? &*prompt.multimodal : nullptr;
        translatingErrors([&] {
            try {
                lm::generate(m_model->model(), prompt.ids, options,
                             [&](const std::vector<int32_t>& generated) {
                                 return step(generated) ? lm::StepAnswer::proceed : lm::StepAnswer::stop;
                             });
            } catch (const std::invalid_argument& e) {
                throw RuntimeFailure("GenerationParameters", e.what());
            }
        });
    }

    std::unique_ptr<lm::vision::VisionLanguageModel> m_model;
    tensor::ThreadPool m_pool;
};

} // namespace

// Judges by the folder that contains the config file, so for "/models/a/config.json" the library
// is asked about "/models/a". The file's own name is not used.
bool LmRuntime::runsVisionModel(const std::filesystem::path& configFile) const
{
    return lm::vision::isVisionModelFolder(configFile.parent_path());
}

std::shared_ptr<LanguageModelRuntime::Model> LmRuntime::loadVisionModel(const std::filesystem::path& folder,
                                                                        const RuntimeCancelToken& cancel)
{
    auto model = translatingErrors([&] { return lm::vision::VisionLanguageModel::loadFromFolder(folder); });
    // The token is read once, after the folder has been loaded. A cancel that arrives during the
    // load takes effect here: the finished model is dropped and the caller gets null, which it
    // must tell apart from a model.
    if (cancel.isCancelled())
        return nullptr;
    return std::make_shared<LmVisionModel>(std::move(model));
}

std::shared_ptr<LanguageModelRuntime::Model> LmRuntime::loadTextModel(const std::filesystem::path& folder,
                                                                      const RuntimeCancelToken& cancel)
{
    auto model = translatingErrors([&] { return lm::LanguageModel::loadFromFolder(folder); });
    // Has to come before LmModel is built, whose constructor dereferences the tokenizer.
    if (!model->tokenizer())
        throw RuntimeFailure("ModelError", "The model folder has no tokenizer.json.");
    if (cancel.isCancelled())
        return nullptr;
    // The chat template is parsed here, so a model whose template cannot be used fails
    // to load rather than at its first reply.
    return translatingErrors([&] { return std::make_shared<LmModel>(std::move(model)); });
}
