#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// What the engine needs of a language-model runtime: load a model folder into a
// handle, tokenize and detokenize with its tokenizer, and run a token loop.
// The runtime's own errors are thrown as RuntimeFailure (or any std::exception).

using TokenId = int32_t;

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

struct GenerationParameters {
    float temperature = 0.7f;
    float topP = 1.0f;
    float repetitionPenalty = 1.2f;
    int repetitionContextSize = 64;
    int prefillStepSize = 512;
    std::optional<uint64_t> seed;
};

// The text of a growing token sequence, one token at a time, without decoding the whole
// sequence again at every step.
class TokenTextStream {
public:
    virtual ~TokenTextStream() = default;
    // The new UTF-8 text that `id` adds; a character still missing bytes is held back until
    // a later token completes it. Text already returned is never taken back.
    virtual std::string push(TokenId id) = 0;
};

class LanguageModelTokenizer {
public:
    virtual ~LanguageModelTokenizer() = default;
    // Added tokens written in `text` are matched; those marked special only when
    // `matchSpecialTokens` is set, so message contents cannot forge template markers.
    virtual std::vector<TokenId> encode(const std::string& text, bool matchSpecialTokens) const = 0;
    // UTF-8 text of `tokens`, special tokens included; bytes that do not form a whole
    // character come out as they are (the engine reads them as U+FFFD).
    virtual std::string decode(const std::vector<TokenId>& tokens) const = 0;
    // A stream over this tokenizer, special tokens included. The default one decodes only
    // the tokens since the last whole character, with one step of context before them.
    virtual std::unique_ptr<TokenTextStream> textStream() const;
};

// Called after every generated token with all tokens so far; answer false to stop.
using TokenStep = std::function<bool(const std::vector<TokenId>& tokens)>;

class LanguageModelHandle {
public:
    virtual ~LanguageModelHandle() = default;
    virtual const LanguageModelTokenizer& tokenizer() const = 0;
    // Samples tokens after `prompt` until an end-of-sequence token (not handed to
    // `step`), until `step` answers false, or until `cancel` is set. Each call has its
    // own cache; calls on one handle may run one after another from different threads.
    virtual void generate(const std::vector<TokenId>& prompt, const GenerationParameters& parameters,
                          const TokenStep& step, const RuntimeCancelToken& cancel) = 0;
};

class LanguageModelRuntime {
public:
    virtual ~LanguageModelRuntime() = default;
    // Builds a text model from a complete model folder (config.json, tokenizer files,
    // safetensors). Runs on a worker thread; throws on failure.
    virtual std::shared_ptr<LanguageModelHandle> loadTextModel(const std::filesystem::path& folder,
                                                               const RuntimeCancelToken& cancel) = 0;
};
