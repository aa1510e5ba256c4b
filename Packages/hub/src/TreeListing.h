#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hub {

// One file of a repository listing.
struct RemoteFile {
    std::string path;
    int64_t size = 0;
    std::string oid;    // what identifies this content: the LFS sha256, else the git oid
    std::string sha256; // the LFS oid when the listing gives one
};

// Reads the pages of the Hub's recursive tree answer (each a JSON array of entries). Folders
// are skipped. Every file path is checked against `folder` (HubError RefusedName naming it); a
// malformed answer is HubError InvalidResponse naming `repoId`.
std::vector<RemoteFile> parseTreeListing(const std::vector<std::string>& pages, const std::string& repoId,
                                         const std::filesystem::path& folder);

// The target of a `Link: <url>; rel="next"` header, or "" when there is none.
std::string nextPageLink(const std::string& linkHeader);

} // namespace hub
