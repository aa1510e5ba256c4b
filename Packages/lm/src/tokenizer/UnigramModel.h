#pragma once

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
    std::optional<std::int32_t> tokenToId(std::string_view token) const override { return m_vocab.find(token); }
    const std::string* idToToken(std::int32_t id) const override { return m_vocab.token(id); }
    std::size_t size() const override { return m_vocab.size(); }

private:
    // A byte trie over the pieces: edges keyed by (node << 8 | byte).
    std::int32_t child(std::int32_t node, unsigned char byte) const
    {
        const auto it = m_edges.find((static_cast<std::uint64_t>(node) << 8) | byte);
        return it == m_edges.end() ? -1 : it->second;
    }

    Vocabulary m_vocab;
    std::vector<double> m_scores;
    std::unordered_map<std::uint64_t, std::int32_t> m_edges;
    std::vector<std::int32_t> m_terminal; // piece id ending at each trie node, or -1
    std::int32_t m_unk = -1;
    double m_unkScore = 0.0;
    bool m_byteFallback = false;
    std::int32_t m_byteIds[256];
};

} // namespace lm
