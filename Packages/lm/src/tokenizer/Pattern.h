#pragma once

#include "JsonFields.h"
#include "lm/tokenizer/Regex.h"

#include <memory>
#include <string>
#include <vector>

namespace lm {

// The "pattern" member of Split and Replace: {"String": literal} or {"Regex": pattern}.
class Pattern {
public:
    Pattern(const json_fields::Json& j, const std::string& path)
    {
        using namespace json_fields;
        object(j, path);
        if (has(j, "String")) {
            m_literal = string(j.at("String"), join(path, "String"));
        } else if (has(j, "Regex")) {
            m_regex = std::make_unique<Regex>(string(j.at("Regex"), join(path, "Regex")));
        } else {
            fail(path, "expected a \"String\" or \"Regex\" member");
        }
    }

    std::vector<Regex::Match> findAll(std::string_view text) const
    {
        return m_regex ? m_regex->findAll(text) : findLiteral(text, m_literal);
    }

    std::string replaceAll(std::string_view text, std::string_view content) const
    {
        std::string out;
        std::size_t last = 0;
        for (const auto& m : findAll(text)) {
            out.append(text.substr(last, m.begin - last));
            out.append(content);
            last = m.end;
        }
        out.append(text.substr(last));
        return out;
    }

private:
    std::string m_literal;
    std::unique_ptr<Regex> m_regex;
};

} // namespace lm
