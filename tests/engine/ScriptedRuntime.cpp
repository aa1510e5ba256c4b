/*
 * Stands in for the model runtime in engine tests: loading only checks that a folder has the
 * expected files, and generating hands out token lists queued beforehand. ScriptedRuntime builds a
 * ScriptedModel per successful load, which a test reaches through lastModel() to queue replies and
 * read back prompts. Gates hold a load or the next token until the test lets it go on. Mutexes
 * guard the queues and records, since tests and workers use them from different threads.
 */
#include "ScriptedRuntime.h"

#include <lm/generate/PromptBuilder.h>

#include <fstream>

const std::vector<ScriptedTokenizer::Added>& ScriptedTokenizer::addedTokens()
{
    // Ids start at 1000, clear of the 0 to 255 used for plain bytes. Entries marked false are
    // matched in any text, the others only when special tokens are asked for.
    static const std::vector<Added> tokens = {
        {"<|im_start|>", 1000, true}, {"<|im_end|>", 1001, true}, {"<|endoftext|>", 1002, true},
        {"<think>", 1003, false},     {"</think>", 1004, false},  {"<tool_call>", 1005, false},
    };
    return tokens;
}

TokenId ScriptedTokenizer::idOf(const std::string& addedText)
{
    for (const Added& a : addedTokens()) {
        if (a.text == addedText)
            return a.id;
    }
    // No token has this id, so it marks unknown text.
    return -1;
}

// Every byte outside an added token becomes its own id. "a<|im_end|>" gives 97, 1001 with special
// matching, and 97 plus ten byte ids without.
std::vector<TokenId> ScriptedTokenizer::encode(const std::string& text, bool matchSpecialTokens) const
{
    std::vector<TokenId> ids;
    size_t i = 0;
    while (i < text.size()) {
        bool matched = false;
        for (const Added& a : addedTokens()) {
            if ((!a.special || matchSpecialTokens) && text.compare(i, a.text.size(), a.text) == 0) {
                ids.push_back(a.id);
                i += a.text.size();
                matched = true;
                break;
            }
        }
        // The cast to unsigned keeps bytes above 127 from turning into negative ids.
        if (!matched)
            ids.push_back(TokenId(static_cast<unsigned char>(text[i++])));
    }
    return ids;
}

std::string ScriptedTokenizer::decode(const std::vector<TokenId>& tokens) const
{
    // A running total over all calls, so it also grows when the same tokens are decoded again.
    m_decodedTokens += static_cast<long long>(tokens.size());
    std::string out;
    for (TokenId id : tokens) {
        if (id >= 0 && id < 256) {
            out.push_back(static_cast<char>(id));
            continue;
        }
        // An id that is neither a byte nor listed adds nothing to the text.
        for (const Added& a : addedTokens()) {
            if (a.id == id)
                out += a.text;
        }
    }
    return out;
}

// Never matches added tokens, so a marker in the text is spelled out byte by byte.
std::vector<TokenId> ScriptedTokenizer::bytes(const std::string& text)
{
    std::vector<TokenId> ids;
    for (unsigned char c : text)
        ids.push_back(TokenId(c));
    return ids;
}

void Gate::close()
{
    // Permits left by an earlier run (one that stopped before using them) must not let
    // the next closed stretch pass extra steps.
    std::lock_guard lock(m_mutex);
    m_open = false;
    m_permits = 0;
}

void Gate::open()
{
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    m_changed.notify_all();
}

// Lets n passes through a closed gate. Permits not yet used stay until close() drops them.
void Gate::release(int n)
{
    {
        std::lock_guard lock(m_mutex);
        m_permits += n;
    }
    m_changed.notify_all();
}

void Gate::pass()
{
    std::unique_lock lock(m_mutex);
    ++m_waiting;
    m_changed.wait(lock, [this] { return m_open || m_permits > 0; });
    --m_waiting;
    // An open gate costs no permit. With release(2) on a closed gate and three threads waiting,
    // two go on and one stays.
    if (!m_open)
        --m_permits;
}

int Gate::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

// Replies are used in the order queued, one per generate call.
void ScriptedModel::script(std::vector<TokenId> reply)
{
    std::lock_guard lock(m_mutex);
    m_replies.push_back(std::move(reply));
}

// Affects the next generate call only. An empty message would count as no failure.
void ScriptedModel::failNext(const std::string& message)
{
    std::lock_guard lock(m_mutex);
    m_failure = message;
}

