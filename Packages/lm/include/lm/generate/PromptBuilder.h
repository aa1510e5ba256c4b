#pragma once

#include "lm/generate/ChatTurn.h"
#include "lm/template/ChatTemplate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lm {

class Tokenizer;

// Turns a conversation into the prompt a model answers: the one place that decides a
// model's chat format and how the prompt is encoded. The format is the model's own chat
// template (see Tokenizer::chatTemplate), rendered with the conversation as `messages`,
// `add_generation_prompt` true and the tokenizer's named special tokens; a model without
// a template gets ChatML. The template writes every marker itself (no BOS is added).
// Special added tokens are matched only in the template's own text: inside contents
// they stay characters, so text from a user cannot forge a turn boundary. Non-special
// added tokens (<think>, say) are matched everywhere.
class PromptBuilder {
public:
    // Encodes one piece of a prompt; special added tokens written in it are matched only
    // when `matchSpecialTokens` is set.
    using EncodePiece =
        std::function<std::vector<std::int32_t>(const std::string& text, bool matchSpecialTokens)>;

    // How a message's content reaches the template: as a string, or as a list of parts
    // ([{"type": "text", "text": ...}], the image first where one goes), the form
    // vision-language processors pass and the only one some of their templates read.
    enum class ContentForm { text, parts };

    // The prompts of the model that `tokenizer` belongs to, which it must outlive.
    // Throws TemplateError when the model's template cannot be used.
    explicit PromptBuilder(const Tokenizer& tokenizer, ContentForm form = ContentForm::text);
    // ChatML prompts for a model whose tokenizer is the caller's own; each piece is
    // encoded on its own.
    explicit PromptBuilder(EncodePiece encode);

    // The prompt's text: the template's own text trusted, the contents not.
    // Contents go in as they are: nothing escaped, trimmed or merged, except that a
    // template which raises on the opening system message gets the system text, a blank
    // line and the first user message's text as that user message. With `image`, the last
    // user message's content is the list [{"type": "image"}, {"type": "text", "text": ...}]
    // and the template writes the image's placeholder; ChatML has no image placeholder, so
    // `image` is for the model's own template only. Throws TemplateError when the
    // template fails on this conversation.
    std::vector<PromptSegment> text(const std::vector<ChatTurn>& turns, bool image = false) const;

    // The prompt's token ids, ending where the model starts its answer.
    std::vector<std::int32_t> ids(const std::vector<ChatTurn>& turns, bool image = false) const;

    // Whether the model's own template is used (false: ChatML).
    bool usesModelTemplate() const { return m_template != nullptr; }

private:
    std::vector<PromptSegment> render(const std::vector<ChatTurn>& turns, bool image) const;

    const Tokenizer* m_tokenizer = nullptr;
    ContentForm m_form = ContentForm::text;
    EncodePiece m_encode;
    std::shared_ptr<const ChatTemplate> m_template;
};

// The marker that closes a ChatML turn; a model that writes it has ended its reply.
inline constexpr const char* kChatEndMarker = "<|im_end|>";

} // namespace lm
