#pragma once

#include "lm/tokenizer/Tokenizer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lm {

// Text of a growing token sequence, one fragment per token, without decoding the
// whole sequence again: each step decodes only the tokens since the last emitted
// fragment, with one step of context before them (so decoders that look at the first
// token, like SentencePiece's leading-space rule, see the same neighbours). A token
// that ends inside a multi-byte character yields nothing until the rest arrives.
class IncrementalDecoder {
public:
    explicit IncrementalDecoder(const Tokenizer& tokenizer, bool skipSpecialTokens = false);

    // The new text this token completes; empty while a character is incomplete.
    std::string push(std::int32_t id);
    // What is still held back at the end of the sequence (an incomplete character
    // comes out as U+FFFD).
    std::string finish();
    // All text emitted so far.
    const std::string& text() const { return m_text; }

private:
    const Tokenizer& m_tokenizer;
    bool m_skipSpecial;
    std::vector<std::int32_t> m_ids;
    std::size_t m_prefixOffset = 0; // start of the context window
    std::size_t m_readOffset = 0;   // tokens before this have been emitted
    std::string m_text;
};

} // namespace lm
