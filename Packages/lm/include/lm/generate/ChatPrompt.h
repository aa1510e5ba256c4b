#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lm {

class Tokenizer;

struct ChatTurn {
    std::string role;    // "system", "user" or "assistant"
    std::string content;
};

// The ChatML text of a conversation, ending with an open assistant header so the model
// answers. Contents go in as they are: nothing escaped, trimmed or merged.
std::string formatChatML(const std::vector<ChatTurn>& turns);

// The same prompt as token ids, as the application's engine builds it: the template's
// markers are matched as added tokens, while inside contents special added tokens are
// not, so text from a user cannot forge a turn boundary. Nothing else is added (no BOS):
// the template writes every marker itself.
std::vector<std::int32_t> tokenizeChatML(const std::vector<ChatTurn>& turns, const Tokenizer& tokenizer);

// The marker that closes a ChatML turn.
inline constexpr const char* kChatEndMarker = "<|im_end|>";

} // namespace lm
