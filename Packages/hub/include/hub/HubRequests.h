#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hub {

class CancelToken;
class HttpClient;

// The status, length and (for getText) body of one answer.
struct HubAnswer {
    int status = 0;
    int64_t contentLength = -1; // -1 when the answer gave none
    std::string url;            // of the final answer, after redirects
    std::string body;
};

// Plain requests for callers that talk to the Hub themselves (the application's import), on
// this package's HTTP layer: redirects checked hop by hop (https only, http on loopback), the
// low-speed limit, and the caller's cancel token. No token is sent. One instance per task.
// Transport failures, refused addresses and cancellation throw HubError.
class HubRequests {
public:
    explicit HubRequests(const CancelToken* cancel = nullptr, int64_t lowSpeedBytesPerSecond = 1024,
                         std::chrono::seconds lowSpeedTime = std::chrono::seconds(60));
    ~HubRequests();
    HubRequests(const HubRequests&) = delete;
    HubRequests& operator=(const HubRequests&) = delete;

    // A small answer of any status; the body is kept only for status 200 and may be at most
    // `maxBytes` long (HubError InvalidResponse beyond).
    HubAnswer getText(const std::string& url, size_t maxBytes);
    // A HEAD request taking at most `timeout` per hop.
    HubAnswer head(const std::string& url, std::chrono::seconds timeout);
    // A streamed GET: `onHead` once before any body byte, then `onData` per block of a 200
    // answer (the body of another status is dropped). Either may throw to stop the transfer;
    // the exception reaches the caller.
    HubAnswer stream(const std::string& url, const std::function<void(const HubAnswer&)>& onHead,
                     const std::function<void(const char*, size_t)>& onData);

    // Percent-encodes a repository path for a URL, keeping the "/" between folders.
    static std::string encodePath(std::string_view path);

private:
    std::unique_ptr<HttpClient> m_http;
};

} // namespace hub
