#pragma once

#include <string>

namespace lm {

// Who speaks in a turn of a conversation.
enum class ChatRole { system, user, assistant };

// One turn of a conversation on its way to a model. The content is UTF-8, taken as it is.
struct ChatTurn {
    ChatRole role = ChatRole::user;
    std::string content;
};

} // namespace lm
