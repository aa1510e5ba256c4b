#pragma once

#include "ByteTrie.h"
#include "lm/tokenizer/Tokenizer.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace lm {

// Finds added tokens in a text, leftmost first and longest at the same place.
class AddedTokenMatcher {
public:
    struct Section {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::int32_t token = -1; // index into the token list, or -1 for plain text
    };

    AddedTokenMatcher() = default;
    AddedTokenMatcher(const std::vector<AddedToken>& tokens, bool normalized);

    // The text cut into plain sections and matched tokens, in order. Tokens marked
    // special are skipped when matchSpecial is false, and where they would take a byte
    // of one of the `untrusted` ranges.
    std::vector<Section> split(std::string_view text, bool matchSpecial,
                               const std::vector<TextRange>& untrusted = {}) const;

private:
    const std::vector<AddedToken>* m_tokens = nullptr;
    ByteTrie m_trie; // token index ending at each node
    bool m_firstByte[256] = {};
    bool m_empty = true;
};

} // namespace lm
