/*
 * Turns an extraction error into a readable text and a short name; the agent hands both to the
 * job's failed outcome.
 */
#include "MemoryExtractionError.h"

QString errorDescription(MemoryExtractionError error, const QString& detail)
{
    switch (error) {
    case MemoryExtractionError::extractionFailed:
        return QStringLiteral("Memory extraction failed: ") + detail;
    // `detail` is ignored here.
    case MemoryExtractionError::modelNotLoaded:
        return QStringLiteral("LLM model not loaded");
    }
    return {};
}

// UnloadedModelRunner spells out the name modelNotLoaded itself, so a rename here has to be
// repeated there to keep the two equal.
QString errorName(MemoryExtractionError error)
{
    switch (error) {
    case MemoryExtractionError::extractionFailed:
        return QStringLiteral("extractionFailed");
    case MemoryExtractionError::modelNotLoaded:
        return QStringLiteral("modelNotLoaded");
    }
    return {};
}
