/*
 * Wraps libcurl's URL API to split, resolve, compare and encode addresses. parseUrl fills a
 * UrlParts in the normal form that isAllowedUrl and sameOrigin rely on, as they compare scheme and
 * host text exactly. A caller following a redirect would resolve the Location, parse the result,
 * then test it. The functions share no state, and each frees the curl handle it creates.
 */
#include "Url.h"

#include <algorithm>
#include <cctype>

#include <arpa/inet.h>
#include <curl/curl.h>

namespace hub {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string part(CURLU* url, CURLUPart which, unsigned flags = 0)
{
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value)
        return {};
    std::string out(value);
    curl_free(value);
    return out;
}

} // namespace

bool parseUrl(const std::string& text, UrlParts& parts)
{
    CURLU* url = curl_url();
    const bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    if (ok) {
        parts.scheme = lower(part(url, CURLUPART_SCHEME));
        parts.host = lower(part(url, CURLUPART_HOST));
        // Brackets are cut so that isLoopbackHost can compare plain text: "[::1]" has size 5, and
        // substr(1, 3) gives "::1".
        if (parts.host.size() > 2 && parts.host.front() == '[')
            parts.host = parts.host.substr(1, parts.host.size() - 2);
        const std::string port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
        parts.port = port.empty() ? 0 : std::atoi(port.c_str());
    }
    curl_url_cleanup(url);
    return ok && (parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty();
}

std::string resolveUrl(const std::string& base, const std::string& location)
{
    CURLU* url = curl_url();
    std::string out;
    // Setting a URL on a handle that already holds one resolves relative references, so the base
    // must go in first.
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        out = part(url, CURLUPART_URL);
    }
    curl_url_cleanup(url);
    return out;
}

bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost" || host == "::1")
        return true;
    in_addr address{};
    // Only a real IPv4 literal counts: "127.example.com" is a name like any other.
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool isAllowedUrl(const UrlParts& parts)
{
    return parts.scheme == "https" || (parts.scheme == "http" && isLoopbackHost(parts.host));
}

bool sameOrigin(const UrlParts& a, const UrlParts& b)
{
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string percentEncode(std::string_view text, bool keepSlash)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes above 127 valid for isalnum and as indexes; a space (0x20)
    // becomes "%20".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

} // namespace hub
