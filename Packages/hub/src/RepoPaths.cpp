/*
 * Checks repository ids and file paths that come from outside, and throws RefusedName for bad
 * ones. A file path is tested twice: first as text, part by part, then as a location on disk with
 * links resolved, so an accepted path lies below the given folder. Refused names go into the
 * message through one helper that shortens them and masks control characters.
 */
#include "hub/RepoPaths.h"

#include <algorithm>

#include "hub/HubError.h"

namespace hub {

namespace fs = std::filesystem;

namespace {

bool isValidRepoPart(std::string_view part)
{
    if (part.empty() || part == "." || part == "..")
        return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// Quotes an outside name for an error message without letting control characters through.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text.substr(0, 300)) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += '?';
        } else {
            out += c;
        }
    }
    if (text.size() > 300)
        out += "...";
    return out + "\"";
}

} // namespace

bool isValidRepoId(std::string_view repoId)
{
    const size_t slash = repoId.find('/');
    if (slash == std::string_view::npos)
        return false;
    // Only the first slash splits. A second one lands in the name, where it is not an allowed
    // character, so "a/b/c" is refused, as are "/b" and "a/", which leave a part empty.
    return isValidRepoPart(repoId.substr(0, slash)) && isValidRepoPart(repoId.substr(slash + 1));
}

void checkRepoId(std::string_view repoId)
{
    if (!isValidRepoId(repoId)) {
        throw HubError(HubErrorKind::RefusedName,
                       "refused repository id " + quoted(repoId) +
                           ": expected owner/name made of letters, digits, '.', '_' and '-'");
    }
}

fs::path checkedRepoFilePath(const fs::path& folder, std::string_view relativePath)
{
    // Always throws, so the code after each check can rely on its condition being false.
    const auto refuse = [&](const char* why) {
        throw HubError(HubErrorKind::RefusedName, "refused file path " + quoted(relativePath) + ": " + why);
    };
    if (relativePath.empty())
        refuse("empty");
    if (relativePath.size() > 4096)
        refuse("too long");
    if (relativePath.front() == '/')
        refuse("absolute");
    for (char c : relativePath) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            refuse("control character");
        if (c == '\\')
            refuse("backslash");
    }
    size_t start = 0;
    // The <= lets a trailing slash show up as an empty last part: for "a/" start becomes 2, the
    // size, and the part taken there is empty and refused.
    while (start <= relativePath.size()) {
        const size_t end = std::min(relativePath.find('/', start), relativePath.size());
        const std::string_view part = relativePath.substr(start, end - start);
        if (part == "..")
            refuse("leads out of the repository folder");
        if (part.empty() || part == ".")
            refuse("empty or '.' part");
        // The file system's limit: checked here, as a missing folder would not report it.
        if (part.size() > 255)
            refuse("part longer than 255 bytes");
        start = end + 1;
    }
    const fs::path target = folder / fs::path(std::string(relativePath));
    // Links already on disk could still lead elsewhere: compare the resolved locations.
    std::error_code ec;
    // weakly_canonical resolves the part that exists and accepts a missing rest, so a file not yet
    // on disk can be checked too.
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec)
        refuse("repository folder cannot be resolved");
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec)
        refuse("cannot be resolved");
    // Compares whole path elements, not characters, so /data/repo2 does not count as inside
    // /data/repo.
    auto b = base.begin();
    auto r = resolved.begin();
    for (; b != base.end(); ++b, ++r) {
        if (r == resolved.end() || *b != *r)
            refuse("resolves outside the repository folder");
    }
    // All of base matched and nothing is left, as when a link in the folder points back to the
    // folder.
    if (r == resolved.end())
        refuse("names the repository folder itself");
    return target;
}

} // namespace hub
