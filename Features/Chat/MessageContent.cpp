/*
 * Works out what a reply shows by searching its raw text for the two reasoning tags. The thinking
 * state and the visible text start from the same test, an opening tag with no closing tag
 * anywhere, so the two agree while a reply streams.
 */
#include "MessageContent.h"

#include "ChatTextRules.h"

namespace {

const QString kOpen = QStringLiteral("<think>");
const QString kClose = QStringLiteral("</think>");

bool hasOpenSection(const QString& content)
{
    return content.contains(kOpen) && !content.contains(kClose);
}

} // namespace

namespace MessageContent {

bool isThinking(const QString& content, bool isComplete)
{
    return !isComplete && hasOpenSection(content);
}

QString displayContent(const QString& content, bool isComplete)
{
    if (hasOpenSection(content)) {
        if (!isComplete)
            return {};
        QString shown = content;
        shown.remove(kOpen);
        return ChatTextRules::trimBlank(shown);
    }
    QString text = content;
    for (;;) {
        const qsizetype open = text.indexOf(kOpen);
        const qsizetype close = text.indexOf(kClose);
        if (open < 0 || close < 0 || open >= close)
            break;
        // Cuts one whole section, tags included: "a<think>b</think>c" becomes "ac", and the search
        // starts over for the next section.
        text.remove(open, close + kClose.size() - open);
    }
    // A section opened after a closed one is hidden to the end, even in a complete reply:
    // "a<think>b</think>c<think>d" gives "ac".
    const qsizetype open = text.indexOf(kOpen);
    if (open >= 0)
        text.truncate(open);
    return ChatTextRules::trimBlank(text);
}

bool isError(const QString& content)
{
    return content.startsWith(QStringLiteral("Error:")) || content.startsWith(QStringLiteral("❌ Error:")) ||
           content.startsWith(QStringLiteral("A generation is already in progress"));
}

} // namespace MessageContent
