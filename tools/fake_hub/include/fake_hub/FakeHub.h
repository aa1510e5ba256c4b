#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_hub/RepoScript.h"

namespace fakehub {

// One request as the fake Hub received it.
struct RecordedRequest {
    std::string method;
    std::string target; // as sent, still percent-encoded, with the query
    std::string path;   // decoded path without the query
    std::string query;
    std::map<std::string, std::string> headers; // names lower-cased

    std::string header(const std::string& lowerName) const;
};

// A loopback HTTP/1.1 server that serves a folder of repositories (<root>/<owner>/<name>/...)
// the way the model Hub does:
//   GET  /api/models/<id>                      model info ("id", "sha", "tags", "siblings")
//   GET  /api/models/<id>/revision/<rev>       the same for a revision
//   GET  /api/models/<id>/tree/<rev>[/<dir>]   file tree; "?recursive=true" lists every level
//   GET  /<id>/raw/<rev>/<path>                a file
//   GET, HEAD /<id>/resolve/<rev>/<path>       a download, with Range, ETag and X-Repo-Commit;
//                                              large (LFS) files are redirected to /_lfs/...
// A revision is "main" or the repository's commit hash. Thread-safe.
class FakeHub {
public:
    explicit FakeHub(std::filesystem::path root);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // Binds a free port on 127.0.0.1 and starts serving. Throws std::runtime_error.
    void start();
    void stop();

    uint16_t port() const;
    std::string baseUrl() const; // "http://127.0.0.1:<port>"
    const std::filesystem::path& root() const;

    void setScript(const std::string& repoId, RepoScript script);
    void clearScripts();
    // Files at least this large (and files of LFS types) are stored in LFS; LFS files are
    // redirected when `redirectLfs` is on.
    void setLfsThreshold(int64_t bytes);
    void setRedirectLfs(bool on);
    // Authority ("host:port") used in LFS redirects; empty means the request's own Host.
    void setRedirectAuthority(std::string authority);

    std::vector<RecordedRequest> requests() const;
    void clearRequests();

    // The commit hash the fake Hub reports for a repository ("" when it does not exist).
    std::string commitOf(const std::string& repoId) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace fakehub
