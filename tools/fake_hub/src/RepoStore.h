#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakehub {

struct RepoFile {
    std::string path; // relative, "/"-separated
    int64_t size = 0;
    std::string gitOid; // sha1 of the git blob
    std::string sha256; // set for LFS files
    bool lfs = false;
};

struct RepoSnapshot {
    std::string id;
    std::string commit;
    std::vector<RepoFile> files; // sorted by path
    std::vector<std::string> directories;

    const RepoFile* find(const std::string& path) const;
};

// Reads repositories from disk on each request, hashing only files that changed.
class RepoStore {
public:
    explicit RepoStore(std::filesystem::path root);

    std::optional<RepoSnapshot> load(const std::string& owner, const std::string& name);
    std::filesystem::path fileLocation(const std::string& repoId, const std::string& path) const;
    void setLfsThreshold(int64_t bytes);

    static bool isSafeRepoPart(const std::string& part);

private:
    struct CachedHash {
        int64_t size = 0;
        std::filesystem::file_time_type mtime;
        std::string gitOid;
        std::string sha256;
    };
    std::filesystem::path m_root;
    int64_t m_lfsThreshold = 10 * 1024 * 1024;
    std::mutex m_mutex;
    std::map<std::string, CachedHash> m_hashes;
};

} // namespace fakehub
