/*
 * Runs HTTP requests on one reused curl handle and passes the final response to a BodyReceiver.
 * perform() does the work for get() and head(): it loops over redirect hops, and for each one
 * checks the address, sets up the handle afresh and lets curl call the callbacks with a Transfer
 * as their shared state. Exceptions from a receiver during the transfer are stored there and
 * rethrown once curl has returned. getText() builds on get() for small JSON answers. Because of
 * the single handle, a client must not be used by two threads at once.
 */
#include "HttpClient.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

#include <curl/curl.h>

#include "hub/CancelToken.h"
#include "hub/HubError.h"

namespace hub {

namespace {

// The flag is static, so curl's global set-up runs once per process even when clients are created
// on several threads.
void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one hop, reached by the callbacks through their user pointer; it lives on perform()'s
// stack and is new for each hop.
struct Transfer {
    CURL* curl = nullptr;
    const BodyReceiver* receiver = nullptr;
    const CancelToken* cancel = nullptr;
    ResponseHead head;
    bool headDelivered = false;
    bool redirect = false;
    bool answered = false; // a header line arrived
    // Holds what a receiver threw, because a C++ exception must not unwind through curl's C code.
    std::exception_ptr failure;

    // Hands over the head once: onBody() calls it for each block and perform() again at the end.
    // The flag is set before onHead runs, so a throwing onHead is not called a second time.
    void deliverHead()
    {
        if (headDelivered)
            return;
        headDelivered = true;
        if (curl) {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            head.status = static_cast<int>(status);
        }
        if (receiver->onHead)
            receiver->onHead(head);
    }
};

// Collects one header line, without its line end, under its lower-case name; a repeated name keeps
// the last value.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->answered = true;
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A status line opens a new header block, for example after an interim 100 answer, so the
        // earlier headers no longer count.
        transfer->head.headers.clear();
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        transfer->head.headers[name] = value;
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400 && !transfer->head.header("location").empty()) {
        return length; // body of a redirect: not ours
    }
    try {
        transfer->deliverHead();
        if (transfer->receiver->onData)
            transfer->receiver->onData(data, length);
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0; // curl stops with a write error; the stored exception is rethrown
    }
    return length;
}

// Lets a cancel reach a transfer that is waiting for bytes.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which perform() turns into
    // a Cancelled error.
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->cancel && transfer->cancel->isCancelled() ? 1 : 0;
}

// What went wrong with a transfer, in a few words a person can read.
std::string transferFailure(CURLcode code, bool answered)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        // The low-speed limit and the connect time-out both end here.
        return answered ? "the server stopped sending data" : "the server did not answer in time";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "the server's name could not be resolved";
    case CURLE_COULDNT_CONNECT:
        return "the server could not be reached";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return "the connection was cut";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return "the secure connection could not be set up";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        return "the server's answer could not be read";
    default:
        return "the transfer failed (network error " + std::to_string(static_cast<int>(code)) + ")";
    }
}

} // namespace

