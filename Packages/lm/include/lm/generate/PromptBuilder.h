#pragma once

#include "lm/generate/ChatTurn.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lm {

class Tokenizer;

// Turns a conversation into the prompt a model answers. The one place that decides a
// model's chat format (ChatML for every model so far) and how its pieces are encoded: the
// format's markers are matched as added tokens, while inside contents special added tokens
// are not, so text from a user cannot forge a turn boundary. Non-special added tokens
// (<think>, say) are matched everywhere. Nothing else is added (no BOS): the format writes
// every marker itself.
class PromptBuilder {
public:
    // Encodes one piece of a prompt; special added tokens written in it are matched only
    // when `matchSpecialTokens` is set.
    using EncodePiece =
        std::function<std::vector<std::int32_t>(const std::string& text, bool matchSpecialTokens)>;

    // The prompts of the model that `tokenizer` belongs to.
    explicit PromptBuilder(const Tokenizer& tokenizer);
    // The prompts of a model whose tokenizer is the caller's own.
    explicit PromptBuilder(EncodePiece encode);

    // The prompt's token ids: each turn in order, then an open assistant header so the
    // model answers. Contents go in as they are: nothing escaped, trimmed or merged.
    std::vector<std::int32_t> ids(const std::vector<ChatTurn>& turns) const;

private:
    EncodePiece m_encode;
};

// The marker that closes a ChatML turn; a model that writes it has ended its reply.
inline constexpr const char* kChatEndMarker = "<|im_end|>";

} // namespace lm
