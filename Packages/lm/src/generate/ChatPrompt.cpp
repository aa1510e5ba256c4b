/*
 * Writes a conversation as ChatML, either as one string or as token ids, and ends it with an open
 * assistant header for the model to continue from.
 */
#include "lm/generate/ChatPrompt.h"

#include "lm/tokenizer/Tokenizer.h"

namespace lm {

namespace {
std::string header(const std::string& role) { return "<|im_start|>" + role + "\n"; }
std::string end() { return std::string(kChatEndMarker) + "\n"; }
} // namespace

std::string formatChatML(const std::vector<ChatTurn>& turns)
{
    std::string text;
    for (const ChatTurn& turn : turns)
        text += header(turn.role) + turn.content + end();
    return text + header("assistant");
}

std::vector<std::int32_t> tokenizeChatML(const std::vector<ChatTurn>& turns, const Tokenizer& tokenizer)
{
    // Each piece on its own, as the engine encodes them, so both give the same ids.
    std::vector<std::int32_t> ids;
    // matchSpecial is true for headers and end markers and false for a turn's content, so a marker
    // typed into a message is encoded as plain text and cannot close the turn.
    auto append = [&](const std::string& text, bool matchSpecial) {
        if (text.empty())
            return;
        EncodeOptions options;
        options.matchSpecialTokens = matchSpecial;
        const std::vector<std::int32_t> part = tokenizer.encode(text, options);
        ids.insert(ids.end(), part.begin(), part.end());
    };
    for (const ChatTurn& turn : turns) {
        append(header(turn.role), true);
        append(turn.content, false);
        append(end(), true);
    }
    append(header("assistant"), true);
    return ids;
}

} // namespace lm
