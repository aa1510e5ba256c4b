/*
 * Gives each of the store service's own errors its fixed text; a value outside the enum yields a
 * null QString.
 */
#include "MemoryError.h"

QString errorDescription(MemoryError error)
{
    switch (error) {
    case MemoryError::notConfigured:
        return QStringLiteral("The memory manager has no object store context configured");
    case MemoryError::duplicateMemory:
        return QStringLiteral("This memory already exists");
    case MemoryError::invalidContent:
        return QStringLiteral("Invalid memory content");
    }
    return QString();
}
