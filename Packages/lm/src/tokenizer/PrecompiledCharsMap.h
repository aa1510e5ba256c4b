#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

// The SentencePiece normalization table that T5-style tokenizer.json files carry as
// base64: a double-array trie over UTF-8 byte strings whose values point into a pool
// of NUL-terminated replacements. Every lookup is bounds-checked: the table comes
// from outside.
class PrecompiledCharsMap {
public:
    static PrecompiledCharsMap fromBase64(const std::string& base64, const std::string& path);

    // Replaces, left to right, the longest prefix found in the table by its replacement.
    std::string normalize(std::string_view text) const;

private:
    // Length and replacement of the longest key that prefixes text, or 0.
    std::size_t longestMatch(std::string_view text, std::string_view* replacement) const;

    std::vector<std::uint32_t> m_units;
    std::string m_pool;
};

} // namespace lm
