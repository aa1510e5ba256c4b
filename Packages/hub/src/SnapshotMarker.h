#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TreeListing.h"

namespace hub {

// The client's record of a finished snapshot, written last into the repository folder: the
// revision asked for, its commit, the repository's whole listing at that commit, and the files
// that were verified on disk (path to size and oid). A folder without it, or whose files no
// longer match it, is not a complete snapshot.
struct SnapshotMarker {
    static constexpr const char* kFileName = ".quorlin-snapshot";
    static constexpr int kVersion = 1;

    struct Verified {
        int64_t size = 0;
        std::string oid;
    };

    std::string revision;
    std::string commit;
    std::vector<RemoteFile> listing;
    std::map<std::string, Verified> verified;

    // Nothing when missing, unreadable or of another version.
    static std::optional<SnapshotMarker> load(const std::filesystem::path& folder);
    // Written to a temporary name and renamed; throws HubError(Disk).
    void save(const std::filesystem::path& folder) const;
    static void remove(const std::filesystem::path& folder);
};

} // namespace hub
