#include "lm/generate/ChatPrompt.h"

namespace lm {

std::string formatChatML(const std::vector<ChatTurn>& turns)
{
    std::string text;
    for (const ChatTurn& turn : turns)
        text += "<|im_start|>" + turn.role + "\n" + turn.content + kChatEndMarker + "\n";
    return text + "<|im_start|>assistant\n";
}

} // namespace lm
