#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lm::byte_level {

// The printable stand-in character of each byte, as UTF-8: printable Latin-1 bytes stand
// for themselves, the others are numbered on from U+0100 in byte order.
const std::array<std::string, 256>& alphabet();

// The byte a stand-in code point represents, or -1.
int byteOf(char32_t codePoint);

// Every byte of text replaced by its stand-in.
std::string encode(std::string_view text);

} // namespace lm::byte_level
