/*
 * Splits text into the sequence of vocabulary pieces with the highest total score. The constructor
 * gives each piece its array position as id and stores it in the vocabulary, the score list and a
 * trie, which have to agree on those ids. Encoding walks the trie from each character to find the
 * pieces starting there, keeps the best path to each offset, then traces that path back from the
 * end. Characters without a piece of their own are covered by a penalised unknown step.
 */
#include "UnigramModel.h"

#include "lm/tokenizer/Utf8.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace lm {

namespace {

using namespace json_fields;

// An unknown character costs this much more than the rarest piece.
constexpr double kUnknownPenalty = 10.0;

} // namespace

UnigramModel::UnigramModel(const Json& j, const std::string& path)
{
    const std::string vocabPath = join(path, "vocab");
    const Json& vocab = array(member(j, "vocab", path), vocabPath);
    if (vocab.empty())
        fail(vocabPath, "empty vocabulary");
    double minScore = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < vocab.size(); ++i) {
        const std::string at = index(vocabPath, i);
        const Json& entry = vocab[i];
        if (!entry.is_array() || entry.size() != 2)
            fail(at, "expected [piece, score]");
        const std::string piece = string(entry[0], index(at, 0));
        const double score = number(entry[1], index(at, 1));
        if (piece.empty())
            fail(index(at, 0), "empty piece");
        const auto id = static_cast<std::int32_t>(i);
        if (!m_vocab.add(piece, id))
            fail(index(at, 0), "piece \"" + piece + "\" given twice");
        m_scores.push_back(score);
        minScore = std::min(minScore, score);
        m_trie.insert(piece, id);
    }
    // Below every piece's score: a lowest score of -12.5 gives -22.5.
    m_unkScore = minScore - kUnknownPenalty;
    if (has(j, "unk_id")) {
        const std::int64_t unk = integer(j.at("unk_id"), join(path, "unk_id"));
        // The range is checked on the 64-bit value, before the cast could change it.
        if (unk < 0 || static_cast<std::size_t>(unk) >= vocab.size())
            fail(join(path, "unk_id"), "id " + std::to_string(unk) + " is not in the vocabulary");
        m_unk = static_cast<std::int32_t>(unk);
    }
    m_byteFallback = boolOr(j, "byte_fallback", false, path);
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        const auto id = m_vocab.find(name);
        // Byte tokens are found by their spelling, such as "<0x0A>" for 10. One missing spelling
        // turns the fallback off for all bytes.
        m_byteIds[b] = id ? *id : -1;
        if (m_byteFallback && !id)
            m_byteFallback = false; // an incomplete byte table cannot spell every byte
    }
}

void UnigramModel::tokenize(std::string_view piece, std::vector<std::int32_t>& out) const
{
    const std::size_t n = piece.size();
    if (n == 0)
        return;
    // The best way found so far to cover the text from 0 up to this offset, with its last step
    // running from `start`.
    struct Best {
        double score = -std::numeric_limits<double>::infinity();
        std::size_t start = 0;
        std::int32_t id = -1; // -1: the unknown character starting at `start`
        bool reached = false;
    };
    std::vector<Best> best(n + 1);
    best[0].reached = true;
    best[0].score = 0.0;
    // Steps lead forward only, so best[pos] is final by the time it is extended.
    for (std::size_t pos = 0; pos < n;) {
        const std::size_t charLen = utf8::charLength(piece, pos);
        if (best[pos].reached) {
            bool singleChar = false;
            std::int32_t node = 0;
            for (std::size_t end = pos; end < n;) {
                node = m_trie.child(node, static_cast<unsigned char>(piece[end]));
                if (node < 0)
                    break;
                ++end;
                const std::int32_t id = m_trie.value(node);
                if (id < 0)
                    continue;
                // Pieces that end inside a character cannot be used.
                if (end < n && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80)
                    continue;
                if (end == pos + charLen)
                    singleChar = true;
                const double score = best[pos].score + m_scores[id];
                // With "a" at -2, "b" at -3 and "ab" at -4, "ab" beats the -5 of its parts. On a
                // tie the earlier find stays, which is the one with the longer last piece.
                if (!best[end].reached || score > best[end].score)
                    best[end] = {score, pos, id, true};
            }
            // The unknown step keeps the next character reachable, so a path to the end exists. It
            // is offered just when no piece equals this one character.
            if (!singleChar) {
                const double score = best[pos].score + m_unkScore;
                const std::size_t end = pos + charLen;
                if (!best[end].reached || score > best[end].score)
                    best[end] = {score, pos, -1, true};
            }
        }
        pos += charLen;
    }

    // Walk back from the end, then emit in order; runs of unknown characters make one
    // unknown token, or their bytes with byte fallback.
    struct Step {
        std::size_t start, end;
        std::int32_t id;
    };
    std::vector<Step> steps;
    // Each step starts before its end, so the walk reaches 0.
    for (std::size_t end = n; end > 0;) {
        const Best& b = best[end];
        steps.push_back({b.start, end, b.id});
        end = b.start;
    }
    std::reverse(steps.begin(), steps.end());
    bool lastUnknown = false;
    for (const Step& s : steps) {
        if (s.id >= 0) {
            out.push_back(s.id);
            lastUnknown = false;
        } else if (m_byteFallback) {
            // Each byte becomes an id: "é" gives those of <0xC3> and <0xA9>.
            for (std::size_t k = s.start; k < s.end; ++k)
                out.push_back(m_byteIds[static_cast<unsigned char>(piece[k])]);
        } else {
            // With no unknown id set, unknown characters produce nothing.
            if (!lastUnknown && m_unk >= 0)
                out.push_back(m_unk);
            lastUnknown = true;
        }
    }
}

} // namespace lm