std::string ResponseHead::header(const std::string& lowerName) const
{
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient(std::string endpoint, std::optional<std::string> token, const CancelToken* cancel,
                       LowSpeedLimit lowSpeed)
    : m_endpoint(std::move(endpoint)), m_token(std::move(token)), m_cancel(cancel), m_lowSpeed(lowSpeed)
{
    initCurlOnce();
    // An endpoint that does not parse has no origin to compare with, so the token is then not
    // sent.
    m_endpointValid = parseUrl(m_endpoint, m_endpointParts);
    m_curl = curl_easy_init();
}

HttpClient::~HttpClient()
{
    if (m_curl)
        curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

ResponseHead HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                             const BodyReceiver& receiver)
{
    return perform(url, headers, receiver, false, std::chrono::seconds(0));
}

ResponseHead HttpClient::head(const std::string& url, std::chrono::seconds timeout)
{
    return perform(url, {}, BodyReceiver{}, true, timeout);
}

ResponseHead HttpClient::perform(const std::string& firstUrl, const std::vector<std::string>& headers,
                                 const BodyReceiver& receiver, bool headOnly, std::chrono::seconds timeout)
{
    std::string url = firstUrl;
    // Hop 0 is the first request; hop 5 may still answer, but a redirect from it is refused, so at
    // most six requests run.
    for (int hop = 0;; ++hop) {
        UrlParts parts;
        if (!parseUrl(url, parts))
            throw HubError(HubErrorKind::Network, "refused address " + url + ": not an http(s) URL");
        if (!isAllowedUrl(parts)) {
            throw HubError(HubErrorKind::Network,
                           "refused address " + url + ": only https, or http on loopback");
        }
        if (m_cancel && m_cancel->isCancelled())
            throw HubError(HubErrorKind::Cancelled, "download cancelled");

        CURL* curl = static_cast<CURL*>(m_curl);
        if (!curl)
            throw HubError(HubErrorKind::Network, "cannot create an HTTP transfer");
        // Clears the options of the previous request, such as NOBODY, but keeps open connections.
        curl_easy_reset(curl);
        Transfer transfer;
        transfer.curl = curl;
        transfer.receiver = &receiver;
        transfer.cancel = m_cancel;
        transfer.head.url = url;

        curl_slist* list = nullptr;
        for (const auto& header : headers)
            list = curl_slist_append(list, header.c_str());
        // Decided anew for each hop: a redirect to another origin goes out without the token.
        const bool sendToken =
            m_token && !m_token->empty() && m_endpointValid && sameOrigin(parts, m_endpointParts);
        std::string authorization;
        if (sendToken) {
            authorization = "Authorization: Bearer " + *m_token;
            list = curl_slist_append(list, authorization.c_str());
        }

        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorlin-hub/1");
        // Keeps curl from using signals for time-outs, which do not go well with several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        // A stalled transfer fails instead of hanging, also one that trickles a byte now and then.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                         static_cast<long>(std::max<int64_t>(m_lowSpeed.bytesPerSecond, 1)));
        // curl reads 0 as "no limit", so both low-speed values are kept at 1 or more.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<int64_t>(m_lowSpeed.time.count(), 1)));
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onTick);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        // curl calls onTick() only while progress is switched on.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        if (headOnly)
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        // Limits the whole hop; get() passes 0, so a long body is bound by the low-speed limit
        // instead.
        if (timeout.count() > 0)
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));

        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // curl keeps only a pointer to the list, so the list has to outlive the transfer, and the
        // handle must let go of it before it is freed.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        transfer.curl = nullptr;
        authorization.assign(authorization.size(), '\0');

        // Must come before the check of the code: a receiver's exception also shows up as a write
        // error and would otherwise be taken for a TransferError, which callers may retry.
        if (transfer.failure)
            std::rethrow_exception(transfer.failure);
        if (code == CURLE_ABORTED_BY_CALLBACK)
            throw HubError(HubErrorKind::Cancelled, "download cancelled");
        if (code != CURLE_OK) {
            const std::string reason = transferFailure(code, transfer.answered);
            throw TransferError(reason, reason);
        }

        const std::string location = transfer.head.header("location");
        // A 3xx without Location is no redirect here and is delivered as the final response.
        if (status >= 300 && status < 400 && !location.empty()) {
            if (hop >= kMaxRedirects) {
                throw HubError(HubErrorKind::Network, "too many redirects (more than " +
                                                          std::to_string(kMaxRedirects) + ") from " +
                                                          firstUrl);
            }
            // Location may be relative; the result is checked at the top of the loop like the
            // first address.
            const std::string next = resolveUrl(url, location);
            if (next.empty())
                throw HubError(HubErrorKind::Network, "bad redirect from " + url);
            url = next;
            continue;
        }
        // transfer.curl is null by now, so deliverHead() relies on the status set here.
        transfer.head.status = static_cast<int>(status);
        transfer.deliverHead(); // a response without a body
        return transfer.head;
    }
}

std::string HttpClient::getText(const std::string& url, const std::string& what, ResponseHead* head,
                                size_t maxBytes)
{
    std::string body;
    int status = 0;
    BodyReceiver receiver;
    receiver.onHead = [&](const ResponseHead& head) { status = head.status; };
    receiver.onData = [&](const char* data, size_t size) {
        if (status != 200)
            return; // an error page is not needed
        // Tested before appending, so body never grows past maxBytes.
        if (body.size() + size > maxBytes) {
            throw HubError(HubErrorKind::InvalidResponse,
                           what + ": answer larger than " + std::to_string(maxBytes) + " bytes");
        }
        body.append(data, size);
    };
    ResponseHead final;
    try {
        final = get(url, {"Accept: application/json"}, receiver);
    } catch (const TransferError& error) {
        // Adds the context to the message but keeps the bare reason for callers that word their
        // own.
        throw TransferError(what + ": " + error.reason(), error.reason());
    }
    // Filled before the status check, so the caller has the headers even when this throws for a
    // status other than 200.
    if (head)
        *head = final;
    if (status != 200) {
        const std::string reason = status == 404                    ? " (not found)"
                                   : status == 401 || status == 403 ? " (not authorised)"
                                                                    : "";
        throw HubError(HubErrorKind::HttpStatus, what + ": HTTP " + std::to_string(status) + reason, status);
    }
    return body;
}

} // namespace hub
