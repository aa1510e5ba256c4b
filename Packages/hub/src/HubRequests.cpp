/*
 * Turns HTTP exchanges into HubAnswer values: status, URL and content length come from the
 * response head, and getText adds the body. In both GET methods the head callback stores the
 * status and the data callback reads it, so the head must arrive before the first bytes. Only the
 * data of a 200 answer is kept or passed on.
 */
#include "hub/HubRequests.h"

#include <cstdlib>

#include "HttpClient.h"
#include "Url.h"
#include "hub/HubError.h"

namespace hub {

namespace {

HubAnswer answerOf(const ResponseHead& head)
{
    HubAnswer answer;
    answer.status = head.status;
    answer.url = head.url;
    const std::string length = head.header("content-length");
    if (!length.empty()) {
        char* end = nullptr;
        const long long value = std::strtoll(length.c_str(), &end, 10);
        // The number must fill the whole header: "120" gives 120, while "12x" or "-5" leaves
        // contentLength at its default.
        if (end && *end == '\0' && value >= 0)
            answer.contentLength = value;
    }
    return answer;
}

} // namespace

HubRequests::HubRequests(const CancelToken* cancel, int64_t lowSpeedBytesPerSecond,
                         std::chrono::seconds lowSpeedTime)
    : m_http(std::make_unique<HttpClient>(std::string(), std::nullopt, cancel,
                                          LowSpeedLimit{lowSpeedBytesPerSecond, lowSpeedTime}))
{
}

// Defined here because unique_ptr needs the complete HttpClient type to delete it.
HubRequests::~HubRequests() = default;

HubAnswer HubRequests::getText(const std::string& url, size_t maxBytes)
{
    std::string body;
    int status = 0;
    BodyReceiver receiver;
    receiver.onHead = [&](const ResponseHead& head) { status = head.status; };
    receiver.onData = [&](const char* data, size_t size) {
        // The body of another status is dropped, so an error page neither fills the answer nor
        // trips the size limit.
        if (status != 200)
            return;
        // Checked before appending, so the body cannot outgrow maxBytes: with 90 of 100 bytes
        // held, a chunk of 10 fits and one of 11 throws.
        if (body.size() + size > maxBytes) {
            throw HubError(HubErrorKind::InvalidResponse,
                           "answer larger than " + std::to_string(maxBytes) + " bytes");
        }
        body.append(data, size);
    };
    HubAnswer answer = answerOf(m_http->get(url, {"Accept: application/json"}, receiver));
    answer.body = std::move(body);
    return answer;
}

HubAnswer HubRequests::head(const std::string& url, std::chrono::seconds timeout)
{
    return answerOf(m_http->head(url, timeout));
}

HubAnswer HubRequests::stream(const std::string& url, const std::function<void(const HubAnswer&)>& onHead,
                              const std::function<void(const char*, size_t)>& onData)
{
    int status = 0;
    BodyReceiver receiver;
    receiver.onHead = [&](const ResponseHead& head) {
        status = head.status;
        if (onHead)
            onHead(answerOf(head));
    };
    receiver.onData = [&](const char* data, size_t size) {
        if (status == 200 && onData)
            onData(data, size);
    };
    return answerOf(m_http->get(url, {}, receiver));
}

std::string HubRequests::encodePath(std::string_view path)
{
    return percentEncode(path, true);
}

} // namespace hub
