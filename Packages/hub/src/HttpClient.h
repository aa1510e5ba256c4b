#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Url.h"
#include "hub/HubError.h"

namespace hub {

class CancelToken;

// Status and headers (names lower-cased) of the response that carries the body.
struct ResponseHead {
    int status = 0;
    std::string url;
    std::map<std::string, std::string> headers;

    std::string header(const std::string& lowerName) const;
};

// A transfer that failed on the way (no connection, cut short, stalled): another try may
// succeed. `reason` says what happened in a few words, without addresses or curl's text.
class TransferError : public HubError {
public:
    TransferError(const std::string& message, std::string reason)
        : HubError(HubErrorKind::Network, message), m_reason(std::move(reason))
    {
    }
    const std::string& reason() const { return m_reason; }

private:
    std::string m_reason;
};

// The slowest pace a transfer may keep: one under `bytesPerSecond` for `time` has stalled.
struct LowSpeedLimit {
    int64_t bytesPerSecond = 1024;
    std::chrono::seconds time{60};
};

// Receives a response: `onHead` once, before any body byte; `onData` per block. Either may
// throw (a HubError) to stop the transfer; the exception reaches the caller of get().
struct BodyReceiver {
    std::function<void(const ResponseHead&)> onHead;
    std::function<void(const char*, size_t)> onData;
};

// GET requests over libcurl. Redirects are followed here, not by curl, so that each hop is
// checked: at most 5, https only (http on loopback), and the token goes only to the
// endpoint's own origin.
class HttpClient {
public:
    HttpClient(std::string endpoint, std::optional<std::string> token, const CancelToken* cancel,
               LowSpeedLimit lowSpeed = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Returns the head of the final response. Throws TransferError for transport failures,
    // HubError(Network) for refused addresses, or what a receiver threw.
    ResponseHead get(const std::string& url, const std::vector<std::string>& headers,
                     const BodyReceiver& receiver);
    // A HEAD request, redirects followed as for get(); each hop may take at most `timeout`. Throws as get()
    // does.
    ResponseHead head(const std::string& url, std::chrono::seconds timeout);

    // A small body (API answers), at most `maxBytes`; throws HubError(HttpStatus) for a
    // status other than 200, and TransferError for a failed transfer, naming `what`.
    // `head`, when given, receives the status and headers.
    std::string getText(const std::string& url, const std::string& what, ResponseHead* head = nullptr,
                        size_t maxBytes = 64 << 20);

    static constexpr int kMaxRedirects = 5;

private:
    ResponseHead perform(const std::string& url, const std::vector<std::string>& headers,
                         const BodyReceiver& receiver, bool headOnly, std::chrono::seconds timeout);

    std::string m_endpoint;
    UrlParts m_endpointParts;
    bool m_endpointValid = false;
    std::optional<std::string> m_token;
    const CancelToken* m_cancel;
    LowSpeedLimit m_lowSpeed;
    void* m_curl = nullptr; // one handle for every request keeps connections (and TLS sessions) alive
};

} // namespace hub
