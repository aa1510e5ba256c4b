#pragma once

#include "Core/AI/LanguageModelRuntime.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A byte-level tokenizer with the ChatML added tokens: ids 0-255 are bytes,
// the added tokens follow. "<|im_start|>", "<|im_end|>" and "<|endoftext|>" are
// special; "<think>", "</think>" and "<tool_call>" are not.
class ScriptedTokenizer {
public:
    struct Added {
        std::string text;
        TokenId id;
        bool special;
    };
    static const std::vector<Added>& addedTokens();
    static TokenId idOf(const std::string& addedText);

    std::vector<TokenId> encode(const std::string& text, bool matchSpecialTokens) const;
    std::string decode(const std::vector<TokenId>& tokens) const;
    // How many tokens all decode calls have been given so far.
    long long decodedTokens() const { return m_decodedTokens.load(); }
    // Byte tokens of `text`, no added tokens matched.
    static std::vector<TokenId> bytes(const std::string& text);

private:
    mutable std::atomic<long long> m_decodedTokens{0};
};

// Lets a test hold a worker at a step until it releases it.
class Gate {
public:
    explicit Gate(bool open = true) : m_open(open) {}
    // Closes the gate with no permits.
    void close();
    void open();
    // Lets `n` more passes through a closed gate.
    void release(int n = 1);
    void pass();
    int waiting() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open;
    int m_permits = 0;
    int m_waiting = 0;
};

// A ChatML model whose replies are scripted token lists; its text stream is the engine's
// default one.
class ScriptedModel : public LanguageModelRuntime::Model {
public:
    std::vector<TokenId> prompt(const std::vector<lm::ChatTurn>& turns) const override;
    std::vector<TokenId> encode(const std::string& text, bool matchSpecialTokens) const override;
    std::string decode(const std::vector<TokenId>& tokens) const override;
    void generate(const std::vector<TokenId>& prompt, const lm::SamplingParameters& parameters,
                  const LanguageModelRuntime::TokenStep& step, const RuntimeCancelToken& cancel) override;

    const ScriptedTokenizer& tokenizer() const { return m_tokenizer; }

    // The next generate call answers with these tokens, then the end of sequence.
    // Without a script, a call answers "ok".
    void script(std::vector<TokenId> reply);
    // Held before each token (closed: the test releases tokens one by one).
    Gate tokenGate{true};
    // A failure thrown by the next generate call instead of a reply.
    void failNext(const std::string& message);

    std::vector<std::vector<TokenId>> prompts() const;
    std::vector<lm::SamplingParameters> parameters() const;
    int tokensHandedOut() const;

private:
    ScriptedTokenizer m_tokenizer;
    mutable std::mutex m_mutex;
    std::deque<std::vector<TokenId>> m_replies;
    std::string m_failure;
    std::vector<std::vector<TokenId>> m_prompts;
    std::vector<lm::SamplingParameters> m_parameters;
    int m_tokens = 0;
};

// Builds ScriptedModels from folders that hold config.json, tokenizer.json and a
// safetensors file (the weights are not read).
class ScriptedRuntime : public LanguageModelRuntime {
public:
    std::shared_ptr<Model> loadTextModel(const std::filesystem::path& folder,
                                         const RuntimeCancelToken& cancel) override;

    Gate loadGate{true};
    // Runs on the load's worker after the gate, with the folder (set it before a load starts).
    std::function<void(const std::filesystem::path&)> beforeBuild;
    std::shared_ptr<ScriptedModel> lastModel() const;
    std::vector<std::filesystem::path> loadedFolders() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<ScriptedModel> m_last;
    std::vector<std::filesystem::path> m_folders;
};

// Writes a tiny text model folder: config.json (with `configJson`), tokenizer.json and weights.
void writeTinyModel(const std::filesystem::path& folder,
                    const std::string& configJson = R"({"model_type":"qwen2","hidden_size":8})",
                    size_t weightBytes = 4096);