std::vector<TokenId> ScriptedModel::prompt(const std::vector<lm::ChatTurn>& turns) const
{
    // The lm library's own PromptBuilder lays out the turns; only the encoding is scripted.
    return lm::PromptBuilder([this](const std::string& text, bool matchSpecialTokens) {
               return m_tokenizer.encode(text, matchSpecialTokens);
           })
        .ids(turns);
}

std::vector<TokenId> ScriptedModel::encode(const std::string& text, bool matchSpecialTokens) const
{
    return m_tokenizer.encode(text, matchSpecialTokens);
}

std::string ScriptedModel::decode(const std::vector<TokenId>& tokens) const
{
    return m_tokenizer.decode(tokens);
}

void ScriptedModel::generate(const std::vector<TokenId>& prompt, const lm::SamplingParameters& parameters,
                             const LanguageModelRuntime::TokenStep& step, const RuntimeCancelToken& cancel)
{
    // Used when nothing is queued: the two ids 111 and 107.
    std::vector<TokenId> reply = ScriptedTokenizer::bytes("ok");
    {
        std::lock_guard lock(m_mutex);
        m_prompts.push_back(prompt);
        m_parameters.push_back(parameters);
        if (!m_failure.empty()) {
            const std::string failure = m_failure;
            // Cleared before the throw so that the following call works again. The queued replies
            // are left alone.
            m_failure.clear();
            throw RuntimeFailure("PromptError", failure);
        }
        if (!m_replies.empty()) {
            reply = m_replies.front();
            m_replies.pop_front();
        }
    }
    std::vector<TokenId> tokens;
    for (TokenId id : reply) {
        // Waits without holding m_mutex, so a test can read the records meanwhile.
        tokenGate.pass();
        // Checked after the gate, so a cancel set during the wait yields no further token.
        if (cancel.isCancelled())
            return;
        tokens.push_back(id);
        {
            std::lock_guard lock(m_mutex);
            // Counted before the step answers, so a token that the step stops at is included.
            ++m_tokens;
        }
        if (!step(tokens))
            return;
    }
}

std::vector<std::vector<TokenId>> ScriptedModel::prompts() const
{
    std::lock_guard lock(m_mutex);
    return m_prompts;
}

std::vector<lm::SamplingParameters> ScriptedModel::parameters() const
{
    std::lock_guard lock(m_mutex);
    return m_parameters;
}

int ScriptedModel::tokensHandedOut() const
{
    std::lock_guard lock(m_mutex);
    return m_tokens;
}

std::shared_ptr<LanguageModelRuntime::Model>
ScriptedRuntime::loadTextModel(const std::filesystem::path& folder, const RuntimeCancelToken& cancel)
{
    // The gate and the hook come before the cancel check, so a cancel set while either one blocks
    // is still noticed.
    loadGate.pass();
    if (beforeBuild)
        beforeBuild(folder);
    if (cancel.isCancelled())
        throw RuntimeFailure("CancellationError", "cancelled");
    for (const char* name : {"config.json", "tokenizer.json"}) {
        if (!std::filesystem::is_regular_file(folder / name))
            throw RuntimeFailure("ModelLoadError", std::string("The model folder has no ") + name + ".");
    }
    bool weights = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        weights = weights || entry.path().extension() == ".safetensors";
    if (!weights)
        throw RuntimeFailure("ModelLoadError", "The model folder has no weights.");
    auto model = std::make_shared<ScriptedModel>();
    // Reached only when all checks pass, so failed loads leave lastModel() and loadedFolders()
    // unchanged.
    std::lock_guard lock(m_mutex);
    m_last = model;
    m_folders.push_back(folder);
    return model;
}

std::shared_ptr<ScriptedModel> ScriptedRuntime::lastModel() const
{
    std::lock_guard lock(m_mutex);
    return m_last;
}

std::vector<std::filesystem::path> ScriptedRuntime::loadedFolders() const
{
    std::lock_guard lock(m_mutex);
    return m_folders;
}

void writeTinyModel(const std::filesystem::path& folder, const std::string& configJson, size_t weightBytes)
{
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    std::ofstream(folder / "config.json") << configJson;
    std::ofstream(folder / "tokenizer.json") << R"({"version":"1.0","model":{"type":"BPE"}})";
    // A header that names no tensors, then padding: enough for a file the runtime lists.
    std::ofstream weights(folder / "model.safetensors", std::ios::binary);
    const std::string header = "{}";
    const uint64_t length = header.size();
    // The safetensors format starts with the header's length as eight little-endian bytes; this
    // writes them in the machine's own order.
    weights.write(reinterpret_cast<const char*>(&length), 8);
    weights << header << std::string(weightBytes, '\0');
}
