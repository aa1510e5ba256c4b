/*
 * Pairs each memory category with the text it is stored under; the reverse lookup goes through
 * rawValue(), so both directions share one switch.
 */
#include "MemoryCategory.h"

QString rawValue(MemoryCategory category)
{
    switch (category) {
    case MemoryCategory::personal:
        return QStringLiteral("personal");
    case MemoryCategory::preference:
        return QStringLiteral("preference");
    case MemoryCategory::fact:
        return QStringLiteral("fact");
    case MemoryCategory::context:
        return QStringLiteral("context");
    case MemoryCategory::relationship:
        return QStringLiteral("relationship");
    }
    // Reached only by a value outside the enum.
    return QString();
}

QList<MemoryCategory> allMemoryCategories()
{
    return {MemoryCategory::personal, MemoryCategory::preference, MemoryCategory::fact,
            MemoryCategory::context, MemoryCategory::relationship};
}

std::optional<MemoryCategory> memoryCategoryFromRawValue(const QString& text)
{
    // Exact comparison: "fact" is found, while "Fact" and empty text give nullopt.
    for (MemoryCategory category : allMemoryCategories()) {
        if (rawValue(category) == text)
            return category;
    }
    return std::nullopt;
}
