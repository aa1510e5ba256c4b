#include "Normalizer.h"

#include "Pattern.h"
#include "PrecompiledCharsMap.h"
#include "lm/tokenizer/Utf8.h"

#include <utf8proc.h>

#include <cstdlib>
#include <vector>

namespace lm {

namespace {

using namespace json_fields;

class UnicodeForm : public Normalizer {
public:
    explicit UnicodeForm(int options) : m_options(options) {}
    std::string normalize(std::string_view text) const override
    {
        utf8proc_uint8_t* out = nullptr;
        const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &out,
                                    static_cast<utf8proc_option_t>(m_options | UTF8PROC_STABLE));
        if (n < 0)
            return std::string(text); // only valid UTF-8 reaches here; keep it as it is
        std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
        std::free(out);
        return result;
    }

private:
    int m_options;
};

class Lowercase : public Normalizer {
public:
    std::string normalize(std::string_view text) const override
    {
        std::string out;
        out.reserve(text.size());
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t n = 0;
            const char32_t c = utf8::decode(text, pos, &n);
            utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
            pos += n;
        }
        return out;
    }
};

class StripAccents : public Normalizer {
public:
    std::string normalize(std::string_view text) const override
    {
        std::string out;
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t n = 0;
            const char32_t c = utf8::decode(text, pos, &n);
            if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) != UTF8PROC_CATEGORY_MN)
                out.append(text.substr(pos, n));
            pos += n;
        }
        return out;
    }
};

class Prepend : public Normalizer {
public:
    explicit Prepend(std::string prefix) : m_prefix(std::move(prefix)) {}
    std::string normalize(std::string_view text) const override
    {
        return text.empty() ? std::string() : m_prefix + std::string(text);
    }

private:
    std::string m_prefix;
};

class Replace : public Normalizer {
public:
    Replace(const Json& j, const std::string& path)
        : m_pattern(member(j, "pattern", path), join(path, "pattern")),
          m_content(stringMember(j, "content", path))
    {
    }
    std::string normalize(std::string_view text) const override
    {
        return m_pattern.replaceAll(text, m_content);
    }

private:
    Pattern m_pattern;
    std::string m_content;
};

bool isWhitespace(char32_t c)
{
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || cat == UTF8PROC_CATEGORY_ZS ||
           cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP || c == 0x85;
}

class Strip : public Normalizer {
public:
    Strip(bool left, bool right) : m_left(left), m_right(right) {}
    std::string normalize(std::string_view text) const override
    {
        std::size_t begin = 0;
        std::size_t end = text.size();
        if (m_left) {
            while (begin < end) {
                std::size_t n = 0;
                if (!isWhitespace(utf8::decode(text, begin, &n)))
                    break;
                begin += n;
            }
        }
        if (m_right) {
            while (end > begin) {
                std::size_t start = end - 1;
                while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
                    --start;
                if (!isWhitespace(utf8::decode(text, start, nullptr)))
                    break;
                end = start;
            }
        }
        return std::string(text.substr(begin, end - begin));
    }

private:
    bool m_left;
    bool m_right;
};

class Precompiled : public Normalizer {
public:
    Precompiled(const Json& j, const std::string& path)
        : m_map(PrecompiledCharsMap::fromBase64(stringMember(j, "precompiled_charsmap", path),
                                                join(path, "precompiled_charsmap")))
    {
    }
    std::string normalize(std::string_view text) const override { return m_map.normalize(text); }

private:
    PrecompiledCharsMap m_map;
};

class Sequence : public Normalizer {
public:
    explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : m_steps(std::move(steps)) {}
    std::string normalize(std::string_view text) const override
    {
        std::string current(text);
        for (const auto& step : m_steps)
            current = step->normalize(current);
        return current;
    }

private:
    std::vector<std::unique_ptr<Normalizer>> m_steps;
};

} // namespace

std::unique_ptr<Normalizer> makeNormalizer(const Json& j, const std::string& path)
{
    if (j.is_null())
        return nullptr;
    const std::string type = typeOf(j, path);
    if (type == "NFC")
        return std::make_unique<UnicodeForm>(UTF8PROC_COMPOSE);
    if (type == "NFD")
        return std::make_unique<UnicodeForm>(UTF8PROC_DECOMPOSE);
    if (type == "NFKC")
        return std::make_unique<UnicodeForm>(UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
    if (type == "NFKD")
        return std::make_unique<UnicodeForm>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
    if (type == "Lowercase")
        return std::make_unique<Lowercase>();
    if (type == "StripAccents")
        return std::make_unique<StripAccents>();
    if (type == "Prepend")
        return std::make_unique<Prepend>(stringMember(j, "prepend", path));
    if (type == "Replace")
        return std::make_unique<Replace>(j, path);
    if (type == "Strip")
        return std::make_unique<Strip>(boolOr(j, "strip_left", false, path),
                                       boolOr(j, "strip_right", false, path));
    if (type == "Precompiled")
        return std::make_unique<Precompiled>(j, path);
    if (type == "Sequence") {
        const std::string listPath = join(path, "normalizers");
        const Json& list = array(member(j, "normalizers", path), listPath);
        std::vector<std::unique_ptr<Normalizer>> steps;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (auto step = makeNormalizer(list[i], index(listPath, i)))
                steps.push_back(std::move(step));
        }
        return std::make_unique<Sequence>(std::move(steps));
    }
    fail(join(path, "type"), "unknown normalizer \"" + type + "\"");
}

} // namespace lm
