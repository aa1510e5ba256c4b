/*
 * Builds web addresses on RepositoryInput's base URL and sends them through one function, which
 * prefers an installed opener to the desktop's.
 */
#include "HubLinks.h"

#include "Core/AI/RepositoryInput.h"
#include "Core/Download/RepositoryFolder.h"

#include <QDesktopServices>

namespace HubLinks {

namespace {
std::function<void(const QUrl&)>& opener()
{
    // Constructed empty on first use and shared by open and setOpener, so initialization order
    // across files does not matter.
    static std::function<void(const QUrl&)> installed;
    return installed;
}
} // namespace

QUrl browseMlxModels()
{
    return QUrl(RepositoryInput::hubBaseUrl() +
                QStringLiteral("/models?num_parameters=min:0,max:70B&library=mlx&sort=trending"));
}

QUrl modelPage(const QString& repositoryId)
{
    // Only a checked id becomes part of an address.
    if (!RepositoryFolder::isValidId(repositoryId))
        return {};
    return QUrl(RepositoryInput::hubBaseUrl() + QLatin1Char('/') + repositoryId);
}

QUrl organisationPage()
{
    return QUrl(RepositoryInput::hubBaseUrl() + QStringLiteral("/mlx-community"));
}

void open(const QUrl& url)
{
    // modelPage answers a malformed id with an empty QUrl, which is invalid, so such a request
    // ends here.
    if (!url.isValid())
        return;
    if (opener())
        opener()(url);
    else
        QDesktopServices::openUrl(url);
}

void setOpener(std::function<void(const QUrl&)> replacement)
{
    opener() = std::move(replacement);
}

} // namespace HubLinks
