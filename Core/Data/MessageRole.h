#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace MessageRoles {
Q_NAMESPACE

// Who wrote a message; stored by its raw text.
enum class MessageRole { user, assistant, system };
Q_ENUM_NS(MessageRole)

} // namespace MessageRoles

using MessageRoles::MessageRole;

QString rawValue(MessageRole role);
// No role for any text other than the three raw values.
std::optional<MessageRole> messageRoleFromRawValue(const QString& text);
