/*
 * Turns the raw text of an HTTP/1.x request head into a RecordedRequest and supplies the decoding
 * and splitting used on its path. The query is cut off before the path is decoded, so an encoded
 * "?" stays part of the path. The undecoded target is kept beside the decoded path, since an
 * encoded "/" can only be told from a separator in the raw text.
 */
#include "HttpRequest.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace fakehub {

std::string RecordedRequest::header(const std::string& lowerName) const
{
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// A "%" that lacks two hex digits after it is copied as it stands: "a%20b" becomes "a b", while
// "5%" and "%zz" come back unchanged.
std::string percentDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<std::string> pathSegments(const std::string& rawPath)
{
    std::vector<std::string> segments;
    // Skips the leading slash. "/a%2Fb/c" gives "a/b" and "c"; a trailing slash adds an empty last
    // segment, and an empty path gives no segments.
    size_t start = 1;
    while (start <= rawPath.size()) {
        const size_t end = std::min(rawPath.find('/', start), rawPath.size());
        segments.push_back(percentDecode(rawPath.substr(start, end - start)));
        start = end + 1;
    }
    return segments;
}

std::optional<RecordedRequest> parseRequestHead(const std::string& head)
{
    std::istringstream lines(head);
    std::string line;
    if (!std::getline(lines, line))
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    RecordedRequest request;
    std::istringstream first(line);
    std::string version;
    if (!(first >> request.method >> request.target >> version))
        return std::nullopt;
    if (version.rfind("HTTP/1.", 0) != 0 || request.target.empty() || request.target[0] != '/')
        return std::nullopt;
    const size_t question = request.target.find('?');
    const std::string rawPath = request.target.substr(0, question);
    if (question != std::string::npos)
        request.query = request.target.substr(question + 1);
    request.path = percentDecode(rawPath);
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        // Lower-casing lets header() find a name however the client wrote it; when a name repeats,
        // the last value wins.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // For a value of blanks only, the search returns npos and erase empties the string.
        value.erase(0, value.find_first_not_of(" \t"));
        request.headers[name] = value;
    }
    return request;
}

} // namespace fakehub
