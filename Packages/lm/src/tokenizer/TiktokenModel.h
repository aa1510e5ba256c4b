#pragma once

#include "TokenModel.h"
#include "Vocabulary.h"

#include <mutex>
#include <unordered_map>

namespace lm {

// Byte-level BPE read from a .tiktoken file (one "base64-of-bytes rank" per line). The
// rank is both the id and the merge priority: a piece starts as single bytes and the
// adjacent pair whose concatenation has the lowest rank is merged until none has one.
// Token texts are the raw bytes, with no byte-to-unicode table.
class TiktokenModel : public TokenModel {
public:
    // Throws TokenizerError naming `name` and the line for a malformed line, bad base64,
    // a token or rank given twice, ranks that are not 0..n-1, or a byte with no token.
    TiktokenModel(std::string_view ranksFile, const std::string& name);

    void tokenize(std::string_view piece, std::vector<std::int32_t>& out) const override;
    std::optional<std::int32_t> tokenToId(std::string_view token) const override
    {
        return m_vocab.find(token);
    }
    const std::string* idToToken(std::int32_t id) const override { return m_vocab.token(id); }
    std::size_t size() const override { return m_vocab.size(); }

private:
    void merge(std::string_view piece, std::vector<std::int32_t>& out) const;

    Vocabulary m_vocab;

    // Results per pre-token: prompts repeat words. Bounded; cleared when full.
    mutable std::mutex m_cacheMutex;
    mutable std::unordered_map<std::string, std::vector<std::int32_t>> m_cache;
};

} // namespace lm
