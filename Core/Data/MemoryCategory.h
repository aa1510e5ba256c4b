#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace MemoryCategories {
Q_NAMESPACE

// The kind of a long-term memory; stored by its raw text (the case name).
enum class MemoryCategory { personal, preference, fact, context, relationship };
Q_ENUM_NS(MemoryCategory)

} // namespace MemoryCategories

using MemoryCategories::MemoryCategory;

QString rawValue(MemoryCategory category);
// No category for any other text, including a raw value in another letter case.
std::optional<MemoryCategory> memoryCategoryFromRawValue(const QString& text);
// Every category, in declaration order.
QList<MemoryCategory> allMemoryCategories();
