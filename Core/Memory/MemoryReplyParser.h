#pragma once

#include "Core/Data/MemoryCategory.h"

#include <QList>
#include <QString>

// One memory the model proposed: its text as written and a known category.
struct ParsedMemory {
    QString content;
    MemoryCategory category;

    bool operator==(const ParsedMemory&) const = default;
};

// Reads the model's reply to an extraction or consolidation request. The
// reply is outside input: the JSON array between the first "[" and the last
// "]" is decoded, and elements are kept only with a text "content" and one of
// the five category names; whatever is dropped is logged, and counted in
// *dropped when given. Never fails.
namespace MemoryReplyParser {

// Most memories taken from one reply; the rest are dropped.
constexpr int maxMemories = 50;
// Longest content kept, in characters; a longer one is dropped, not cut.
constexpr int maxContentLength = 1000;

QList<ParsedMemory> parse(const QString& reply, int* dropped = nullptr);

} // namespace MemoryReplyParser
