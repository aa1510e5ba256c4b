#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hub {

// Shell-style matching of a repository path: `*` matches any run of characters, "/" included,
// `?` one character, `[abc]`, `[a-z]` and `[!abc]` one character of (or not of) a set, and
// `\` makes the next character literal. "*.json" therefore matches "vae/config.json", while
// "**/*.json" needs at least one folder.
bool matchesPattern(std::string_view pattern, std::string_view path);

// An empty pattern list selects every path.
bool matchesAnyPattern(const std::vector<std::string>& patterns, std::string_view path);

} // namespace hub
