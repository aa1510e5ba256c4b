#pragma once

#include "TokenModel.h"
#include "Vocabulary.h"

#include <mutex>
#include <unordered_map>

namespace lm {

// Byte-pair encoding: start from characters (or bytes), merge the best-ranked adjacent
// pair until no ranked pair is left. Used byte-level (GPT-2, Llama 3, Qwen) and
// SentencePiece-style with byte fallback (Llama 2, Mistral, Gemma).
class BpeModel : public TokenModel {
public:
    BpeModel(const json_fields::Json& j, const std::string& path);

    void tokenize(std::string_view piece, std::vector<std::int32_t>& out) const override;
    std::optional<std::int32_t> tokenToId(std::string_view token) const override
    {
        return m_vocab.find(token);
    }
    const std::string* idToToken(std::int32_t id) const override { return m_vocab.token(id); }
    std::size_t size() const override { return m_vocab.size(); }

private:
    struct Merge {
        std::int32_t rank;
        std::int32_t merged;
    };
    static std::uint64_t pairKey(std::int32_t a, std::int32_t b)
    {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
               static_cast<std::uint32_t>(b);
    }
    void initialSymbols(std::string_view piece, std::vector<std::int32_t>& symbols) const;
    void merge(std::vector<std::int32_t>& symbols) const;

    Vocabulary m_vocab;
    std::unordered_map<std::uint64_t, Merge> m_merges;
    std::optional<std::int32_t> m_unk;
    std::string m_prefix; // continuing_subword_prefix
    std::string m_suffix; // end_of_word_suffix
    bool m_fuseUnk = false;
    bool m_byteFallback = false;
    bool m_ignoreMerges = false;
    std::int32_t m_byteIds[256];
    bool m_haveByteIds = false;

    // Results per pre-token: prompts repeat words. Bounded; cleared when full.
    mutable std::mutex m_cacheMutex;
    mutable std::unordered_map<std::string, std::vector<std::int32_t>> m_cache;
};

} // namespace lm
