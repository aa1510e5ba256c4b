/*
 * Builds memory records and computes the key by which equal texts are recognised. The constructor
 * stamps the times and derives contentHash from the content through the static hash, which
 * lower-cases, trims and then hashes the text. The setters each change one member and announce it,
 * and recordAccess works through them.
 */
#include "Memory.h"

#include "Core/Services/Clock.h"

namespace {

// White space and line breaks: tab, the line breaks U+000A-U+000D, U+0085,
// U+2028, U+2029 and every Unicode space separator.
bool isTrimmable(char32_t c)
{
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029)
        return true;
    // This category covers the plain space, the no-break space U+00A0 and the ideographic space
    // U+3000. The zero-width space U+200B is a format character and stays.
    return QChar::category(c) == QChar::Separator_Space;
}

QString trimmedCodePoints(const QString& text)
{
    // Whole code points are tested, so a character outside the basic plane is never split into its
    // surrogates.
    const QList<uint> points = text.toUcs4();
    qsizetype begin = 0;
    qsizetype end = points.size();
    while (begin < end && isTrimmable(points[begin]))
        ++begin;
    // The end > begin test stops text made only of white space from being trimmed past its start;
    // it gives an empty string.
    while (end > begin && isTrimmable(points[end - 1]))
        --end;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData() + begin), end - begin);
}

} // namespace

Memory::Memory(QUuid id, const QString& content, MemoryCategory category, QUuid sourceConversationId,
               bool isManuallyAdded, QObject* parent)
    : PersistentRecord(parent), m_id(id), m_content(content), m_category(category),
      m_sourceConversationId(sourceConversationId), m_isManuallyAdded(isManuallyAdded),
      m_contentHash(hash(content))
{
    m_createdAt = Clock::current().now();
    m_updatedAt = Clock::current().now();
}

QString Memory::hash(const QString& text)
{
    // QString::toLower applies the full (unconditional) Unicode lower-case mapping.
    const QByteArray bytes = trimmedCodePoints(text.toLower()).toUtf8();
    // "A " becomes "a", a single byte 97: 5381 * 33 + 97 = 177670, written as 2b606. Changing any
    // step makes new keys disagree with those computed earlier.
    quint64 h = 5381;
    for (const char byte : bytes)
        h = h * 33 + static_cast<quint8>(byte);
    return QString::number(h, 16);
}

void Memory::recordAccess()
{
    // Going through the setters makes both changes count as edits of the record and reach
    // listeners. updatedAt is left alone.
    setAccessCount(m_accessCount + 1);
    setLastAccessedAt(Clock::current().now());
}

// Each setter touches only its own member: setContent does not recompute contentHash, so code that
// changes the text must set both.
#define QUORLIN_SETTER(Type, setter, member, signal)                                                         \
    void Memory::setter(Type value)                                                                          \
    {                                                                                                        \
        if (member == value)                                                                                 \
            return;                                                                                          \
        member = value;                                                                                      \
        didChange();                                                                                         \
        emit signal();                                                                                       \
    }

QUORLIN_SETTER(QUuid, setId, m_id, idChanged)
QUORLIN_SETTER(const QString&, setContent, m_content, contentChanged)
QUORLIN_SETTER(MemoryCategory, setCategory, m_category, categoryChanged)
QUORLIN_SETTER(const QDateTime&, setCreatedAt, m_createdAt, createdAtChanged)
QUORLIN_SETTER(const QDateTime&, setUpdatedAt, m_updatedAt, updatedAtChanged)
QUORLIN_SETTER(qint64, setAccessCount, m_accessCount, accessCountChanged)
QUORLIN_SETTER(const QDateTime&, setLastAccessedAt, m_lastAccessedAt, lastAccessedAtChanged)
QUORLIN_SETTER(QUuid, setSourceConversationId, m_sourceConversationId, sourceConversationIdChanged)
QUORLIN_SETTER(bool, setIsManuallyAdded, m_isManuallyAdded, isManuallyAddedChanged)
QUORLIN_SETTER(const QString&, setContentHash, m_contentHash, contentHashChanged)

#undef QUORLIN_SETTER
