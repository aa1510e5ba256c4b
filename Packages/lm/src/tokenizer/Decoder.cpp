/*
 * Rewrites a list of token texts step by step until it reads as text again. makeDecoder picks one
 * step by the JSON "type" and calls itself for the members of a Sequence, which runs its steps in
 * order on the same list. Steps edit the list in place and may change its length, so their order
 * matters: ByteFallback and Fuse merge entries, while Strip, Metaspace and WordSuffix depend on
 * where one entry ends and the next begins. The steps keep no state between calls.
 */
#include "Decoder.h"

#include "ByteLevelAlphabet.h"
#include "Pattern.h"
#include "lm/tokenizer/Utf8.h"

namespace lm {

namespace {

using namespace json_fields;

class ByteLevel : public Decoder {
public:
    void decode(std::vector<std::string>& tokens) const override
    {
        for (auto& token : tokens) {
            std::string bytes;
            bytes.reserve(token.size());
            bool mapped = true;
            for (std::size_t pos = 0; pos < token.size();) {
                std::size_t n = 0;
                // One unmapped character leaves the whole token as it was. The resulting bytes may
                // be only part of a UTF-8 character, as a token can end inside one.
                const int b = byte_level::byteOf(utf8::decode(token, pos, &n));
                if (b < 0) {
                    mapped = false;
                    break;
                }
                bytes.push_back(static_cast<char>(b));
                pos += n;
            }
            // A token outside the byte alphabet (an added token) stands for itself.
            if (mapped)
                token = std::move(bytes);
        }
    }
};

class Replace : public Decoder {
public:
    Replace(const Json& j, const std::string& path)
        : m_pattern(member(j, "pattern", path), join(path, "pattern")),
          m_content(stringMember(j, "content", path))
    {
    }
    void decode(std::vector<std::string>& tokens) const override
    {
        for (auto& token : tokens)
            token = m_pattern.replaceAll(token, m_content);
    }

private:
    Pattern m_pattern;
    std::string m_content;
};

// Value of a token spelled like "<0x0A>", here 0 * 16 + 10 = 10, or -1 for any other text. Hex
// digits of either case are accepted.
int byteToken(const std::string& token)
{
    auto hex = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>')
        return -1;
    const int hi = hex(token[3]);
    const int lo = hex(token[4]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Gathers runs of neighbouring byte tokens, because a character may be spread over several:
// "<0xC3>" and "<0xA9>" become the single entry "é". Validity is judged for the run as a whole, so
// one bad byte turns all its bytes into replacement characters.
class ByteFallback : public Decoder {
public:
    void decode(std::vector<std::string>& tokens) const override
    {
        std::vector<std::string> out;
        std::string pending;
        std::size_t pendingCount = 0;
        auto flush = [&] {
            if (!pendingCount)
                return;
            if (utf8::isValid(pending)) {
                out.push_back(pending);
            } else {
                // Bytes that are no text become one replacement character each.
                std::string replaced;
                for (std::size_t i = 0; i < pendingCount; ++i)
                    replaced += "\xEF\xBF\xBD";
                out.push_back(replaced);
            }
            pending.clear();
            pendingCount = 0;
        };
        for (auto& token : tokens) {
            const int b = byteToken(token);
            if (b >= 0) {
                pending.push_back(static_cast<char>(b));
                ++pendingCount;
            } else {
                flush();
                out.push_back(std::move(token));
            }
        }
        // A run at the end of the list has no following token to trigger its flush.
        flush();
        tokens = std::move(out);
    }
};

// Leaves exactly one entry, an empty one for an empty list. Steps after it therefore see the whole
// text as the first and last token.
class Fuse : public Decoder {
public:
    void decode(std::vector<std::string>& tokens) const override
    {
        std::string all;
        for (const auto& t : tokens)
            all += t;
        tokens.assign(1, std::move(all));
    }
};

// Removes up to m_start copies of the content from the front of each token and up to m_stop from
// its end. Negative counts in the JSON act as 0.
class Strip : public Decoder {
public:
    Strip(const Json& j, const std::string& path)
        : m_content(stringMember(j, "content", path)),
          m_start(static_cast<std::size_t>(std::max<std::int64_t>(0, integerOr(j, "start", 0, path)))),
          m_stop(static_cast<std::size_t>(std::max<std::int64_t>(0, integerOr(j, "stop", 0, path))))
    {
        if (m_content.empty())
            fail(join(path, "content"), "expected one character");
    }
    void decode(std::vector<std::string>& tokens) const override
    {
        const std::size_t w = m_content.size();
        for (auto& token : tokens) {
            std::size_t begin = 0;
            // begin advances only after a full match, so it never passes the token's size, which
            // compare would answer with an exception.
            for (std::size_t i = 0; i < m_start && token.compare(begin, w, m_content) == 0; ++i)
                begin += w;
            std::size_t end = token.size();
            // The front is stripped first, and end >= begin + w keeps the two sides from taking
            // the same bytes: a token that is one copy of the content loses it once.
            for (std::size_t i = 0;
                 i < m_stop && end >= begin + w && token.compare(end - w, w, m_content) == 0; ++i)
                end -= w;
            token = token.substr(begin, end - begin);
        }
    }

private:
    std::string m_content;
    std::size_t m_start;
    std::size_t m_stop;
};

class Metaspace : public Decoder {
public:
    Metaspace(const Json& j, const std::string& path)
        : m_replacement(stringOr(j, "replacement", "\xE2\x96\x81", path))
    {
        // prepend_scheme takes precedence; add_prefix_space is read only when it is absent or
        // null.
        if (has(j, "prepend_scheme"))
            m_stripFirst = stringMember(j, "prepend_scheme", path) != "never";
        else
            m_stripFirst = boolOr(j, "add_prefix_space", true, path);
    }
    void decode(std::vector<std::string>& tokens) const override
    {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::string out;
            const std::string& t = tokens[i];
            for (std::size_t pos = 0; pos < t.size();) {
                // Without the test for an empty replacement the comparison would match and pos
                // would never advance.
                if (!m_replacement.empty() && t.compare(pos, m_replacement.size(), m_replacement) == 0) {
                    out.push_back(' ');
                    pos += m_replacement.size();
                } else {
                    out.push_back(t[pos++]);
                }
            }
            // Only the first token of the list loses a space, so "▁Hello" and "▁world" become
            // "Hello" and " world".
            if (i == 0 && m_stripFirst && !out.empty() && out[0] == ' ')
                out.erase(0, 1);
            tokens[i] = std::move(out);
        }
    }

private:
    std::string m_replacement;
    bool m_stripFirst = true;
};

// Turns the end-of-word suffix into a space, except in the last token, where it just disappears:
// "low</w>" and "er</w>" become "low " and "er".
class WordSuffix : public Decoder {
public:
    explicit WordSuffix(std::string suffix) : m_suffix(std::move(suffix)) {}
    void decode(std::vector<std::string>& tokens) const override
    {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const std::string with = i + 1 == tokens.size() ? "" : " ";
            tokens[i] = findLiteral(tokens[i], m_suffix).empty() ? tokens[i] : replace(tokens[i], with);
        }
    }

private:
    std::string replace(const std::string& token, const std::string& with) const
    {
        std::string out;
        std::size_t last = 0;
        for (const auto& m : findLiteral(token, m_suffix)) {
            // Copies the stretch between the previous match and this one, which needs the matches
            // in ascending order without overlap.
            out.append(token, last, m.begin - last);
            out += with;
            last = m.end;
        }
        out.append(token, last);
        return out;
    }
    std::string m_suffix;
};

class Sequence : public Decoder {
public:
    explicit Sequence(std::vector<std::unique_ptr<Decoder>> steps) : m_steps(std::move(steps)) {}
    void decode(std::vector<std::string>& tokens) const override
    {
        for (const auto& step : m_steps)
            step->decode(tokens);
    }

private:
    std::vector<std::unique_ptr<Decoder>> m_steps;
};

} // namespace

// Returns nullptr for a JSON null, meaning no decoding step; a Sequence leaves such members out.
// Recursion ends at the path length limit in typeOf, as each level lengthens the path.
std::unique_ptr<Decoder> makeDecoder(const Json& j, const std::string& path)
{
    if (j.is_null())
        return nullptr;
    const std::string type = typeOf(j, path);
    if (type == "ByteLevel")
        return std::make_unique<ByteLevel>();
    if (type == "Replace")
        return std::make_unique<Replace>(j, path);
    if (type == "ByteFallback")
        return std::make_unique<ByteFallback>();
    if (type == "Fuse")
        return std::make_unique<Fuse>();
    if (type == "Strip")
        return std::make_unique<Strip>(j, path);
    if (type == "Metaspace")
        return std::make_unique<Metaspace>(j, path);
    if (type == "BPEDecoder")
        return std::make_unique<WordSuffix>(stringOr(j, "suffix", "</w>", path));
    if (type == "Sequence") {
        const std::string listPath = join(path, "decoders");
        const Json& list = array(member(j, "decoders", path), listPath);
        std::vector<std::unique_ptr<Decoder>> steps;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (auto step = makeDecoder(list[i], index(listPath, i)))
                steps.push_back(std::move(step));
        }
        return std::make_unique<Sequence>(std::move(steps));
    }
    fail(join(path, "type"), "unknown decoder \"" + type + "\"");
}

} // namespace lm
