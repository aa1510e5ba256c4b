/*
 * Maps every byte to a visible character and back, through two tables built once on first use and
 * shared by all callers. The forward table serves encode, the backward one byteOf.
 */
#include "ByteLevelAlphabet.h"

#include "lm/tokenizer/Utf8.h"

namespace lm::byte_level {

namespace {

struct Tables {
    std::array<std::string, 256> forward;
    std::array<int, 512> backward;
    Tables()
    {
        backward.fill(-1);
        int next = 256;
        for (int b = 0; b < 256; ++b) {
            // Bytes 0 to 32 take 256 to 288, so a space becomes U+0120. In all 68 bytes are
            // renumbered, ending at 323, within the 512 backward entries.
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            const char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(next++);
            utf8::append(forward[b], cp);
            backward[cp] = b;
        }
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

} // namespace

const std::array<std::string, 256>& alphabet()
{
    return tables().forward;
}

int byteOf(char32_t codePoint)
{
    return codePoint < 512 ? tables().backward[codePoint] : -1;
}

std::string encode(std::string_view text)
{
    const auto& table = tables().forward;
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text)
        out.append(table[static_cast<unsigned char>(c)]);
    return out;
}

} // namespace lm::byte_level
