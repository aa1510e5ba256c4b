#include "PreTokenizer.h"

#include "ByteLevelAlphabet.h"
#include "Pattern.h"
#include "lm/tokenizer/Utf8.h"

#include <utf8proc.h>

namespace lm {

namespace {

using namespace json_fields;

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior parseBehavior(const Json& j, const std::string& path)
{
    const std::string name = stringMember(j, "behavior", path);
    if (name == "Removed")
        return Behavior::Removed;
    if (name == "Isolated")
        return Behavior::Isolated;
    if (name == "MergedWithPrevious")
        return Behavior::MergedWithPrevious;
    if (name == "MergedWithNext")
        return Behavior::MergedWithNext;
    if (name == "Contiguous")
        return Behavior::Contiguous;
    fail(join(path, "behavior"), "unknown split behavior \"" + name + "\"");
}

// Cuts text at the matches (delimiters) as the behavior says; empty pieces are dropped.
void splitAt(const std::string& text, const std::vector<Regex::Match>& delimiters, Behavior behavior,
             std::vector<std::string>& out)
{
    // Spans with a flag telling whether they are delimiters.
    struct Span {
        std::size_t begin, end;
        bool delimiter;
    };
    std::vector<Span> spans;
    std::size_t last = 0;
    for (const auto& m : delimiters) {
        if (m.begin > last)
            spans.push_back({last, m.begin, false});
        spans.push_back({m.begin, m.end, true});
        last = m.end;
    }
    if (last < text.size())
        spans.push_back({last, text.size(), false});

    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    bool previousDelimiter = false;
    bool pendingNext = false; // the last piece waits for the next span (MergedWithNext)
    for (const Span& s : spans) {
        switch (behavior) {
        case Behavior::Removed:
            if (!s.delimiter)
                pieces.emplace_back(s.begin, s.end);
            break;
        case Behavior::Isolated:
            pieces.emplace_back(s.begin, s.end);
            break;
        case Behavior::MergedWithPrevious:
            if (s.delimiter && !pieces.empty() && !previousDelimiter)
                pieces.back().second = s.end;
            else
                pieces.emplace_back(s.begin, s.end);
            break;
        case Behavior::MergedWithNext:
            if (pendingNext && !s.delimiter) {
                pieces.back().second = s.end;
                pendingNext = false;
            } else {
                pieces.emplace_back(s.begin, s.end);
                pendingNext = s.delimiter;
            }
            break;
        case Behavior::Contiguous:
            if (s.delimiter && previousDelimiter && !pieces.empty())
                pieces.back().second = s.end;
            else
                pieces.emplace_back(s.begin, s.end);
            break;
        }
        previousDelimiter = s.delimiter;
    }
    for (const auto& [b, e] : pieces) {
        if (e > b)
            out.push_back(text.substr(b, e - b));
    }
}

// The matches of an inverted pattern are the pieces; what lies between is dropped.
std::vector<Regex::Match> complement(const std::vector<Regex::Match>& matches, std::size_t size)
{
    std::vector<Regex::Match> gaps;
    std::size_t last = 0;
    for (const auto& m : matches) {
        if (m.begin > last)
            gaps.push_back({last, m.begin});
        last = m.end;
    }
    if (last < size)
        gaps.push_back({last, size});
    return gaps;
}

class Split : public PreTokenizer {
public:
    Split(const Json& j, const std::string& path)
        : m_pattern(member(j, "pattern", path), join(path, "pattern")), m_behavior(parseBehavior(j, path)),
          m_invert(boolOr(j, "invert", false, path))
    {
    }
    void split(std::vector<std::string>& pieces, bool) const override
    {
        std::vector<std::string> out;
        for (const auto& piece : pieces) {
            auto matches = m_pattern.findAll(piece);
            if (m_invert)
                matches = complement(matches, piece.size());
            splitAt(piece, matches, m_behavior, out);
        }
        pieces = std::move(out);
    }

private:
    Pattern m_pattern;
    Behavior m_behavior;
    bool m_invert;
};

// The pattern GPT-2 split its text with before byte-level encoding.
const char* const kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel : public PreTokenizer {
public:
    ByteLevel(const Json& j, const std::string& path)
        : m_addPrefixSpace(boolOr(j, "add_prefix_space", true, path)),
          m_regex(boolOr(j, "use_regex", true, path) ? std::make_unique<Regex>(kByteLevelPattern) : nullptr)
    {
    }
    void split(std::vector<std::string>& pieces, bool) const override
    {
        std::vector<std::string> out;
        for (auto& piece : pieces) {
            if (m_addPrefixSpace && (piece.empty() || piece[0] != ' '))
                piece.insert(piece.begin(), ' ');
            if (m_regex) {
                for (const auto& m : m_regex->findAll(piece))
                    out.push_back(
                        byte_level::encode(std::string_view(piece).substr(m.begin, m.end - m.begin)));
            } else {
                out.push_back(byte_level::encode(piece));
            }
        }
        pieces = std::move(out);
    }

private:
    bool m_addPrefixSpace;
    std::unique_ptr<Regex> m_regex;
};

enum class PrependScheme { Always, First, Never };

class Metaspace : public PreTokenizer {
public:
    Metaspace(const Json& j, const std::string& path)
        : m_replacement(stringOr(j, "replacement", "\xE2\x96\x81", path)),
          m_split(boolOr(j, "split", true, path))
    {
        if (utf8::sequenceLength(m_replacement, 0) != m_replacement.size() || m_replacement.empty())
            fail(join(path, "replacement"), "expected one character");
        if (has(j, "prepend_scheme")) {
            const std::string scheme = stringMember(j, "prepend_scheme", path);
            if (scheme == "always")
                m_scheme = PrependScheme::Always;
            else if (scheme == "first")
                m_scheme = PrependScheme::First;
            else if (scheme == "never")
                m_scheme = PrependScheme::Never;
            else
                fail(join(path, "prepend_scheme"), "unknown scheme \"" + scheme + "\"");
        } else {
            m_scheme =
                boolOr(j, "add_prefix_space", true, path) ? PrependScheme::Always : PrependScheme::Never;
        }
    }
    void split(std::vector<std::string>& pieces, bool firstSection) const override
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (pieces[i].empty())
                continue;
            std::string text = findLiteralReplace(pieces[i]);
            const bool prepend = m_scheme == PrependScheme::Always ||
                                 (m_scheme == PrependScheme::First && firstSection && i == 0);
            if (prepend && text.compare(0, m_replacement.size(), m_replacement) != 0)
                text.insert(0, m_replacement);
            if (m_split)
                splitAt(text, findLiteral(text, m_replacement), Behavior::MergedWithNext, out);
            else
                out.push_back(std::move(text));
        }
        pieces = std::move(out);
    }

private:
    std::string findLiteralReplace(const std::string& text) const
    {
        std::string out;
        for (const char c : text) {
            if (c == ' ')
                out.append(m_replacement);
            else
                out.push_back(c);
        }
        return out;
    }

