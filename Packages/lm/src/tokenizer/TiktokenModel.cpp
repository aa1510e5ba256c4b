/*
 * Loads a vocabulary of byte strings from a rank file and turns pieces of text into ids by joining
 * neighbouring byte runs. The constructor rejects input with gaps, duplicates or bytes without a
 * token, and the merging step depends on that: it looks up its final parts without checking that
 * they exist. Encoding tries the cheapest answer first: the whole piece as a token, then a
 * remembered result, then the merge. The vocabulary does not change after construction, so the
 * mutex guards just the cache.
 */
#include "TiktokenModel.h"

#include "JsonFields.h"
#include "lm/tokenizer/TokenizerError.h"

#include <cstdio>
#include <queue>

namespace lm {

namespace {

// With the length limit below, this bounds the cache's memory: a key has at most 256 bytes, and
// its result at most 256 ids because each id covers at least one byte.
constexpr std::size_t kCacheEntries = 65536;
constexpr std::size_t kCachedPieceBytes = 256;

// The value of a base64 digit of the standard alphabet, or -1.
int base64Digit(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard base64 with its padding; nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // At most two '=' count as padding. A third stays in the data, where base64Digit rejects it.
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int digit = base64Digit(text[i]);
        if (digit < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        // Four digits of 6 bits make three bytes: "TWFu" gives 19, 22, 5, 46, which pack to
        // 0x4D616E, "Man".
        if (++count == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Leftover bits that the padding drops must be zero, so each token has one spelling.
    if (count == 3) {
        if (bits & 0x3)
            return std::nullopt;
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    } else if (count == 2) {
        if (bits & 0xf)
            return std::nullopt;
        out.push_back(static_cast<char>(bits >> 4));
    }
    return out;
}

// Accepts digits alone, with no sign. Nine digits at most keep the value under 10^9, so neither
// the sum here nor the caller's cast to 32 bits can overflow.
std::optional<std::int64_t> decimal(std::string_view text)
{
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    std::int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

TiktokenModel::TiktokenModel(std::string_view file, const std::string& name)
{
    std::size_t lineNumber = 0;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < file.size();) {
        std::size_t end = file.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = file.size();
        std::string_view line = file.substr(pos, end - pos);
        // "\r\n" is skipped as one line end so that it does not count as two lines. On a last line
        // without an end, the size test keeps file[end] from being read, and pos passes the end of
        // the file.
        pos = end + (end + 1 < file.size() && file[end] == '\r' && file[end + 1] == '\n' ? 2 : 1);
        ++lineNumber;
        const std::string at = name + ": line " + std::to_string(lineNumber);
        while (!line.empty() && isBlank(line.back()))
            line.remove_suffix(1);
        while (!line.empty() && isBlank(line.front()))
            line.remove_prefix(1);
        if (line.empty())
            continue;
        const std::size_t space = line.find_first_of(" \t");
        std::string_view rankText;
        if (space != std::string_view::npos) {
            rankText = line.substr(space + 1);
            while (!rankText.empty() && isBlank(rankText.front()))
                rankText.remove_prefix(1);
        }
        if (space == std::string_view::npos || rankText.find_first_of(" \t") != std::string_view::npos)
            throw TokenizerError(at + ": expected a base64 token, a space and its rank");
        const auto token = decodeBase64(line.substr(0, space));
        if (!token)
            throw TokenizerError(at + ": the token is not valid base64");
        const auto rank = decimal(rankText);
        if (!rank || *rank > json_fields::kMaxTokenId)
            throw TokenizerError(at + ": the rank is not a token id");
        if (m_vocab.token(static_cast<std::int32_t>(*rank)))
            throw TokenizerError(at + ": rank " + std::to_string(*rank) + " is given twice");
        if (!m_vocab.add(*token, static_cast<std::int32_t>(*rank)))
            throw TokenizerError(at + ": the token of rank " + std::to_string(*rank) + " is given twice");
        ++count;
    }
    if (count == 0)
        throw TokenizerError(name + ": no tokens");
    // Ranks are ids: a gap would leave ids with no bytes and shift the special tokens.
    if (count != m_vocab.size())
        throw TokenizerError(name + ": the ranks are not 0.." + std::to_string(count - 1) + " (" +
                             std::to_string(m_vocab.size() - count) + " missing)");
    // merge starts from single bytes and dereferences their lookup, so each of the 256 must have a
    // token.
    for (int b = 0; b < 256; ++b)
        if (!m_vocab.find(std::string(1, static_cast<char>(b)))) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", b);
            throw TokenizerError(name + ": no token for the byte " + hex);
        }
}

void TiktokenModel::tokenize(std::string_view piece, std::vector<std::int32_t>& out) const
{
    if (piece.empty())
        return;
    // A piece that is itself a token gives that one id, whatever the merges would have built.
    if (const auto whole = m_vocab.find(piece)) {
        out.push_back(*whole);
        return;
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
    // The merge runs outside the lock. Two threads may compute the same piece; emplace then keeps
    // the first of two equal results.
    std::vector<std::int32_t> ids;
    merge(piece, ids);
    out.insert(out.end(), ids.begin(), ids.end());
    if (cacheable) {
        std::lock_guard lock(m_cacheMutex);
        if (m_cache.size() >= kCacheEntries)
            m_cache.clear();
        m_cache.emplace(std::string(piece), std::move(ids));
    }
}

// Parts are byte ranges named by their start; each merge takes the lowest-ranked
// adjacent pair, the leftmost of equals. Stale queue entries are skipped when popped,
// so a long piece costs n log n rather than n^2.
void TiktokenModel::merge(std::string_view piece, std::vector<std::int32_t>& out) const
{
    const std::size_t n = piece.size();
    std::vector<std::size_t> end(n), prev(n);
    for (std::size_t i = 0; i < n; ++i) {
        end[i] = i + 1;
        prev[i] = i == 0 ? n : i - 1; // n: none
    }
    // A snapshot of two adjacent parts, [left, middle) and [middle, right), as they were when
    // queued.
    struct Candidate {
        std::int32_t rank;
        std::size_t left, middle, right;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](std::size_t left) {
        if (left >= n)
            return;
        const std::size_t middle = end[left];
        if (middle >= n)
            return;
        const std::size_t right = end[middle];
        if (const auto rank = m_vocab.find(piece.substr(left, right - left)))
            queue.push({*rank, left, middle, right});
    };
    for (std::size_t i = 0; i < n; ++i)
        consider(i);
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        // Either part may have grown or been absorbed since queuing. If "bc" outranks "ab" in
        // "abc", merging it sets end[1] to 3, so the queued "ab", which expects 2, is dropped.
        if (end[c.left] != c.middle || end[c.middle] != c.right)
            continue;
        end[c.left] = c.right;
        // Zero marks a start that no longer begins a part; no queued middle or right is ever 0.
        end[c.middle] = 0;
        if (c.right < n)
            prev[c.right] = c.left;
        // Just the pairs on either side of the merged part are new. For the first part prev is n,
        // which consider ignores.
        consider(prev[c.left]);
        consider(c.left);
    }
    // The lookup succeeds for each part: it is a single byte, or a run that was found when its
    // pair was queued.
    for (std::size_t i = 0; i < n; i = end[i])
        out.push_back(*m_vocab.find(piece.substr(i, end[i] - i)));
}

} // namespace lm
