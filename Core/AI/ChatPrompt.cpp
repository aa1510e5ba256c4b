/*
 * Renders a conversation as a ChatML prompt, either as text or as token ids. Both forms walk the
 * messages in order and end with an open assistant header, which makes the model write the next
 * turn. An empty list yields that header alone.
 */
#include "ChatPrompt.h"

namespace ChatPrompt {

namespace {

QString header(ChatMessage::Role role)
{
    switch (role) {
    case ChatMessage::Role::system:
        return QStringLiteral("<|im_start|>system\n");
    case ChatMessage::Role::user:
        return QStringLiteral("<|im_start|>user\n");
    case ChatMessage::Role::assistant:
        return QStringLiteral("<|im_start|>assistant\n");
    }
    return {};
}

const QString kEnd = QStringLiteral("<|im_end|>\n");
const QString kAssistant = QStringLiteral("<|im_start|>assistant\n");

} // namespace

QString format(const QList<ChatMessage>& messages)
{
    QString prompt;
    for (const ChatMessage& m : messages)
        prompt += header(m.role) + m.content + kEnd;
    return prompt + kAssistant;
}

std::vector<TokenId> tokenize(const QList<ChatMessage>& messages, const LanguageModelTokenizer& tokenizer)
{
    std::vector<TokenId> ids;
    // Each piece is encoded separately, so no token spans the border between a marker and message
    // content. A message with empty content still gets its header and end marker.
    auto append = [&](const QString& text, bool matchSpecial) {
        if (text.isEmpty())
            return;
        const std::vector<TokenId> part = tokenizer.encode(text.toStdString(), matchSpecial);
        ids.insert(ids.end(), part.begin(), part.end());
    };
    for (const ChatMessage& m : messages) {
        append(header(m.role), true);
        append(m.content, false);
        append(kEnd, true);
    }
    append(kAssistant, true);
    return ids;
}

} // namespace ChatPrompt
