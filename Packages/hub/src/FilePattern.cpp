/*
 * Tests repository paths against shell-style patterns with "*", "?", bracket sets and backslash
 * escapes. matchesPattern() walks pattern and path together and, on a mismatch, goes back to the
 * last "*" and lets it take one more character; matchBracket() judges one set for it. "/" has no
 * special role, so "*.json" also matches "a/b.json".
 */
#include "hub/FilePattern.h"

#include <algorithm>

namespace hub {

namespace {

// Matches one bracket expression starting at pattern[p] == '['. Returns the index after it,
// or npos when the bracket is not closed (then '[' is an ordinary character).
size_t matchBracket(std::string_view pattern, size_t p, char c, bool& matched)
{
    size_t i = p + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    // A "]" in first place is a member, not the end: "[]a]" matches "]" or "a".
    while (i < pattern.size() && (pattern[i] != ']' || first)) {
        first = false;
        char low = pattern[i];
        if (low == '\\' && i + 1 < pattern.size())
            low = pattern[++i];
        char high = low;
        // A "-" right before the closing "]" is a plain member: "[a-]" matches "a" or "-".
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = pattern[i + 2];
            if (high == '\\' && i + 3 < pattern.size()) {
                high = pattern[i + 3];
                ++i;
            }
            i += 2;
        }
        // A reversed range such as "z-a" matches nothing.
        if (low <= c && c <= high)
            found = true;
        ++i;
    }
    if (i >= pattern.size())
        return std::string_view::npos;
    matched = found != negate;
    return i + 1;
}

} // namespace

bool matchesPattern(std::string_view pattern, std::string_view path)
{
    // Iterative matching with one backtrack point for the last `*`: linear in practice and
    // free of the exponential blow-up of naive recursion.
    size_t p = 0;
    size_t s = 0;
    size_t starP = std::string_view::npos;
    size_t starS = 0;
    while (s < path.size()) {
        bool advanced = false;
        if (p < pattern.size()) {
            const char pc = pattern[p];
            if (pc == '*') {
                while (p < pattern.size() && pattern[p] == '*')
                    ++p;
                // The star first takes nothing; starP and starS are where to resume if the rest
                // fails.
                starP = p;
                starS = s;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++s;
                advanced = true;
            } else if (pc == '[') {
                bool matched = false;
                const size_t next = matchBracket(pattern, p, path[s], matched);
                if (next == std::string_view::npos) {
                    if (path[s] == '[') {
                        ++p;
                        ++s;
                        advanced = true;
                    }
                } else if (matched) {
                    p = next;
                    ++s;
                    advanced = true;
                }
            } else {
                char literal = pc;
                size_t width = 1;
                if (pc == '\\' && p + 1 < pattern.size()) {
                    literal = pattern[p + 1];
                    width = 2;
                }
                if (literal == path[s]) {
                    p += width;
                    ++s;
                    advanced = true;
                }
            }
        }
        if (advanced)
            continue;
        // Without an earlier star there is nothing to go back to.
        if (starP == std::string_view::npos)
            return false;
        // For "*b" on "ab", "b" fails at "a", so the star takes "a" and the match goes on at index
        // 1.
        p = starP;
        s = ++starS;
    }
    // Stars left over match the empty rest.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool matchesAnyPattern(const std::vector<std::string>& patterns, std::string_view path)
{
    // No patterns means no filter: each path is selected.
    if (patterns.empty())
        return true;
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return matchesPattern(pattern, path); });
}

} // namespace hub
