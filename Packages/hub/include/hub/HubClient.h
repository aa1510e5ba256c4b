#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hub/CancelToken.h"
#include "hub/DownloadProgress.h"

namespace hub {

struct HubClientOptions {
    // Where repositories land: <downloadBase>/<owner>/<name>. The application passes its
    // weights cache.
    std::filesystem::path downloadBase;
    // The Hub's address; empty means HF_ENDPOINT, else the public Hub.
    std::string endpoint;
    // Bearer token sent only to the endpoint's own origin; nothing means HF_TOKEN when set.
    std::optional<std::string> token;
    // Time source that paces progress reports; empty means the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // A transfer slower than `lowSpeedBytesPerSecond` for `lowSpeedTime` fails as stalled.
    int64_t lowSpeedBytesPerSecond = 1024;
    std::chrono::seconds lowSpeedTime{60};
    // A file whose transfer fails on the way (cut short, stalled, a 5xx answer) is tried up to
    // this many times in all, each try resuming from the bytes already on disk; the first
    // retry waits `retryBackoff`, each later one twice as long as the one before.
    int downloadAttempts = 3;
    std::chrono::milliseconds retryBackoff{1000};
};

// The model-hub client: snapshot downloads of a repository into the download base, and the
// local folder of a repository id. One client may serve several threads; each call keeps its
// own transfer state.
class HubClient {
public:
    static constexpr const char* kDefaultEndpoint = "https://huggingface.co";
    static constexpr std::chrono::milliseconds kProgressInterval{100};

    explicit HubClient(std::filesystem::path downloadBase);
    explicit HubClient(HubClientOptions options);

    const std::string& endpoint() const { return m_endpoint; }
    const std::filesystem::path& downloadBase() const { return m_options.downloadBase; }

    // <downloadBase>/<owner>/<name>, without touching the disk. Throws HubError(RefusedName).
    std::filesystem::path localRepoFolder(const std::string& repoId) const;

    // Brings the files of `repoId` at `revision` whose paths match one of `patterns` (all files
    // when empty) into the repository's local folder and returns it. Online, it fetches the
    // listing and downloads only what is missing or changed; when the Hub cannot be reached
    // (or answers 5xx) and a complete local snapshot of those files exists, that folder is
    // returned instead. `progress` is called on this thread at most every 100 ms; `cancel`
    // is checked between blocks. A file that cannot be fetched fails the call with a short
    // error naming it. Throws HubError.
    std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                   const std::vector<std::string>& patterns,
                                   const ProgressHandler& progress = {},
                                   const CancelToken* cancel = nullptr) const;

    // The local folder when the client's marker says that every file of `repoId` at
    // `revision` matching `patterns` is on disk, complete; nothing otherwise.
    std::optional<std::filesystem::path>
    completeLocalSnapshot(const std::string& repoId, const std::string& revision,
                          const std::vector<std::string>& patterns) const;

private:
    HubClientOptions m_options;
    std::string m_endpoint;
};

} // namespace hub
