#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hub {

// `owner/name`: each part made of letters, digits, ".", "_" and "-", neither empty, "." nor "..".
bool isValidRepoId(std::string_view repoId);
// Throws HubError(RefusedName) naming the id when it is not valid.
void checkRepoId(std::string_view repoId);

// The location of a listed repository path inside `folder`. The path must be relative, use "/"
// between parts, have no empty, "." or ".." part, no part over 255 bytes, no backslash or
// control character, and must stay inside `folder` once existing links are resolved. Throws
// HubError(RefusedName) naming the path otherwise. Nothing is created.
std::filesystem::path checkedRepoFilePath(const std::filesystem::path& folder, std::string_view relativePath);

} // namespace hub
