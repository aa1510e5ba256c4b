#pragma once

#include <QString>

#include <optional>

// Hub repository ids come from outside (the catalog, the user); they become
// folder names only after this check.
namespace RepositoryFolder {

// `owner/name`: letters, digits, '.', '_' and '-', neither part empty, "." or "..".
bool isValidId(const QString& repositoryId);

// The repository's folder below `base`, or none when the id is not valid.
std::optional<QString> inside(const QString& base, const QString& repositoryId);

} // namespace RepositoryFolder
