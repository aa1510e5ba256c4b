/*
 * Maps a memory category to its user-facing name and to its symbol name through two switches
 * without a default, so a compiler that warns about unhandled enumerators points at both when a
 * category is added. A value outside the enum gives a null QString.
 */
#include "MemoryCategoryPresentation.h"

// The consolidation prompt quotes this name too, so changing it also changes what the model reads.
QString displayName(MemoryCategory category)
{
    switch (category) {
    case MemoryCategory::personal:
        return QStringLiteral("Personal");
    case MemoryCategory::preference:
        return QStringLiteral("Preferences");
    case MemoryCategory::fact:
        return QStringLiteral("Facts");
    case MemoryCategory::context:
        return QStringLiteral("Context");
    case MemoryCategory::relationship:
        return QStringLiteral("Relationships");
    }
    return {};
}

QString symbolName(MemoryCategory category)
{
    switch (category) {
    case MemoryCategory::personal:
        return QStringLiteral("person.fill");
    case MemoryCategory::preference:
        return QStringLiteral("heart.fill");
    case MemoryCategory::fact:
        return QStringLiteral("lightbulb.fill");
    case MemoryCategory::context:
        return QStringLiteral("folder.fill");
    case MemoryCategory::relationship:
        return QStringLiteral("person.2.fill");
    }
    return {};
}
