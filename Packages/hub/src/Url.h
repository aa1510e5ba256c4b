#pragma once

#include <string>
#include <string_view>

namespace hub {

struct UrlParts {
    std::string scheme; // lower case
    std::string host;   // lower case, IPv6 without brackets
    int port = 0;       // the scheme's default when none is written
};

// Parses an absolute http(s) URL; returns false when it is not one.
bool parseUrl(const std::string& url, UrlParts& parts);
// Resolves a Location header against the URL it came from; empty on failure.
std::string resolveUrl(const std::string& base, const std::string& location);
bool isLoopbackHost(const std::string& host);
// https anywhere, http only to a loopback address.
bool isAllowedUrl(const UrlParts& parts);
bool sameOrigin(const UrlParts& a, const UrlParts& b);
// Percent-encodes everything but unreserved characters; "/" too unless `keepSlash`.
std::string percentEncode(std::string_view text, bool keepSlash);

} // namespace hub
