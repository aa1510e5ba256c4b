/*
 * Derives a chat title from the first message, tidies a finished reply, and stops a continued
 * reply that goes round in circles. Lengths and trims are counted in grapheme clusters, through
 * Clusters, so that a cut does not split a visible character. cleanupResponse() first splits the
 * reply into prose, reasoning and code and alters prose alone: outer trim, repeated sentences,
 * dangling tail, then word loop, in that order. ContinuationGuard keeps the text window between
 * fragments, while guardStep() is the stateless rule beneath it.
 */
#include "ChatTextRules.h"

#include "Shared/Graphemes.h"

#include <QList>
#include <QSet>
#include <QStringView>
#include <QTextBoundaryFinder>

#include <initializer_list>

namespace ChatTextRules {

namespace {

const QString kNewChat = QStringLiteral("New chat");

// The grapheme clusters of a text: cluster i spans [offset(i), offset(i + 1)).
class Clusters {
public:
    // Holds one offset more than there are clusters, so offset(size()) is valid and equals the
    // text's length. An "e" with a combining accent followed by "x" is three code units and gives
    // offsets 0, 2, 3, hence size 2. Only a view is kept, so the text must outlive the object when
    // at() is used.
    explicit Clusters(QStringView text) : m_text(text)
    {
        m_at.push_back(0);
        if (text.isEmpty())
            return;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
        qsizetype p;
        while ((p = finder.toNextBoundary()) != -1) {
            // Offset 0 is already stored; adding it again would create an empty first cluster.
            if (p > 0)
                m_at.push_back(p);
        }
    }
    qsizetype size() const { return m_at.size() - 1; }
    QStringView at(qsizetype i) const { return m_text.mid(m_at[i], m_at[i + 1] - m_at[i]); }
    qsizetype offset(qsizetype i) const { return m_at[i]; }

private:
    QStringView m_text;
    QList<qsizetype> m_at;
};

// Line breaks are not included, so words on either side of a newline count as one word in the
// splitters below. No-break spaces do belong to this category.
bool isSpaceUnit(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

bool isBreakUnit(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// One white-space character (the separator of words).
bool isWhiteCluster(QStringView g)
{
    // A space that carries a combining mark is a longer cluster and does not separate words.
    return g.size() == 1 && isSpaceUnit(g[0]);
}

// White space and line breaks only; CR LF is one such cluster.
bool isBlankCluster(QStringView g)
{
    for (QChar c : g) {
        if (!isSpaceUnit(c) && !isBreakUnit(c))
            return false;
    }
    return !g.isEmpty();
}

// Drops whole clusters that satisfy pred from the chosen ends. The bounds stop at each other, so a
// text of nothing but matches gives an empty string: "  a " ends with first 2 and last 3, leaving
// "a".
template <typename Pred> QString trimmedBy(const QString& text, Pred pred, bool start = true, bool end = true)
{
    const Clusters c(text);
    qsizetype first = 0;
    qsizetype last = c.size();
    while (start && first < last && pred(c.at(first)))
        ++first;
    while (end && last > first && pred(c.at(last - 1)))
        --last;
    return text.mid(c.offset(first), c.offset(last) - c.offset(first));
}

// The words of a text split at single spaces and tabs, empty words dropped,
// at most `limit` of them.
QStringList nonEmptyWords(const QString& text, qsizetype limit)
{
    QStringList words;
    const Clusters c(text);
    qsizetype start = 0;
    // Runs one step past the last cluster so that a final word without a space after it is still
    // added. A run of spaces gives end equal to start and adds nothing: "a  b c" with a limit of 2
    // gives "a" and "b".
    for (qsizetype i = 0; i <= c.size() && words.size() < limit; ++i) {
        if (i < c.size() && !isWhiteCluster(c.at(i)))
            continue;
        const qsizetype end = i < c.size() ? c.offset(i) : text.size();
        if (end > start)
            words << text.mid(start, end - start);
        if (i < c.size())
            start = c.offset(i + 1);
    }
    return words;
}

// Every word, empty ones included (consecutive spaces give empty words).
QStringList allWords(const QString& text)
{
    QStringList words;
    const Clusters c(text);
    qsizetype start = 0;
    for (qsizetype i = 0; i < c.size(); ++i) {
        if (isWhiteCluster(c.at(i))) {
            words << text.mid(start, c.offset(i) - start);
            start = c.offset(i + 1);
        }
    }
    // The rest is added even when empty, so the result has at least one entry: "a  b" gives "a",
    // "" and "b", and an empty text gives one empty word.
    words << text.mid(start);
    return words;
}

QString upperFirst(const QString& text)
{
    if (text.isEmpty())
        return text;
    const QString first = Graphemes::prefix(text, 1);
    // The rest is taken by the length before conversion, because upper case can be longer, as when
    // "ß" becomes "SS".
    return first.toUpper() + text.mid(first.size());
}

bool isTitlePunctuation(QStringView g)
{
    return g == u"." || g == u"?" || g == u"!" || g == u",";
}

// Case-sensitive, so callers pass text already in lower case.
bool containsAny(const QString& text, std::initializer_list<const char16_t*> needles)
{
    for (const char16_t* n : needles) {
        if (text.contains(QStringView(n)))
            return true;
    }
    return false;
}

// --- Reply structure -------------------------------------------------------

enum class Kind { prose, think, code };

// Segments follow each other without gaps: until cleanupResponse() edits them, joining their texts
// gives back the reply.
struct Segment {
    Kind kind;
    QString text;
};

const QString kThinkOpen = QStringLiteral("<think>");
const QString kThinkClose = QStringLiteral("</think>");

// The fence that opens a code block on the line starting at `line`: its
// character and length, or a length of 0.
std::pair<QChar, qsizetype> fenceAt(const QString& text, qsizetype line)
{
    // At most three spaces of indentation are allowed, as in Markdown; with a fourth, text[i] is
    // still a space and the line is no fence. Two spaces and "```cpp" give the backtick and 3.
    qsizetype i = line;
    while (i < text.size() && i - line < 3 && text[i] == u' ')
        ++i;
    if (i >= text.size() || (text[i] != u'`' && text[i] != u'~'))
        return {QChar(), 0};
    const QChar mark = text[i];
    qsizetype run = 0;
    while (i + run < text.size() && text[i + run] == mark)
        ++run;
    return run >= 3 ? std::pair{mark, run} : std::pair{QChar(), qsizetype(0)};
}

// Excludes the newline. On the last line this is the text's size, so the callers' "+ 1" passes the
// end and finishes their loops.
qsizetype lineEnd(const QString& text, qsizetype from)
{
    const qsizetype nl = text.indexOf(u'\n', from);
    return nl < 0 ? text.size() : nl;
}

// The start of the first line at or after `from` that opens a fence, or -1.
qsizetype nextFence(const QString& text, qsizetype from)
{
    qsizetype line = from;
    // From the middle of a line the search starts at the next one, since a fence counts only at
    // the start of its line. Backticks right after a closing reasoning tag therefore open nothing.
    if (line > 0 && text[line - 1] != u'\n')
        line = lineEnd(text, line) + 1;
    while (line < text.size()) {
        if (fenceAt(text, line).second > 0)
            return line;
        line = lineEnd(text, line) + 1;
    }
    return -1;
}

// Where the code block opened on line `open` ends: the end of its closing
// fence line, or the end of the text when it is never closed.
qsizetype fenceEnd(const QString& text, qsizetype open)
{
    const auto [mark, length] = fenceAt(text, open);
    qsizetype line = lineEnd(text, open) + 1;
    while (line < text.size()) {
        const qsizetype end = lineEnd(text, line);
        const auto [m, n] = fenceAt(text, line);
        // A closing fence needs the same character, at least the opening length, and only blanks
        // after it. Thus "```" does not close a block opened with four backticks, and "```cpp"
        // closes nothing. Ordinary lines come back as a null character with length 0 and cannot
        // match.
        if (m == mark && n >= length) {
            qsizetype i = line;
            while (text[i] != mark)
                ++i;
            if (QStringView(text).mid(i + n, end - i - n).trimmed().isEmpty())
                return end;
        }
        line = end + 1;
    }
    return text.size();
}

// The reply as visible text, reasoning sections and fenced code blocks. A
// reply may start inside its reasoning when the prompt opened the section.
QList<Segment> segmentsOf(const QString& text)
{
    QList<Segment> out;
    qsizetype pos = 0;
    const qsizetype firstClose = text.indexOf(kThinkClose);
    const qsizetype firstOpen = text.indexOf(kThinkOpen);
    // A closing tag with no opening tag before it means the reply began inside its reasoning, so
    // everything through that tag is reasoning.
    if (firstClose >= 0 && (firstOpen < 0 || firstClose < firstOpen)) {
        pos = firstClose + kThinkClose.size();
        out.push_back({Kind::think, text.left(pos)});
    }
    while (pos < text.size()) {
        const qsizetype think = text.indexOf(kThinkOpen, pos);
        const qsizetype fence = nextFence(text, pos);
        if (think < 0 && fence < 0) {
            out.push_back({Kind::prose, text.mid(pos)});
            break;
        }
        // Whichever opens first takes everything up to its own end, so a tag inside a code block
        // stays code and a fence inside reasoning stays reasoning.
        const bool thinkFirst = fence < 0 || (think >= 0 && think < fence);
        const qsizetype start = thinkFirst ? think : fence;
        qsizetype end;
        if (thinkFirst) {
            const qsizetype close = text.indexOf(kThinkClose, think + kThinkOpen.size());
            // Reasoning that is never closed runs to the end, leaving no prose after it.
            end = close < 0 ? text.size() : close + kThinkClose.size();
        } else {
            end = fenceEnd(text, fence);
        }
        if (start > pos)
            out.push_back({Kind::prose, text.mid(pos, start - pos)});
        out.push_back({thinkFirst ? Kind::think : Kind::code, text.mid(start, end - start)});
        pos = end;
    }
    return out;
}

bool endsWithFullStop(const QString& text)
{
    const Clusters c(text);
    return c.size() > 0 && c.at(c.size() - 1) == u".";
}

// Every piece from the first repeated sentence head on is dropped. The blank
// lines around a stretch between reasoning or code stay where they are.
QString dropRepeatedSentences(const QString& text, bool keepTrailingBreaks)
{
    const QString withoutLead = trimmedBy(text, isBlankCluster, true, false);
    const QString lead = text.left(text.size() - withoutLead.size());
    const QString body =
        keepTrailingBreaks ? trimmedBy(withoutLead, isBlankCluster, false, true) : withoutLead;
    const QStringList pieces = body.split(QStringLiteral(". "));
    // Fewer than four pieces are too little to judge as repetition. "A. B. A. B." makes four: the
    // third head is already known, two pieces are kept, and the result is "A. B."
    if (pieces.size() < 4)
        return text;
    QSet<QString> seen;
    qsizetype kept = 0;
    for (const QString& piece : pieces) {
        // Heads ignore case and stop at 50 characters, so two long sentences that differ only
        // later count as a repeat.
        const QString head = Graphemes::prefix(piece, 50).toLower();
        if (seen.contains(head))
            break;
        seen.insert(head);
        ++kept;
    }
    if (kept == pieces.size())
        return text;
    QString out = pieces.first(kept).join(QStringLiteral(". "));
    // The split removed the stop after the last kept piece, so it is put back unless one is there.
    if (!endsWithFullStop(out))
        out += u'.';
    // A fence after this text must stay at the start of its line.
    return lead + out + withoutLead.mid(body.size());
}

bool isTailMark(QStringView g)
{
    return g == u"." || g == u"!" || g == u"?" || g == u"\"" || g == u"'" || g == u")" || g == u"\n";
}

// Looks back for the last sentence mark and cuts what follows if that is 21 characters or more
// after trimming. "It works. The second reason is that" leaves a tail of 25 and becomes "It
// works."; a shorter tail, or a text without any mark, stays as it is.
QString cutDanglingTail(const QString& text)
{
    const Clusters c(text);
    for (qsizetype i = c.size() - 1; i >= 0; --i) {
        if (!isTailMark(c.at(i)))
            continue;
        const QString tail = trimBlank(text.mid(c.offset(i + 1)));
        return Graphemes::count(tail) >= 21 ? text.left(c.offset(i + 1)) : text;
    }
    return text;
}

// Matches a row such as "|---|:--:|"; both a pipe and a hyphen are required, so a plain rule of
// hyphens does not count.
bool isDelimiterRow(QStringView line)
{
    if (!line.contains(u'|') || !line.contains(u'-'))
        return false;
    for (QChar ch : line) {
        if (ch != u'|' && ch != u'-' && ch != u':' && ch != u' ' && ch != u'\t')
            return false;
    }
    return true;
}

// Whether the lines from `from` on belong to a table.
bool tailIsTable(const QString& text, qsizetype from, const QString& stretch)
{
    bool stretchHasDelimiter = false;
    for (QStringView line : QStringView(stretch).split(u'\n'))
        stretchHasDelimiter = stretchHasDelimiter || isDelimiterRow(line.trimmed());
    // Steps back to the start of the line, since the first word may stand in the middle of a row.
    // `from` must be above 0, because lastIndexOf() takes -1 as the last character; cutWordLoop()
    // ensures this by requiring 31 words.
    const qsizetype lineStart = text.lastIndexOf(u'\n', from - 1) + 1;
    for (QStringView line : QStringView(text).mid(lineStart).split(u'\n')) {
        // A pipe at either edge of a line is enough; one inside a line counts only when the
        // stretch also has a delimiter row. Tables repeat cells by nature and would otherwise look
        // like a loop.
        const QStringView t = line.trimmed();
        if (t.startsWith(u'|') || t.endsWith(u'|') || isDelimiterRow(t))
            return true;
        if (stretchHasDelimiter && t.contains(u'|'))
            return true;
    }
    return false;
}

// The word-loop cut: the last 30 words hold 7 or fewer distinct words. Only
// the last stretch of visible text (from `proseStart`) is looked at and cut.
QString cutWordLoop(const QString& text, qsizetype proseStart)
{
    const Clusters c(text);
    // wordStarts runs parallel to words, so the index of a word also gives its place in the text.
    // Consecutive spaces give empty words, which count too.
    QList<qsizetype> wordStarts{0};
    QList<QStringView> words;
    for (qsizetype i = 0; i < c.size(); ++i) {
        if (isWhiteCluster(c.at(i))) {
            words << QStringView(text).mid(wordStarts.back(), c.offset(i) - wordStarts.back());
            wordStarts << c.offset(i + 1);
        }
    }
    words << QStringView(text).mid(wordStarts.back());
    if (words.size() < 31)
        return text;
    const qsizetype firstOfLast = words.size() - 30;
    if (wordStarts[firstOfLast] < proseStart)
        return text; // the loop would reach into reasoning or code
    if (tailIsTable(text, wordStarts[firstOfLast], text.mid(proseStart)))
        return text;
    QSet<QStringView> distinct;
    // Words are compared exactly, so "the" and "The," are two distinct ones.
    for (qsizetype i = firstOfLast; i < words.size(); ++i)
        distinct.insert(words[i]);
    // Seven distinct words give 0.233 and go on to the cut; eight give 0.267 and leave the text
    // alone.
    if (double(distinct.size()) / 30.0 >= 0.25)
        return text;
    // The cut falls after the last full stop in the first half of the whole text, reasoning and
    // code included in that half. With 200 characters the search starts at index 99 and goes down;
    // a stop at 80 keeps 81 characters. It ends at proseStart, and finding no stop leaves the text
    // whole.
    const qsizetype half = c.size() / 2;
    for (qsizetype i = half - 1; i >= 0 && c.offset(i) >= proseStart; --i) {
        if (c.at(i) == u".")
            return text.left(c.offset(i + 1));
    }
    return text;
}

} // namespace

QString trimBlank(const QString& text)
{
    return trimmedBy(text, isBlankCluster);
}

// Tries the triggers in order and takes up to four words after the first place where one occurs.
// "What is the capital of France?" gives "The capital of France". The search runs on the original
// text, so the user's capitals survive.
QString extractTopic(const QString& text, const QStringList& triggers)
{
    for (const QString& trigger : triggers) {
        const qsizetype at = text.indexOf(trigger, 0, Qt::CaseInsensitive);
        if (at < 0)
            continue;
        const QString topic = upperFirst(nonEmptyWords(text.mid(at + trigger.size()), 4).join(u' '));
        const Clusters c(topic);
        qsizetype n = c.size();
        while (n > 0) {
            if (isTitlePunctuation(c.at(n - 1))) {
                --n;
                continue;
            }
            // A topic of one or two characters is too short for a title; the next trigger is
            // tried, and after the last one the fallback is used.
            if (n > 2)
                return topic.left(c.offset(n));
            break;
        }
    }
    return kNewChat;
}

QString generateSmartTitle(const QString& firstUserMessage)
{
    const QString trimmed = trimBlank(firstUserMessage);
    const QString lower = trimmed.toLower();

    // The groups are tested from top to bottom and the first hit decides, even if its topic turns
    // out to be the fallback. "Fix the code" is therefore "Coding help", because the code group
    // stands before the debug group.
    if (containsAny(lower, {u"what is", u"what are"}))
        return extractTopic(trimmed, {"what is", "what are", "what's"});
    if (containsAny(lower, {u"how to", u"how do", u"how can"}))
        return extractTopic(trimmed, {"how to", "how do i", "how do you", "how can i", "how can"});
    if (containsAny(lower, {u"explain"}))
        return extractTopic(trimmed, {"explain", "explain me", "explain to me"});
    if (containsAny(lower, {u"write"}))
        return extractTopic(trimmed, {"write", "write a", "write me", "write me a"});
    if (containsAny(lower, {u"create", u"make"}))
        return extractTopic(trimmed, {"create", "create a", "make", "make a", "make me"});
    if (containsAny(lower, {u"help"}))
        return extractTopic(trimmed, {"help me", "help me with", "help with", "help"});
    if (containsAny(lower, {u"translate"}))
        return QStringLiteral("Translation request");
    if (containsAny(lower, {u"code", u"function", u"program"}))
        return QStringLiteral("Coding help");
    if (containsAny(lower, {u"debug", u"fix", u"error"}))
        return QStringLiteral("Debug assistance");

    static const char16_t* const fillers[] = {
        u"hey ",       u"hi ",       u"hello ",  u"sen ",    u"merhaba ", u"can you ", u"could you ",
        u"would you ", u"will you ", u"please ", u"i want ", u"i need ",  u"i'd like "};
    // At most one filler goes, the first in table order that starts the message: "Can you
    // recommend a good book" becomes "Recommend a good book".
    QString rest = trimmed;
    for (const char16_t* filler : fillers) {
        const QStringView f(filler);
        if (lower.startsWith(f)) {
            // The filler was matched in the lower-case copy, whose length in code units may differ
            // from the original, so it is measured in characters and cut from the original by that
            // count.
            rest = trimmed.mid(Graphemes::prefix(trimmed, Graphemes::count(f.toString())).size());
            break;
        }
    }
    QString title = upperFirst(nonEmptyWords(rest, 5).join(u' '));
    const Clusters c(title);
    qsizetype n = c.size();
    while (n > 0 && isTitlePunctuation(c.at(n - 1)))
        --n;
    // From here on only offsets are read from c; its view was taken of the title before this
    // change.
    title.truncate(c.offset(n));
    // Up to 35 characters are kept whole. A longer title is cut at the last space within its first
    // 35 and gets dots; without such a space it stays long.
    if (n >= 36) {
        const QString first = title.left(c.offset(35));
        const qsizetype space = first.lastIndexOf(u' ');
        if (space >= 0)
            title = first.left(space) + QStringLiteral("...");
    }
    return title.isEmpty() ? kNewChat : title;
}

QString cleanupResponse(const QString& reply, bool stoppedAtTokenLimit)
{
    QList<Segment> segments = segmentsOf(reply);
    if (segments.isEmpty())
        return reply;

    // The reply is trimmed once, at the ends that are visible text.
    if (segments.front().kind == Kind::prose)
        segments.front().text = trimmedBy(segments.front().text, isBlankCluster, true, false);
    if (segments.back().kind == Kind::prose)
        segments.back().text = trimmedBy(segments.back().text, isBlankCluster, false, true);
    // Prose that was only blank at an end of the reply is gone now, so the last segment may become
    // code or reasoning, which the check further down relies on.
    segments.removeIf([](const Segment& s) { return s.kind == Kind::prose && s.text.isEmpty(); });
    if (segments.isEmpty())
        return QString();

    for (qsizetype i = 0; i < segments.size(); ++i) {
        // The last segment has already lost its trailing blanks; the others must keep theirs
        // before the code or reasoning that follows.
        if (segments[i].kind == Kind::prose)
            segments[i].text = dropRepeatedSentences(segments[i].text, i + 1 < segments.size());
    }

    // The cuts below remove the rest of the text, so they apply only when the
    // reply ends in visible text, and only to that last stretch.
    QString before;
    for (qsizetype i = 0; i + 1 < segments.size(); ++i)
        before += segments[i].text;
    Segment& last = segments.back();
    if (last.kind != Kind::prose)
        return before + last.text;
    // Only a reply stopped by the limit can be presumed cut off; a finished one may well end
    // without punctuation.
    if (stoppedAtTokenLimit)
        last.text = cutDanglingTail(last.text);
    // The whole text goes in because the last 30 words may reach back past this stretch; the start
    // offset lets cutWordLoop() notice that and leave the reply alone.
    return cutWordLoop(before + last.text, before.size());
}

// Distinct shared words divided by all distinct words, without regard to case or order. "a b c"
// and "b c d" share 2 of 4 and score 0.5. Two empty texts share the one empty word and score 1.0.
double similarity(const QString& a, const QString& b)
{
    const QStringList wa = allWords(a.toLower());
    const QStringList wb = allWords(b.toLower());
    const QSet<QString> sa(wa.begin(), wa.end());
    const QSet<QString> sb(wb.begin(), wb.end());
    qsizetype both = 0;
    for (const QString& w : sa)
        both += sb.contains(w) ? 1 : 0;
    const qsizetype either = sa.size() + sb.size() - both;
    return either == 0 ? 0.0 : double(both) / double(either);
}

// Appends the fragment and, once the window exceeds guardWindowTrigger, compares its last
// guardPartLength characters with the equally long part just before them.
GuardStep guardStep(const QString& window, const QString& fragment)
{
    GuardStep step{false, window + fragment};
    const Clusters c(step.window);
    const qsizetype n = c.size();
    if (n <= guardWindowTrigger)
        return step;
    // Both indexes stay in range only if guardWindowTrigger is not set below twice guardPartLength
    // less one.
    const qsizetype latestAt = c.offset(n - guardPartLength);
    const qsizetype earlierAt = c.offset(n - 2 * guardPartLength);
    const QString latest = step.window.mid(latestAt);
    const QString earlier = step.window.mid(earlierAt, latestAt - earlierAt);
    if (similarity(latest, earlier) > guardSimilarityLimit) {
        step.repeating = true;
        return step;
    }
    // Keeps just the newest characters, so the window does not grow with the length of the reply.
    if (n > guardWindowKeep)
        step.window = step.window.mid(c.offset(n - guardWindowKeep));
    return step;
}

// Once tripped, the guard refuses every later fragment without looking at it. The fragment that
// trips it is refused as well, so the caller should add a fragment only on true.
bool ContinuationGuard::accept(const QString& fragment)
{
    if (m_tripped)
        return false;
    GuardStep step = guardStep(m_window, fragment);
    m_window = std::move(step.window);
    m_tripped = step.repeating;
    return !m_tripped;
}

bool offersContinuation(const QString& cleanedReply, bool stoppedAtTokenLimit, int continueCount)
{
    // The limit on continuations comes first and holds even for a reply stopped by the token
    // limit.
    if (continueCount >= maxContinues)
        return false;
    if (stoppedAtTokenLimit)
        return true;
    // A text has at least as many code units as characters.
    return cleanedReply.size() >= continueThreshold && Graphemes::count(cleanedReply) >= continueThreshold;
}

} // namespace ChatTextRules
