#include "lm/tokenizer/Regex.h"

#include "lm/tokenizer/TokenizerError.h"
#include "lm/tokenizer/Utf8.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace lm {

namespace {

// Long runs (a megabyte of spaces) need more than PCRE2's default 32 KiB JIT stack.
struct MatchContext {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 64 * 1024 * 1024, nullptr);
    MatchContext() { pcre2_jit_stack_assign(context, nullptr, stack); }
    ~MatchContext()
    {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
    }
};

pcre2_match_context* matchContext()
{
    thread_local MatchContext context;
    return context.context;
}

pcre2_code* compile(const std::string& pattern, uint32_t options)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | options, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error, buffer, sizeof buffer);
        throw TokenizerError("regular expression \"" + pattern + "\" does not compile at offset " +
                             std::to_string(offset) + ": " + reinterpret_cast<const char*>(buffer));
    }
    // JIT is an optimisation only: without it matching still works.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return code;
}

} // namespace

Regex::Regex(const std::string& pattern) : m_pattern(pattern)
{
    m_code = compile(pattern, 0);
    // Text that is not valid UTF-8 would send the matcher past the end of the text; this
    // form treats malformed bytes as matching nothing.
    try {
        m_tolerantCode = compile(pattern, PCRE2_MATCH_INVALID_UTF);
    } catch (...) {
        pcre2_code_free(static_cast<pcre2_code*>(m_code));
        throw;
    }
}

Regex::~Regex()
{
    pcre2_code_free(static_cast<pcre2_code*>(m_tolerantCode));
    pcre2_code_free(static_cast<pcre2_code*>(m_code));
}

std::vector<Regex::Match> Regex::findAll(std::string_view text) const
{
    std::vector<Match> matches;
    const bool valid = utf8::isValid(text);
    auto* code = static_cast<pcre2_code*>(valid ? m_code : m_tolerantCode);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t start = 0;
    while (start <= text.size()) {
        const int rc = pcre2_match(code, subject, text.size(), start, valid ? PCRE2_NO_UTF_CHECK : 0, data,
                                   matchContext());
        if (rc == PCRE2_ERROR_NOMATCH)
            break;
        if (rc < 0) {
            // Never drop the rest of a text silently.
            PCRE2_UCHAR buffer[256];
            pcre2_get_error_message(rc, buffer, sizeof buffer);
            pcre2_match_data_free(data);
            throw TokenizerError("matching \"" + m_pattern + "\" failed at byte " + std::to_string(start) +
                                 ": " + reinterpret_cast<const char*>(buffer));
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        const std::size_t b = ovector[0];
        const std::size_t e = ovector[1];
        if (e > b)
            matches.push_back({b, e});
        if (e > b)
            start = e;
        else if (b < text.size())
            start = b + utf8::charLength(text, b); // an empty match: step over one character
        else
            break;
    }
    pcre2_match_data_free(data);
    return matches;
}

std::vector<Regex::Match> findLiteral(std::string_view text, std::string_view literal)
{
    std::vector<Regex::Match> matches;
    if (literal.empty())
        return matches;
    for (std::size_t pos = text.find(literal); pos != std::string_view::npos; pos = text.find(literal, pos)) {
        matches.push_back({pos, pos + literal.size()});
        pos += literal.size();
    }
    return matches;
}

} // namespace lm
