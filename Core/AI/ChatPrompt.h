#pragma once

#include "Core/AI/ChatMessage.h"
#include "Core/AI/LanguageModelRuntime.h"

#include <QList>
#include <QString>

#include <vector>

// The ChatML prompt of text models.
namespace ChatPrompt {

// Each message as header, content and "<|im_end|>\n", then the assistant header.
QString format(const QList<ChatMessage>& messages);

// The same prompt as token ids: the template's markers are matched as added tokens,
// while inside message contents special added tokens are not, so a user cannot
// forge a turn boundary.
std::vector<TokenId> tokenize(const QList<ChatMessage>& messages, const LanguageModelTokenizer& tokenizer);

} // namespace ChatPrompt
