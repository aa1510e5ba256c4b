/*
 * Checks a repository id against a short list of allowed characters and only then joins it to a
 * base folder, so that no extra separator or ".." step gets into the path.
 */
#include "RepositoryFolder.h"

#include <QDir>
#include <QStringList>

namespace RepositoryFolder {

namespace {
// The ranges are plain ASCII, so accented letters are refused too, as are spaces and backslashes.
bool isValidPart(const QString& part)
{
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
        return false;
    for (const QChar c : part) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                        u == u'.' || u == u'_' || u == u'-';
        if (!ok)
            return false;
    }
    return true;
}
} // namespace

bool isValidId(const QString& repositoryId)
{
    // Splitting keeps empty parts: "a//b" gives three and "/b" an empty first one, so both are
    // refused.
    const QStringList parts = repositoryId.split(u'/');
    return parts.size() == 2 && isValidPart(parts[0]) && isValidPart(parts[1]);
}

std::optional<QString> inside(const QString& base, const QString& repositoryId)
{
    if (!isValidId(repositoryId))
        return std::nullopt;
    return QDir(base).filePath(repositoryId);
}

} // namespace RepositoryFolder
