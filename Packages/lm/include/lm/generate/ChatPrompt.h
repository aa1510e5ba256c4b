#pragma once

#include <string>
#include <vector>

namespace lm {

struct ChatTurn {
    std::string role;    // "system", "user" or "assistant"
    std::string content;
};

// The ChatML text of a conversation, ending with an open assistant header so the model
// answers. Contents go in as they are: nothing escaped, trimmed or merged.
std::string formatChatML(const std::vector<ChatTurn>& turns);

// The marker that closes a ChatML turn.
inline constexpr const char* kChatEndMarker = "<|im_end|>";

} // namespace lm
