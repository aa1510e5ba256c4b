/*
 * Reduces typed text to a candidate id by one of three routes (web address, bare name, or the text
 * as it stands), after which every candidate has to pass the same RepositoryFolder::isValidId
 * check.
 */
#include "RepositoryInput.h"

#include "Core/Download/RepositoryFolder.h"

#include <QStringList>

namespace RepositoryInput {

QString hubBaseUrl()
{
    QString base = qEnvironmentVariable("HF_ENDPOINT").trimmed();
    if (base.isEmpty())
        base = QStringLiteral("https://huggingface.co");
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

std::optional<QString> parseHuggingFaceInput(const QString& text, const QUrl& hubBase)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;

    QString id;
    const QString hubHost = hubBase.host();
    if (!hubHost.isEmpty() && trimmed.contains(hubHost)) {
        const QUrl url(trimmed, QUrl::StrictMode);
        // The address must lead to the configured Hub, not to a host that merely names it.
        const bool web = url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
        // A port that is not written reads as -1, so two addresses without one match, while ":443"
        // written on one side alone does not.
        if (!url.isValid() || !web || url.host().isEmpty() ||
            url.host().compare(hubHost, Qt::CaseInsensitive) != 0 || url.port(-1) != hubBase.port(-1)) {
            return std::nullopt;
        }
        const QStringList parts = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.size() < 2)
            return std::nullopt;
        // Further parts are dropped: "/owner/name/tree/main" gives "owner/name".
        id = parts[0] + QLatin1Char('/') + parts[1];
    } else if (!trimmed.contains(QLatin1Char('/'))) {
        id = QStringLiteral("mlx-community/") + trimmed;
    } else {
        id = trimmed;
    }
    if (!RepositoryFolder::isValidId(id))
        return std::nullopt;
    return id;
}

} // namespace RepositoryInput
