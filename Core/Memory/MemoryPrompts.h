#pragma once

#include "Core/Background/BackgroundTask.h"
#include "Core/Data/MemoryCategory.h"

#include <QList>
#include <QString>

// The requests the memory agent sends to the model.
namespace MemoryPrompts {

QString extractionSystemPrompt();
// The head, one "[role]: content" line per message, and the tail.
QString extractionUserPrompt(const QList<MessageSnapshot>& messages);

QString consolidationSystemPrompt();
// `contents` newest first; the target is half their count, rounded down.
QString consolidationPrompt(MemoryCategory category, const QStringList& contents);

} // namespace MemoryPrompts
