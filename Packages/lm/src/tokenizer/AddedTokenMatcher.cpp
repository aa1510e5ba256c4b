/*
 * Cuts a text into plain stretches and added tokens. The constructor loads the tokens whose
 * normalized flag equals the requested one into a byte trie and marks their first bytes; split
 * then scans left to right, walks the trie only from marked bytes, and applies each token's
 * special, single-word and strip flags. The sections returned adjoin one another and cover the
 * text from start to end. Tokens are read through a pointer to the caller's list, so that list
 * must outlive the matcher and keep its order.
 */
#include "AddedTokenMatcher.h"

#include "lm/tokenizer/Utf8.h"

#include <utf8proc.h>

namespace lm {

namespace {

// The range tests rely on the order of utf8proc's category enum, where LU to LO are the letters
// and ND to NO the numbers. The underscore is punctuation there, hence its own test.
bool isWordChar(char32_t c)
{
    if (c == '_')
        return true;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
           (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) || cat == UTF8PROC_CATEGORY_MN;
}

bool isSpace(char32_t c)
{
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C ||
           cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::size_t previousCharStart(std::string_view text, std::size_t pos)
{
    // Needs pos > 0, or the subtraction wraps. Bytes of the form 10xxxxxx continue a character, so
    // the walk stops at its lead byte.
    std::size_t p = pos - 1;
    while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80)
        --p;
    return p;
}

} // namespace

AddedTokenMatcher::AddedTokenMatcher(const std::vector<AddedToken>& tokens, bool normalized)
    : m_tokens(&tokens)
{
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const AddedToken& t = tokens[i];
        if (t.normalized != normalized || t.content.empty())
            continue;
        // The value is the index in the full list, not among the accepted tokens, so split can
        // look it up directly. Of two tokens with equal content the later one wins.
        m_trie.insert(t.content, static_cast<std::int32_t>(i));
        m_firstByte[static_cast<unsigned char>(t.content[0])] = true;
        m_empty = false;
    }
}

std::vector<AddedTokenMatcher::Section>
AddedTokenMatcher::split(std::string_view text, bool matchSpecial,
                         const std::vector<TextRange>& untrusted) const
{
    // The untrusted ranges are sorted: the first that ends after a position is the only
    // one that can overlap a token starting there.
    std::size_t nextRange = 0;
    // The range cursor only moves forward, which works because split calls this with a begin that
    // never decreases.
    auto touchesUntrusted = [&](std::size_t begin, std::size_t end) {
        while (nextRange < untrusted.size() && untrusted[nextRange].end <= begin)
            ++nextRange;
        return nextRange < untrusted.size() && untrusted[nextRange].begin < end;
    };
    std::vector<Section> sections;
    if (m_empty) {
        sections.push_back({0, text.size(), -1});
        return sections;
    }
    std::size_t plainStart = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::int32_t found = -1;
        std::size_t foundEnd = 0;
        if (m_firstByte[static_cast<unsigned char>(text[pos])]) {
            std::int32_t node = 0;
            // The walk goes on after a match, so a longer token replaces a shorter one; a rejected
            // longer one leaves the shorter in place.
            for (std::size_t i = pos; i < text.size(); ++i) {
                node = m_trie.child(node, static_cast<unsigned char>(text[i]));
                if (node < 0)
                    break;
                const std::int32_t t = m_trie.value(node);
                if (t < 0)
                    continue;
                const AddedToken& token = (*m_tokens)[t];
                if (token.special && (!matchSpecial || touchesUntrusted(pos, i + 1)))
                    continue;
                if (token.singleWord) {
                    const bool wordBefore =
                        pos > 0 && isWordChar(utf8::decode(text, previousCharStart(text, pos), nullptr));
                    const bool wordAfter =
                        i + 1 < text.size() && isWordChar(utf8::decode(text, i + 1, nullptr));
                    if (wordBefore || wordAfter)
                        continue;
                }
                found = t;
                foundEnd = i + 1;
            }
        }
        if (found < 0) {
            pos += utf8::charLength(text, pos);
            continue;
        }
        const AddedToken& token = (*m_tokens)[found];
        std::size_t begin = pos;
        std::size_t end = foundEnd;
        if (token.lstrip) {
            // Stopping at plainStart keeps a token from taking whitespace that an earlier section
            // already holds.
            while (begin > plainStart) {
                const std::size_t p = previousCharStart(text, begin);
                if (!isSpace(utf8::decode(text, p, nullptr)))
                    break;
                begin = p;
            }
        }
        if (token.rstrip) {
            while (end < text.size()) {
                std::size_t n = 0;
                if (!isSpace(utf8::decode(text, end, &n)))
                    break;
                end += n;
            }
        }
        if (begin > plainStart)
            sections.push_back({plainStart, begin, -1});
        // For "hi <x> yo" and a token "<x>" that strips both sides, the match 3..6 grows to 2..7,
        // giving plain 0..2, token 2..7 and plain 7..9.
        sections.push_back({begin, end, found});
        plainStart = pos = end;
    }
    if (plainStart < text.size())
        sections.push_back({plainStart, text.size(), -1});
    return sections;
}

} // namespace lm
