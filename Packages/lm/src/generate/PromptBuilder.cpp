#include "lm/generate/PromptBuilder.h"

#include "lm/tokenizer/Tokenizer.h"

namespace lm {

namespace {

std::string roleName(ChatRole role)
{
    switch (role) {
    case ChatRole::system:
        return "system";
    case ChatRole::user:
        return "user";
    case ChatRole::assistant:
        return "assistant";
    }
    return "user";
}

} // namespace

PromptBuilder::PromptBuilder(const Tokenizer& tokenizer)
    : m_encode([&tokenizer](const std::string& text, bool matchSpecialTokens) {
          EncodeOptions options;
          options.addSpecialTokens = false;
          options.matchSpecialTokens = matchSpecialTokens;
          return tokenizer.encode(text, options);
      })
{
}

PromptBuilder::PromptBuilder(EncodePiece encode) : m_encode(std::move(encode)) {}

std::vector<std::int32_t> PromptBuilder::ids(const std::vector<ChatTurn>& turns) const
{
    // ChatML. Each piece is encoded on its own: a content's last characters and the marker
    // after it never merge into one token, and the content's special tokens stay text.
    std::vector<std::int32_t> ids;
    auto append = [&](const std::string& piece, bool matchSpecialTokens) {
        if (piece.empty())
            return;
        const std::vector<std::int32_t> part = m_encode(piece, matchSpecialTokens);
        ids.insert(ids.end(), part.begin(), part.end());
    };
    auto header = [&](ChatRole role) { append("<|im_start|>" + std::string(roleName(role)) + "\n", true); };
    for (const ChatTurn& turn : turns) {
        header(turn.role);
        append(turn.content, false);
        append(std::string(kChatEndMarker) + "\n", true);
    }
    header(ChatRole::assistant);
    return ids;
}

} // namespace lm
