#pragma once

#include <QString>

// What a message row derives from a message's text at every render; nothing of
// it is stored.
namespace MessageContent {

// A reasoning section is still open: "<think>" without any "</think>", in a reply
// that is still streaming. A complete reply whose model never closed the section
// is not thinking any more.
bool isThinking(const QString& content, bool isComplete);

// The text without its reasoning sections, trimmed of white space and line
// breaks. While a section is open the row shows nothing of the reply yet; once the
// reply is complete, an unclosed section's text is shown without its tag, so a
// finished reply never shows as empty.
QString displayContent(const QString& content, bool isComplete);

// An error report of the chat: the text begins with "Error:" or "❌ Error:", or is
// the engine's own busy message. A reply that merely quotes an error is not one.
bool isError(const QString& content);

} // namespace MessageContent
