#include "PrecompiledCharsMap.h"

#include "lm/tokenizer/TokenizerError.h"
#include "lm/tokenizer/Utf8.h"

#include <cstring>

namespace lm {

namespace {

std::string decodeBase64(const std::string& in, const std::string& path)
{
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char ch : in) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+')
            v = 62;
        else if (ch == '/')
            v = 63;
        else if (ch == '=')
            break;
        else
            throw TokenizerError(path + ": not base64");
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

bool hasLeaf(std::uint32_t unit)
{
    return (unit >> 8) & 1;
}
std::uint32_t value(std::uint32_t unit)
{
    return unit & ((1U << 31) - 1);
}
std::uint32_t label(std::uint32_t unit)
{
    return unit & ((1U << 31) | 0xFF);
}
std::uint32_t offset(std::uint32_t unit)
{
    return (unit >> 10) << ((unit & (1U << 9)) >> 6);
}

} // namespace

PrecompiledCharsMap PrecompiledCharsMap::fromBase64(const std::string& base64, const std::string& path)
{
    const std::string blob = decodeBase64(base64, path);
    if (blob.size() < 4)
        throw TokenizerError(path + ": table too short");
    std::uint32_t trieSize = 0;
    std::memcpy(&trieSize, blob.data(), 4);
    if (trieSize % 4 != 0 || trieSize > blob.size() - 4)
        throw TokenizerError(path + ": trie size " + std::to_string(trieSize) + " does not fit the table");
    PrecompiledCharsMap map;
    map.m_units.resize(trieSize / 4);
    std::memcpy(map.m_units.data(), blob.data() + 4, trieSize);
    map.m_pool = blob.substr(4 + trieSize);
    if (map.m_units.empty())
        throw TokenizerError(path + ": empty trie");
    return map;
}

std::size_t PrecompiledCharsMap::longestMatch(std::string_view text, std::string_view* replacement) const
{
    std::size_t best = 0;
    std::size_t node = offset(m_units[0]);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        node ^= c;
        if (node >= m_units.size())
            break;
        const std::uint32_t unit = m_units[node];
        if (label(unit) != c)
            break;
        node ^= offset(unit);
        if (node >= m_units.size())
            break;
        if (hasLeaf(unit)) {
            const std::uint32_t at = value(m_units[node]);
            if (at < m_pool.size()) {
                const char* s = m_pool.data() + at;
                const std::size_t len = strnlen(s, m_pool.size() - at);
                *replacement = std::string_view(s, len);
                best = i + 1;
            }
        }
    }
    return best;
}

std::string PrecompiledCharsMap::normalize(std::string_view text) const
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::string_view replacement;
        const std::size_t n = longestMatch(text.substr(pos), &replacement);
        if (n) {
            out.append(replacement);
            pos += n;
        } else {
            const std::size_t len = utf8::charLength(text, pos);
            out.append(text.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

} // namespace lm
