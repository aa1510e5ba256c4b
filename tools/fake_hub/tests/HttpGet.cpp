/*
 * Performs one HTTP request with libcurl and collects the outcome in a Reply. The two callbacks
 * receive the address of that Reply and fill its headers and body while curl_easy_perform() runs;
 * status and completeness are set afterwards.
 */
#include "HttpGet.h"

#include <algorithm>

#include <curl/curl.h>

namespace fakehubtest {

namespace {

// libcurl calls this once per header line, with data that is not NUL-terminated. Returning
// anything but the full byte count would abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* reply = static_cast<Reply*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    const auto colon = line.find(':');
    if (line.rfind("HTTP/", 0) == 0) {
        // A status line starts a new response, so headers of an interim one, such as 100 Continue,
        // are dropped.
        reply->headers.clear();
    } else if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        reply->headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    // A body may arrive in several pieces, hence append.
    static_cast<Reply*>(user)->body.append(data, size * count);
    return size * count;
}

} // namespace

Reply request(const std::string& method, const std::string& url, const std::vector<std::string>& headers)
{
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& header : headers)
        list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L); // let dot segments reach the server
    // Without NOBODY curl would wait for a body that a HEAD answer never has. Other method names
    // are sent as GET.
    if (method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // A body shorter than its Content-Length makes curl return an error, but the bytes received
    // stay in reply.body.
    reply.complete = curl_easy_perform(curl) == CURLE_OK;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    // The list must outlive the transfer, because curl keeps only a pointer to it.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

} // namespace fakehubtest
