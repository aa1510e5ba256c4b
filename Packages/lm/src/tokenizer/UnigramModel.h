#pragma once

#include "ByteTrie.h"
#include "TokenModel.h"
#include "Vocabulary.h"

#include <unordered_map>

namespace lm {

// Unigram language model (T5): the segmentation with the highest total log-probability,
// found with Viterbi over the pieces that start at each character.
class UnigramModel : public TokenModel {
public:
    UnigramModel(const json_fields::Json& j, const std::string& path);

    void tokenize(std::string_view piece, std::vector<std::int32_t>& out) const override;
    std::optional<std::int32_t> tokenToId(std::string_view token) const override
    {
        return m_vocab.find(token);
    }
    const std::string* idToToken(std::int32_t id) const override { return m_vocab.token(id); }
    std::size_t size() const override { return m_vocab.size(); }

private:
    Vocabulary m_vocab;
    std::vector<double> m_scores;
    ByteTrie m_trie; // piece id ending at each node
    std::int32_t m_unk = -1;
    double m_unkScore = 0.0;
    bool m_byteFallback = false;
    std::int32_t m_byteIds[256];
};

} // namespace lm
