#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lm {

// A chat template that cannot be used or that failed while rendering. The message names
// the problem and, where there is one, the line and column in the template.
class TemplateError : public std::runtime_error {
public:
    enum class Kind {
        syntax,   // the template does not parse
        tooLarge, // the template's source is over kMaxTemplateBytes
        raised,   // the template called raise_exception; the message is the template's own
        budget,   // the rendering took too many steps, too much output or too deep a recursion
        render,   // any other failure while rendering (a type error, an undefined value used)
    };
    TemplateError(Kind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// A run of rendered text. Text that came from the render context's data (message
// contents, tool definitions) is not `trusted`: the tokenizer must not read special
// tokens in it. The template's own text and the special-token variables are trusted.
struct PromptSegment {
    std::string text;
    bool trusted = true;
};

// The largest template source accepted.
inline constexpr std::size_t kMaxTemplateBytes = 1 << 20;

// A Jinja chat template as Hugging Face tokenizers ship them, parsed once and rendered
// with the environment transformers uses: trim_blocks and lstrip_blocks on, loop
// controls, tojson as json.dumps with ensure_ascii off, raise_exception and
// strftime_now. The rendering is bounded in steps, output size and recursion depth.
// Rendering is safe from several threads at once.
class ChatTemplate {
public:
    // Throws TemplateError (syntax, tooLarge).
    explicit ChatTemplate(const std::string& source);
    ~ChatTemplate();
    ChatTemplate(ChatTemplate&&) noexcept;
    ChatTemplate& operator=(ChatTemplate&&) noexcept;

    // Renders with `context`'s members as the template's variables (messages,
    // add_generation_prompt, tools, ...). Every string in `context` is untrusted except
    // those in `trustedContext` (bos_token, eos_token and the like), whose members are
    // added on top. Adjacent segments of the same trust are merged. Throws TemplateError.
    std::vector<PromptSegment> render(const nlohmann::ordered_json& context,
                                      const nlohmann::ordered_json& trustedContext = {}) const;

    // The rendered text as one string, for callers that do not need the trust marks.
    static std::string join(const std::vector<PromptSegment>& segments);

private:
    struct Program;
    std::unique_ptr<const Program> m_program;
};

} // namespace lm
