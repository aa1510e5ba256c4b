/*
 * Turns message roles into their stored text and back; the lookup compares with rawValue(), so a
 * new role needs a switch case and an entry in the loop's list.
 */
#include "MessageRole.h"

QString rawValue(MessageRole role)
{
    switch (role) {
    case MessageRole::user:
        return QStringLiteral("user");
    case MessageRole::assistant:
        return QStringLiteral("assistant");
    case MessageRole::system:
        return QStringLiteral("system");
    }
    return QString();
}

std::optional<MessageRole> messageRoleFromRawValue(const QString& text)
{
    for (MessageRole role : {MessageRole::user, MessageRole::assistant, MessageRole::system}) {
        if (rawValue(role) == text)
            return role;
    }
    return std::nullopt;
}
