#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// What the user typed into the import sheet, turned into a Hub repository id.
namespace RepositoryInput {

// The Hub's web address: HF_ENDPOINT when set, else the public Hub; no trailing "/".
QString hubBaseUrl();

// "owner/name" for an id, a bare name (taken from mlx-community) or a web address of a
// repository on the Hub at `hubBase`; none when the text is none of those. Only ids of
// letters, digits, '.', '_' and '-' with no "." or ".." part pass, and an address only
// when its host and port are the Hub's.
std::optional<QString> parseHuggingFaceInput(const QString& text, const QUrl& hubBase);

} // namespace RepositoryInput
