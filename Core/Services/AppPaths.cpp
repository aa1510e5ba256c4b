/*
 * Builds the application's paths as strings from the standard locations and one environment
 * variable. Nothing here creates a folder or checks that it exists; that is left to whoever uses
 * the path.
 */
#include "AppPaths.h"

#include <QDir>
#include <QStandardPaths>

namespace AppPaths {

QString settingsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Quorlin");
}

QString settingsFile()
{
    return settingsFolder() + QStringLiteral("/Quorlin.json");
}

QString applicationSupport()
{
    // GenericDataLocation, not AppDataLocation, which would nest "Quorlin" twice.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Quorlin");
}

QString customModels()
{
    return applicationSupport() + QStringLiteral("/CustomModels");
}

QString documents()
{
    // The environment wins over user-dirs.dirs, which is all QStandardPaths reads.
    const QString fromEnv = qEnvironmentVariable("XDG_DOCUMENTS_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Without the fallback an empty location would make weightsCache() return
    // "/huggingface/models", at the root of the file system.
    return docs.isEmpty() ? QDir::homePath() + QStringLiteral("/Documents") : docs;
}

QString weightsCache()
{
    return documents() + QStringLiteral("/huggingface/models");
}

} // namespace AppPaths
