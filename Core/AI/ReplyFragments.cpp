#include "ReplyFragments.h"

#include "Shared/Graphemes.h"

namespace {

QString withoutTrailingReplacement(QString text)
{
    while (text.endsWith(QChar(0xFFFD)))
        text.chop(1);
    return text;
}

} // namespace

void ReplyFragments::restart(const QString& shown)
{
    m_previous = withoutTrailingReplacement(shown);
}

QString ReplyFragments::next(const QString& decoded)
{
    const QString cleaned = withoutTrailingReplacement(decoded);

    QString fragment;
    if (cleaned.startsWith(m_previous)) {
        // The plain case: the new suffix, so that the fragments add up to the text
        // (a combining mark that joins the last character is not lost).
        fragment = cleaned.mid(m_previous.size());
    } else {
        // Decoding changed characters already handed out: those stay as they were,
        // and only what lies beyond the old length (in characters) is new.
        const qsizetype oldCount = Graphemes::count(m_previous);
        if (oldCount < Graphemes::count(cleaned))
            fragment = cleaned.mid(Graphemes::prefix(cleaned, oldCount).size());
    }
    m_previous = cleaned;
    return fragment;
}
