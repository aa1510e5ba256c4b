#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lm::utf8 {

// Length in bytes of the well-formed character starting at text[pos], or 0 when the
// bytes there are not a well-formed UTF-8 sequence.
std::size_t sequenceLength(std::string_view text, std::size_t pos);

// Length of the character at pos, counting a malformed byte as one.
inline std::size_t charLength(std::string_view text, std::size_t pos)
{
    const std::size_t n = sequenceLength(text, pos);
    return n == 0 ? 1 : n;
}

// The code point at pos (U+FFFD for a malformed byte) and its length.
char32_t decode(std::string_view text, std::size_t pos, std::size_t* length);

void append(std::string& out, char32_t codePoint);

// Well-formed text: every maximal malformed sequence becomes one U+FFFD.
std::string makeValid(std::string_view bytes);

bool isValid(std::string_view bytes);

// True when the text ends with U+FFFD.
bool endsWithReplacement(std::string_view text);

} // namespace lm::utf8
