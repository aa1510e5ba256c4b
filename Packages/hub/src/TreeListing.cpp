/*
 * Reads a repository's paged file listing: one function finds the address of the next page in a
 * Link header, the other turns the collected page bodies into RemoteFile records. Parsing is all
 * or nothing, as one bad entry throws and no partial list is returned. Each path is checked
 * against the target folder before its record is accepted, and for LFS entries the hash and size
 * of the LFS object take the place of the entry's own.
 */
#include "TreeListing.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "hub/HubError.h"
#include "hub/RepoPaths.h"

namespace hub {

namespace {

// Far above any real file, low enough that sums over a whole listing cannot overflow.
constexpr int64_t kMaxFileSize = int64_t{1} << 48;

bool isHex(const std::string& text, size_t length)
{
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

} // namespace

std::string nextPageLink(const std::string& linkHeader)
{
    // <https://host/path?cursor=...>; rel="next", <...>; rel="prev"
    size_t start = 0;
    while ((start = linkHeader.find('<', start)) != std::string::npos) {
        const size_t end = linkHeader.find('>', start);
        if (end == std::string::npos)
            return {};
        // Parameters reach up to the next '<', so a rel is matched to its own link: in <u1>;
        // rel="prev", <u2>; rel="next" the first pass sees only "prev", and the second returns u2.
        const size_t next = linkHeader.find('<', end);
        const std::string params =
            linkHeader.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
        if (params.find("rel=\"next\"") != std::string::npos ||
            params.find("rel=next") != std::string::npos) {
            return linkHeader.substr(start + 1, end - start - 1);
        }
        // Goes on from the closing '>', so the next search cannot find the same link again.
        start = end;
    }
    return {};
}

std::vector<RemoteFile> parseTreeListing(const std::vector<std::string>& pages, const std::string& repoId,
                                         const std::filesystem::path& folder)
{
    const auto invalid = [&](const std::string& why) {
        return HubError(HubErrorKind::InvalidResponse, "file listing of " + repoId + " is malformed: " + why);
    };
    nlohmann::json listing = nlohmann::json::array();
    for (const auto& body : pages) {
        nlohmann::json page = nlohmann::json::parse(body, nullptr, false);
        if (page.is_discarded())
            throw invalid("not JSON");
        if (!page.is_array())
            throw invalid("not an array");
        // Pages are merged before the entries are read, so the duplicate check below also works
        // across pages.
        for (auto& entry : page)
            listing.push_back(std::move(entry));
    }

    std::vector<RemoteFile> files;
    std::set<std::string> seen;
    for (const auto& entry : listing) {
        if (!entry.is_object())
            throw invalid("an entry is not an object");
        const auto type = entry.find("type");
        // An entry without a type is treated as a file.
        if (type != entry.end() && type->is_string() && *type == "directory")
            continue;
        const auto path = entry.find("path");
        const auto size = entry.find("size");
        if (path == entry.end() || !path->is_string())
            throw invalid("an entry has no path");
        RemoteFile file;
        file.path = path->get<std::string>();
        // Called only for its checks; the returned path is not needed. A bad name throws
        // RefusedName here, not InvalidResponse.
        checkedRepoFilePath(folder, file.path);
        // The type test must come before get, which would throw a JSON exception on a string.
        if (size == entry.end() || !size->is_number_integer() || size->get<int64_t>() < 0) {
            throw invalid("no valid size for " + file.path);
        }
        file.size = size->get<int64_t>();
        if (file.size > kMaxFileSize)
            throw invalid("implausible size for " + file.path);
        if (auto oid = entry.find("oid"); oid != entry.end() && oid->is_string())
            file.oid = oid->get<std::string>();
        if (auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
            const auto lfsOid = lfs->find("oid");
            if (lfsOid == lfs->end() || !lfsOid->is_string() || !isHex(lfsOid->get<std::string>(), 64)) {
                throw invalid("bad LFS oid for " + file.path);
            }
            file.sha256 = lfsOid->get<std::string>();
            // Lower case matches the form Sha256::hexDigest returns, so the two can be compared as
            // plain text.
            std::transform(file.sha256.begin(), file.sha256.end(), file.sha256.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            // For an LFS file both fields hold the content hash from here on.
            file.oid = file.sha256;
            // A missing or out-of-range LFS size is ignored and the entry's own size, checked
            // above, stays.
            if (auto lfsSize = lfs->find("size"); lfsSize != lfs->end() && lfsSize->is_number_integer() &&
                                                  lfsSize->get<int64_t>() >= 0 &&
                                                  lfsSize->get<int64_t>() <= kMaxFileSize) {
                file.size = lfsSize->get<int64_t>();
            }
        }
        // insert reports false for a path already present, so each file appears once in the
        // result.
        if (!seen.insert(file.path).second)
            throw invalid("path listed twice: " + file.path);
        files.push_back(std::move(file));
    }
    return files;
}

} // namespace hub
