#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// The Hub's web pages that the model hub and the import sheet open in the browser, and the
// one way they are opened (tests install their own opener and read the addresses).
namespace HubLinks {

// The Hub's model list limited to the MLX library and models of at most 70 billion parameters.
QUrl browseMlxModels();
// A repository's page on the Hub; invalid for an id that is not owner/name.
QUrl modelPage(const QString& repositoryId);
// The "mlx-community" organisation's page.
QUrl organisationPage();

// Opens `url` in the default browser (or hands it to the installed opener).
void open(const QUrl& url);
// nullptr restores the desktop's own opener.
void setOpener(std::function<void(const QUrl&)> opener);

} // namespace HubLinks
