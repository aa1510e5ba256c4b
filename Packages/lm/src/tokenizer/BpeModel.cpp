/*
 * Turns a piece of text into token ids by byte-pair merging. The constructor checks the JSON and
 * builds the vocabulary, the merge table keyed by id pairs, and the ids of the byte tokens. For
 * each piece, tokenize tries the whole-piece lookup if merges may be ignored, then the cache, and
 * otherwise lets initialSymbols produce one id per character or byte and merge join them in rank
 * order. Only the cache changes after construction, and a mutex guards it because tokenize is
 * const and may run on several threads.
 */
#include "BpeModel.h"

#include "lm/tokenizer/Utf8.h"

#include <cstdio>
#include <queue>

namespace lm {

namespace {

using namespace json_fields;

// Together these bound the cache: longer pieces bypass it, and a full cache is emptied before the
// next insertion.
constexpr std::size_t kCacheEntries = 65536;
constexpr std::size_t kCachedPieceBytes = 256;

} // namespace

BpeModel::BpeModel(const Json& j, const std::string& path)
{
    const std::string vocabPath = join(path, "vocab");
    const Json& vocab = object(member(j, "vocab", path), vocabPath);
    if (vocab.empty())
        fail(vocabPath, "empty vocabulary"); // every text would come out as no tokens
    m_vocab.reserve(vocab.size());
    for (const auto& [token, id] : vocab.items()) {
        if (!m_vocab.add(token, tokenId(id, join(vocabPath, token))))
            fail(join(vocabPath, token), "id " + std::to_string(id.get<std::int64_t>()) + " given twice");
    }

    const std::string mergesPath = join(path, "merges");
    const Json& merges = array(member(j, "merges", path), mergesPath);
    m_merges.reserve(merges.size());
    const std::string prefix = stringOr(j, "continuing_subword_prefix", "", path);
    std::string joined;
    for (std::size_t i = 0; i < merges.size(); ++i) {
        std::string_view left, right;
        const Json& m = merges[i];
        if (m.is_string()) {
            const std::string_view line = m.get_ref<const std::string&>();
            // The search starts at 1 so that a left token may itself be a space: "  a" splits into
            // " " and "a".
            const std::size_t space = line.find(' ', 1);
            if (space == std::string_view::npos)
                fail(index(mergesPath, i), "expected two tokens separated by a space");
            left = line.substr(0, space);
            right = line.substr(space + 1);
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
            left = m[0].get_ref<const std::string&>();
            right = m[1].get_ref<const std::string&>();
        } else {
            fail(index(mergesPath, i), "expected \"left right\" or [left, right]");
        }
        const auto a = m_vocab.find(left);
        const auto b = m_vocab.find(right);
        // The right token loses its continuation prefix when joined: with prefix "##", "un" and
        // "##able" must give "unable" in the vocabulary.
        const bool prefixed = !prefix.empty() && right.substr(0, prefix.size()) == prefix;
        joined.assign(left);
        joined.append(prefixed ? right.substr(prefix.size()) : right);
        const auto merged = m_vocab.find(joined);
        if (!a || !b || !merged)
            fail(index(mergesPath, i), "merge of \"" + std::string(left) + "\" and \"" + std::string(right) +
                                           "\" uses a token the vocabulary lacks");
        // The first rank of a pair counts, as a later duplicate could never be reached.
        m_merges.emplace(pairKey(*a, *b), Merge{static_cast<std::int32_t>(i), *merged});
    }

    if (has(j, "unk_token")) {
        const std::string unk = stringMember(j, "unk_token", path);
        m_unk = m_vocab.find(unk);
        if (!m_unk)
            fail(join(path, "unk_token"), "\"" + unk + "\" is not in the vocabulary");
    }
    m_prefix = stringOr(j, "continuing_subword_prefix", "", path);
    m_suffix = stringOr(j, "end_of_word_suffix", "", path);
    m_fuseUnk = boolOr(j, "fuse_unk", false, path);
    m_byteFallback = boolOr(j, "byte_fallback", false, path);
    m_ignoreMerges = boolOr(j, "ignore_merges", false, path);
    // Dropout is for training: checked for its type, never applied.
    if (has(j, "dropout"))
        number(j.at("dropout"), join(path, "dropout"));

    // Fallback needs all 256 byte tokens, from "<0x00>" to "<0xFF>"; a single missing one leaves
    // m_haveByteIds false, so initialSymbols never pushes a -1 from this table.
    m_haveByteIds = true;
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        const auto id = m_vocab.find(name);
        m_byteIds[b] = id ? *id : -1;
        m_haveByteIds = m_haveByteIds && id.has_value();
    }
}

