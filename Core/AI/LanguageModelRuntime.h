#pragma once

#include <lm/generate/ChatTurn.h>
#include <lm/generate/SamplingParameters.h>
#include <lm/vision/Image.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using TokenId = std::int32_t;

// Set from any thread; the runtime checks it between steps (prefill chunks, tokens).
class RuntimeCancelToken {
public:
    void cancel() { m_cancelled.store(true, std::memory_order_relaxed); }
    bool isCancelled() const { return m_cancelled.load(std::memory_order_relaxed); }
    // For runtimes that poll a flag themselves.
    const std::atomic<bool>& flag() const { return m_cancelled; }

private:
    std::atomic<bool> m_cancelled{false};
};

// A runtime failure with a type name for telemetry and a user-facing message.
class RuntimeFailure : public std::runtime_error {
public:
    RuntimeFailure(std::string typeName, const std::string& message)
        : std::runtime_error(message), m_typeName(std::move(typeName))
    {
    }
    const std::string& typeName() const { return m_typeName; }

private:
    std::string m_typeName;
};

// What the engine needs of a language-model runtime: it loads a model folder, and the
// loaded model turns a conversation into its prompt, encodes and decodes with its
// tokenizer and runs a token loop. The runtime's own errors are thrown as RuntimeFailure
// (or any std::exception).
class LanguageModelRuntime {
public:
    // Takes the tokens of a growing sequence one at a time and returns the new UTF-8 text
    // each adds; a character still missing bytes is held back until a later token
    // completes it. Text already returned is never taken back.
    using TextStream = std::function<std::string(TokenId)>;
    // Called after every generated token with all tokens so far; answer false to stop.
    using TokenStep = std::function<bool(const std::vector<TokenId>& tokens)>;

    // A loaded model. Its calls may run one after another from different threads.
    class Model {
    public:
        virtual ~Model() = default;
        // The conversation as this model's prompt (lm::PromptBuilder): the format's markers
        // are tokens, while nothing in the turns' contents matches a special token.
        virtual std::vector<TokenId> prompt(const std::vector<lm::ChatTurn>& turns) const = 0;
        // Added tokens written in `text` are matched; those marked special only when
        // `matchSpecialTokens` is set.
        virtual std::vector<TokenId> encode(const std::string& text, bool matchSpecialTokens) const = 0;
        // UTF-8 text of `tokens`, special tokens included; bytes that do not form a whole
        // character come out as they are (the engine reads them as U+FFFD).
        virtual std::string decode(const std::vector<TokenId>& tokens) const = 0;
        // The reply's fragments by the fragment rule, special tokens included; the model
        // outlives it. Decodes only the tokens since the last whole character, with one
        // step of context before them, so a long reply costs linear time.
        virtual TextStream textStream() const;
        // Samples tokens after `prompt` until an end-of-sequence token (not handed to
        // `step`), until `step` answers false, or until `cancel` is set. Each call has its
        // own cache.
        virtual void generate(const std::vector<TokenId>& prompt, const lm::SamplingParameters& parameters,
                              const TokenStep& step, const RuntimeCancelToken& cancel) = 0;
        // As generate, from the conversation: a vision-language model prepares its own
        // input, with `image` (when given) in the last user turn. Text models build the
        // prompt and leave the image out.
        virtual void generateChat(const std::vector<lm::ChatTurn>& turns, const lm::vision::RgbImage* image,
                                  const lm::SamplingParameters& parameters, const TokenStep& step,
                                  const RuntimeCancelToken& cancel)
        {
            (void)image;
            generate(prompt(turns), parameters, step, cancel);
        }
    };

    virtual ~LanguageModelRuntime() = default;
    // Builds a text model from a complete model folder (config.json, tokenizer files,
    // safetensors). Runs on a worker thread; throws on failure.
    virtual std::shared_ptr<Model> loadTextModel(const std::filesystem::path& folder,
                                                 const RuntimeCancelToken& cancel) = 0;
    // Whether the vision-language model that `configFile` (its config.json) describes is
    // one this runtime runs; asked before anything is downloaded.
    virtual bool runsVisionModel(const std::filesystem::path& configFile) const
    {
        (void)configFile;
        return false;
    }
    // Builds a vision-language model from a complete folder (preprocessor_config.json
    // too). A runtime without vision support throws LLMError::vlmNotSupported.
    virtual std::shared_ptr<Model> loadVisionModel(const std::filesystem::path& folder,
                                                   const RuntimeCancelToken& cancel);
};
