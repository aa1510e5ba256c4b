/*
 * Turns a model's free-form reply into a list of memories in two passes over the JSON array found
 * in it. The first pass checks the shape and gives up the whole reply on one malformed element;
 * the second drops single elements that are well formed but unusable. An empty list therefore
 * means nothing usable, whatever the cause.
 */
#include "MemoryReplyParser.h"

#include "Core/Services/Console.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

void log(const QString& text)
{
    Console::line(QStringLiteral("[MemoryExtractionAgent] ") + text);
}

} // namespace

namespace MemoryReplyParser {

QList<ParsedMemory> parse(const QString& reply, int* dropped)
{
    // Set at once so that the early returns leave 0: a reply rejected as a whole is not counted as
    // dropped elements.
    if (dropped)
        *dropped = 0;
    // Text around the array is cut away: in "Ok: [] done" the brackets are at 4 and 5, so mid(4,
    // 2) gives "[]". A stray bracket in the surrounding text widens the cut and can make the JSON
    // invalid.
    const qsizetype open = reply.indexOf(QLatin1Char('['));
    const qsizetype close = reply.lastIndexOf(QLatin1Char(']'));
    if (open < 0 || close < 0 || close < open) {
        log(QStringLiteral("No JSON array found in response"));
        return {};
    }
    const QString cut = reply.mid(open, close - open + 1);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(cut.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        log(QStringLiteral("JSON parse error: ") + parseError.errorString());
        return {};
    }
    if (!document.isArray()) {
        log(QStringLiteral("JSON parse error: the reply is not a JSON array"));
        return {};
    }
    // Every element must carry text content and category, or the reply is
    // not trusted at all: a half-understood reply stores nothing.
    const QJsonArray elements = document.array();
    for (qsizetype i = 0; i < elements.size(); ++i) {
        const QJsonObject element = elements.at(i).toObject();
        if (!elements.at(i).isObject() || !element.value(QStringLiteral("content")).isString() ||
            !element.value(QStringLiteral("category")).isString()) {
            log(QStringLiteral("JSON parse error: element %1 lacks a text \"content\" or \"category\"")
                    .arg(i));
            return {};
        }
    }

    QList<ParsedMemory> memories;
    int unusable = 0;
    int beyondLimit = 0;
    for (const QJsonValue& value : elements) {
        const QJsonObject element = value.toObject();
        const QString content = element.value(QStringLiteral("content")).toString();
        const QString categoryText = element.value(QStringLiteral("category")).toString();
        const auto category = memoryCategoryFromRawValue(categoryText);
        if (!category) {
            log(QStringLiteral("Dropped memory with unknown category: ") + categoryText.left(40));
            ++unusable;
            continue;
        }
        // Trimming serves the test alone; the content is kept with its outer spaces. The length is
        // counted in UTF-16 units.
        if (content.trimmed().isEmpty() || content.size() > maxContentLength) {
            log(QStringLiteral("Dropped memory with empty or overlong content"));
            ++unusable;
            continue;
        }
        // Checked last, so unusable elements take no place within the limit.
        if (memories.size() >= maxMemories) {
            ++beyondLimit;
            continue;
        }
        memories.append(ParsedMemory{content, *category});
    }
    if (beyondLimit > 0)
        log(QStringLiteral("Dropped %1 memories beyond the first %2").arg(beyondLimit).arg(maxMemories));
    // Two unusable elements and one past the limit give 3; compaction then keeps the category
    // unmerged.
    if (dropped)
        *dropped = unusable + beyondLimit;
    return memories;
}

} // namespace MemoryReplyParser