    std::string m_replacement;
    bool m_split;
    PrependScheme m_scheme = PrependScheme::Always;
};

class RegexSplit : public PreTokenizer {
public:
    // Keeps the matches as pieces (WhitespaceSplit, Whitespace, Digits).
    RegexSplit(const char* pattern, bool isolateOnly) : m_regex(pattern), m_isolate(isolateOnly) {}
    void split(std::vector<std::string>& pieces, bool) const override
    {
        std::vector<std::string> out;
        for (const auto& piece : pieces) {
            const auto matches = m_regex.findAll(piece);
            if (m_isolate)
                splitAt(piece, matches, Behavior::Isolated, out);
            else
                for (const auto& m : matches)
                    out.push_back(piece.substr(m.begin, m.end - m.begin));
        }
        pieces = std::move(out);
    }

private:
    Regex m_regex;
    bool m_isolate;
};

class Sequence : public PreTokenizer {
public:
    explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : m_steps(std::move(steps)) {}
    void split(std::vector<std::string>& pieces, bool firstSection) const override
    {
        for (const auto& step : m_steps)
            step->split(pieces, firstSection);
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> m_steps;
};

} // namespace

std::unique_ptr<PreTokenizer> makePreTokenizer(const Json& j, const std::string& path)
{
    if (j.is_null())
        return nullptr;
    const std::string type = typeOf(j, path);
    if (type == "Split")
        return std::make_unique<Split>(j, path);
    if (type == "ByteLevel")
        return std::make_unique<ByteLevel>(j, path);
    if (type == "Metaspace")
        return std::make_unique<Metaspace>(j, path);
    if (type == "WhitespaceSplit")
        return std::make_unique<RegexSplit>(R"(\S+)", false);
    if (type == "Whitespace")
        return std::make_unique<RegexSplit>(R"(\w+|[^\w\s]+)", false);
    if (type == "Digits")
        return std::make_unique<RegexSplit>(
            boolOr(j, "individual_digits", false, path) ? R"(\p{N})" : R"(\p{N}+)", true);
    if (type == "Sequence") {
        const std::string listPath = join(path, "pretokenizers");
        const Json& list = array(member(j, "pretokenizers", path), listPath);
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (auto step = makePreTokenizer(list[i], index(listPath, i)))
                steps.push_back(std::move(step));
        }
        return std::make_unique<Sequence>(std::move(steps));
    }
    fail(join(path, "type"), "unknown pre-tokenizer \"" + type + "\"");
}

} // namespace lm
