#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

// A compiled PCRE2 pattern over UTF-8 text with Unicode properties (\p{L}, \s, ...).
class Regex {
public:
    struct Match {
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    // Throws TokenizerError naming the pattern when it does not compile.
    explicit Regex(const std::string& pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Every non-overlapping match, left to right. Malformed UTF-8 in the text (a decoder's
    // bytes of half a character) is never part of a match.
    std::vector<Match> findAll(std::string_view text) const;

    const std::string& pattern() const { return m_pattern; }

private:
    std::string m_pattern;
    void* m_code = nullptr;
    void* m_tolerantCode = nullptr; // for text that is not valid UTF-8
};

// Positions of a literal in text, non-overlapping, left to right.
std::vector<Regex::Match> findLiteral(std::string_view text, std::string_view literal);

} // namespace lm
