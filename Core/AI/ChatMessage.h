#pragma once

#include <QString>

// One message of the conversation a generation answers.
struct ChatMessage {
    enum class Role { system, user, assistant };
    Role role = Role::user;
    QString content;
};
