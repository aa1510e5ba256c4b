/*
 * Measures, decodes, writes and repairs UTF-8 held in byte strings. The strict check in
 * sequenceLength carries the rest: decode, makeValid and isValid step through text by the length
 * it returns, and its 0 marks a malformed sequence. Bad bytes come out as U+FFFD, either as a
 * decoded value or as the three bytes EF BF BD. No state is kept between calls.
 */
#include "lm/tokenizer/Utf8.h"

namespace lm::utf8 {

// Returns 1 to 4 for a well-formed sequence at pos and 0 for a malformed or cut-off one. pos must
// be below text.size(), since the first byte is read unchecked.
std::size_t sequenceLength(std::string_view text, std::size_t pos)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = at(pos);
    if (b0 < 0x80)
        return 1;
    auto cont = [&](std::size_t i) { return (at(i) & 0xC0) == 0x80; };
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return left >= 2 && cont(pos + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(pos + 1) || !cont(pos + 2))
            return 0;
        const unsigned char b1 = at(pos + 1);
        if (b0 == 0xE0 && b1 < 0xA0)
            return 0; // overlong
        if (b0 == 0xED && b1 >= 0xA0)
            return 0; // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3))
            return 0;
        const unsigned char b1 = at(pos + 1);
        if (b0 == 0xF0 && b1 < 0x90)
            return 0;
        // F4 followed by 90 or more would pass U+10FFFF, the last code point.
        if (b0 == 0xF4 && b1 >= 0x90)
            return 0;
        return 4;
    }
    return 0;
}

// A malformed sequence gives U+FFFD with length 1, so a caller advancing by length still moves on.
// E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode(std::string_view text, std::size_t pos, std::size_t* length)
{
    const std::size_t n = sequenceLength(text, pos);
    if (length)
        *length = n == 0 ? 1 : n;
    const auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    switch (n) {
    case 1:
        return at(pos);
    case 2:
        return ((at(pos) & 0x1F) << 6) | (at(pos + 1) & 0x3F);
    case 3:
        return ((at(pos) & 0x0F) << 12) | ((at(pos + 1) & 0x3F) << 6) | (at(pos + 2) & 0x3F);
    case 4:
        return ((at(pos) & 0x07) << 18) | ((at(pos + 1) & 0x3F) << 12) | ((at(pos + 2) & 0x3F) << 6) |
               (at(pos + 3) & 0x3F);
    default:
        return 0xFFFD;
    }
}

void append(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

// How many bytes of a malformed sequence at pos belong together: a lead byte with the
// continuation bytes that could still have completed it, so "\xE2\x82" is one error.
std::size_t malformedLength(std::string_view text, std::size_t pos)
{
    const unsigned char b0 = static_cast<unsigned char>(text[pos]);
    std::size_t expected = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        expected = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
        expected = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
        expected = 4;
    // A stray continuation byte or an impossible lead is an error by itself.
    if (expected == 0)
        return 1;
    std::size_t n = 1;
    while (n < expected && pos + n < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[pos + n]);
        if ((b & 0xC0) != 0x80)
            break;
        // The second byte has narrower limits after these leads, the same as in sequenceLength. ED
        // A0 80 therefore stops at length 1, and makeValid writes three replacements for it.
        if (n == 1 && ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b >= 0xA0) || (b0 == 0xF0 && b < 0x90) ||
                       (b0 == 0xF4 && b >= 0x90)))
            break;
        ++n;
    }
    return n;
}

} // namespace

// Copies good sequences unchanged and writes one U+FFFD per malformed group: E2 82 41 becomes
// U+FFFD and "A". The result can outgrow the reserved size, as one bad byte turns into three.
std::string makeValid(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t n = sequenceLength(bytes, pos);
        if (n) {
            out.append(bytes.substr(pos, n));
            pos += n;
        } else {
            out.append("\xEF\xBF\xBD");
            pos += malformedLength(bytes, pos);
        }
    }
    return out;
}

bool isValid(std::string_view bytes)
{
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t n = sequenceLength(bytes, pos);
        if (!n)
            return false;
        pos += n;
    }
    return true;
}

// Also true when the text held a genuine U+FFFD at its end.
bool endsWithReplacement(std::string_view text)
{
    return text.size() >= 3 && text.substr(text.size() - 3) == "\xEF\xBF\xBD";
}

} // namespace lm::utf8