// Each character is tried in turn as a vocabulary entry, as its byte tokens, then as the unknown
// token. With none of these available it adds no symbol.
void BpeModel::initialSymbols(std::string_view piece, std::vector<std::int32_t>& symbols) const
{
    bool lastWasUnk = false;
    std::string scratch;
    for (std::size_t pos = 0; pos < piece.size();) {
        const std::size_t n = utf8::charLength(piece, pos);
        const bool first = pos == 0;
        const bool last = pos + n == piece.size();
        std::optional<std::int32_t> id;
        // A character that needs neither prefix nor suffix is looked up without building a string.
        // Otherwise, with prefix "##" and suffix "</w>", the piece "ab" looks up "a" and then
        // "##b</w>".
        if ((first || m_prefix.empty()) && (!last || m_suffix.empty())) {
            id = m_vocab.find(piece.substr(pos, n));
        } else {
            scratch.clear();
            if (!first)
                scratch += m_prefix;
            scratch.append(piece.substr(pos, n));
            if (last)
                scratch += m_suffix;
            id = m_vocab.find(scratch);
        }
        if (id) {
            symbols.push_back(*id);
            lastWasUnk = false;
        } else if (m_byteFallback && m_haveByteIds) {
            for (std::size_t k = 0; k < n; ++k)
                symbols.push_back(m_byteIds[static_cast<unsigned char>(piece[pos + k])]);
            lastWasUnk = false;
        } else if (m_unk) {
            // With fuse_unk a run of unknown characters gives one id; any known character or byte
            // fallback in between ends the run.
            if (!(m_fuseUnk && lastWasUnk))
                symbols.push_back(*m_unk);
            lastWasUnk = true;
        }
        pos += n;
    }
}

// Symbols stay in their slots, linked through prev and next with -1 at either end, so a merge
// unlinks one slot instead of shifting the rest. Outdated queue entries are not removed but
// recognised when popped.
void BpeModel::merge(std::vector<std::int32_t>& symbols) const
{
    const std::size_t n = symbols.size();
    if (n < 2)
        return;
    std::vector<std::int32_t> prev(n), next(n);
    for (std::size_t i = 0; i < n; ++i) {
        prev[i] = static_cast<std::int32_t>(i) - 1;
        next[i] = i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1;
    }
    struct Candidate {
        std::int32_t rank;
        std::int32_t left; // position of the left symbol
        std::int32_t leftId;
        std::int32_t rightId;
        // The lowest rank comes out first, and the leftmost pair among equals. For "aaa" with a
        // merge of "a" and "a", the pair at 0 wins and the one at 1 is then stale, because slot 1
        // is gone.
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](std::int32_t left) {
        if (left < 0 || next[left] < 0)
            return;
        const auto it = m_merges.find(pairKey(symbols[left], symbols[next[left]]));
        if (it != m_merges.end())
            queue.push({it->second.rank, left, symbols[left], symbols[next[left]]});
    };
    for (std::size_t i = 0; i + 1 < n; ++i)
        consider(static_cast<std::int32_t>(i));

    std::vector<bool> alive(n, true);
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        // Stale: a neighbour has merged since this pair was queued.
        if (!alive[c.left] || symbols[c.left] != c.leftId)
            continue;
        const std::int32_t right = next[c.left];
        if (right < 0 || symbols[right] != c.rightId)
            continue;
        // The lookup cannot miss, since consider queues only pairs found in m_merges. The left
        // slot takes the merged id and the right one dies.
        symbols[c.left] = m_merges.at(pairKey(c.leftId, c.rightId)).merged;
        alive[right] = false;
        next[c.left] = next[right];
        if (next[right] >= 0)
            prev[next[right]] = c.left;
        // A merge creates at most two new pairs, one with each neighbour, so only these need
        // queuing.
        consider(prev[c.left]);
        consider(c.left);
    }
    std::size_t w = 0;
    // Slot 0 is never the right half of a pair, so it always heads the list. The write index never
    // passes the read index, which makes compacting in place possible.
    for (std::int32_t i = 0; i >= 0; i = next[i])
        symbols[w++] = symbols[i];
    symbols.resize(w);
}

void BpeModel::tokenize(std::string_view piece, std::vector<std::int32_t>& out) const
{
    if (piece.empty())
        return;
    // With ignore_merges a piece that is itself a token is taken whole, even if no sequence of
    // merges would reach it.
    if (m_ignoreMerges) {
        if (const auto id = m_vocab.find(piece)) {
            out.push_back(*id);
            return;
        }
    }
    const bool cacheable = piece.size() <= kCachedPieceBytes;
    if (cacheable) {
        std::lock_guard lock(m_cacheMutex);
        const auto it = m_cache.find(std::string(piece));
        if (it != m_cache.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    // The lock is not held while merging. Two threads may compute the same piece at once; both get
    // the same ids, and emplace keeps the first.
    std::vector<std::int32_t> symbols;
    symbols.reserve(piece.size());
    initialSymbols(piece, symbols);
    merge(symbols);
    out.insert(out.end(), symbols.begin(), symbols.end());
    if (cacheable) {
        std::lock_guard lock(m_cacheMutex);
        if (m_cache.size() >= kCacheEntries)
            m_cache.clear();
        m_cache.emplace(std::string(piece), std::move(symbols));
    }
}

} // namespace lm
