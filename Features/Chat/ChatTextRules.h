#pragma once

#include <QString>
#include <QStringList>

// The chat's text rules: conversation titles, the clean-up of a finished
// reply, the continuation's repetition guard and the continue offer. Pure
// functions; lengths count user-perceived characters (grapheme clusters).
// White space is the Unicode space separators and the tab; line breaks are
// LF, VT, FF, CR, NEL and the line and paragraph separators.
namespace ChatTextRules {

// The text without white space and line breaks at either end.
QString trimBlank(const QString& text);

// A short title for a conversation, by keyword rules on its first message.
QString generateSmartTitle(const QString& firstUserMessage);
// The first four words after the first trigger (in list order) that yields a
// topic longer than two characters, or "New chat".
QString extractTopic(const QString& text, const QStringList& triggers);

// A finished reply without repeated sentences, a dangling tail and a word
// loop. Only the visible answer is touched: reasoning (<think> sections) and
// fenced code blocks stay as they are. The dangling-tail cut applies only to a
// reply that stopped at the token limit; the word-loop cut not when the reply
// ends in a code block or a table.
QString cleanupResponse(const QString& reply, bool stoppedAtTokenLimit);

// Jaccard index of the two texts' sets of lower-cased words, 0 to 1.
double similarity(const QString& a, const QString& b);

// The repetition guard of a continuation, over its recent-text window.
inline constexpr int guardWindowTrigger = 200; // compare once the window is longer than this
inline constexpr int guardPartLength = 100;    // the two parts compared
inline constexpr int guardWindowKeep = 300;    // the window is cut to this after a passed test
inline constexpr double guardSimilarityLimit = 0.7;

struct GuardStep {
    bool repeating = false; // the fragment repeats the text before it: stop the continuation
    QString window;         // the window after this fragment
};
// One fragment through the guard: the next window, and whether it repeats.
GuardStep guardStep(const QString& window, const QString& fragment);

// The guard of one continuation. Once it has tripped it refuses every later
// fragment, so nothing is appended around the hole the stop leaves.
class ContinuationGuard {
public:
    // True when the fragment may be appended to the reply.
    bool accept(const QString& fragment);
    bool tripped() const { return m_tripped; }
    const QString& window() const { return m_window; }

private:
    QString m_window;
    bool m_tripped = false;
};

// A cleaned reply of this many characters or more is offered a continuation.
inline constexpr int continueThreshold = 14004;
inline constexpr int maxContinues = 3;
// Whether a finished reply offers "continue": it reached the token limit or the
// threshold, and fewer than maxContinues continuations were made.
bool offersContinuation(const QString& cleanedReply, bool stoppedAtTokenLimit, int continueCount);

} // namespace ChatTextRules
