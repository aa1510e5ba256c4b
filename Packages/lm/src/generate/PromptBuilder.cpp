/*
 * Turns a conversation into text segments and then into token ids, keeping the prompt's own markup
 * apart from what the turns say. The segments come from the tokenizer's chat template when it has
 * one and from plain ChatML otherwise. Each segment carries a trusted flag, which decides whether
 * special tokens may be read in it. With a tokenizer the segments are joined and encoded in one
 * go, and without one each goes through the encoding callback.
 */
#include "lm/generate/PromptBuilder.h"

#include "lm/tokenizer/Tokenizer.h"
#include "lm/tokenizer/Utf8.h"

#include <algorithm>

namespace lm {

namespace {

const char* roleName(ChatRole role)
{
    switch (role) {
    case ChatRole::system:
        return "system";
    case ChatRole::user:
        return "user";
    case ChatRole::assistant:
        return "assistant";
    }
    return "user";
}

std::vector<PromptSegment> chatML(const std::vector<ChatTurn>& turns)
{
    std::vector<PromptSegment> out;
    auto header = [&](ChatRole role) {
        out.push_back({"<|im_start|>" + std::string(roleName(role)) + "\n", true});
    };
    for (const ChatTurn& turn : turns) {
        header(turn.role);
        // An empty turn keeps its header and end marker but adds no content segment.
        if (!turn.content.empty())
            out.push_back({turn.content, false});
        out.push_back({std::string(kChatEndMarker) + "\n", true});
    }
    header(ChatRole::assistant);
    return out;
}

} // namespace

// The tokenizer is held by pointer and has to outlive the builder.
PromptBuilder::PromptBuilder(const Tokenizer& tokenizer, ContentForm form)
    : m_tokenizer(&tokenizer), m_form(form)
{
    if (!tokenizer.chatTemplate().empty())
        m_template = std::make_shared<const ChatTemplate>(tokenizer.chatTemplate());
}

PromptBuilder::PromptBuilder(EncodePiece encode) : m_encode(std::move(encode)) {}

std::vector<PromptSegment> PromptBuilder::text(const std::vector<ChatTurn>& turns, bool image) const
{
    if (!m_template)
        return chatML(turns);
    try {
        return render(turns, image);
    } catch (const TemplateError& e) {
        // Templates without a system role (Gemma 2's, older Mistral ones) refuse it; the
        // system text then opens the first user message, still as untrusted content.
        if (e.kind() != TemplateError::Kind::raised || turns.empty() ||
            turns.front().role != ChatRole::system)
            throw;
        std::vector<ChatTurn> folded(turns.begin() + 1, turns.end());
        const auto user = std::find_if(folded.begin(), folded.end(),
                                       [](const ChatTurn& t) { return t.role == ChatRole::user; });
        // With no user turn to carry the system text, the template's own error is passed on.
        if (user == folded.end())
            throw;
        // A system turn "Be brief" before a user turn "Hi" becomes the single user turn "Be
        // brief", a blank line, "Hi".
        user->content = turns.front().content + "\n\n" + user->content;
        return render(folded, image);
    }
}

std::vector<PromptSegment> PromptBuilder::render(const std::vector<ChatTurn>& turns, bool image) const
{
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const ChatTurn& turn : turns) {
        // JSON strings have to be valid UTF-8, so the content is repaired before it becomes one.
        nlohmann::ordered_json content = utf8::makeValid(turn.content);
        if (m_form == ContentForm::parts)
            content = nlohmann::ordered_json::array({{{"type", "text"}, {"text", std::move(content)}}});
        messages.push_back({{"role", roleName(turn.role)}, {"content", std::move(content)}});
    }
    if (image) {
        // As Hugging Face processors pass it: the image, then the text, in a list.
        auto last = std::find_if(messages.rbegin(), messages.rend(),
                                 [](const auto& m) { return m["role"] == "user"; });
        if (last == messages.rend())
            throw TemplateError(TemplateError::Kind::render, "an image needs a user message to go with");
        const nlohmann::ordered_json imagePart = {{"type", "image"}};
        nlohmann::ordered_json& content = (*last)["content"];
        // Plain content is first wrapped as a list with one text part, so that the image has a
        // list to go in front of. In the parts form it already is one.
        if (!content.is_array())
            content = nlohmann::ordered_json::array({{{"type", "text"}, {"text", std::move(content)}}});
        content.insert(content.begin(), imagePart);
    }
    const nlohmann::ordered_json context = {{"messages", std::move(messages)},
                                            {"add_generation_prompt", true}};
    nlohmann::ordered_json tokens = nlohmann::ordered_json::object();
    for (const auto& [key, text] : m_tokenizer->namedTokens())
        tokens[key] = text;
    return m_template->render(context, tokens);
}

std::vector<std::int32_t> PromptBuilder::ids(const std::vector<ChatTurn>& turns, bool image) const
{
    const std::vector<PromptSegment> segments = text(turns, image);
    if (!m_tokenizer) {
        // Each piece on its own: a content's special tokens stay text.
        std::vector<std::int32_t> ids;
        for (const PromptSegment& s : segments) {
            const std::vector<std::int32_t> part = m_encode(s.text, s.trusted);
            ids.insert(ids.end(), part.begin(), part.end());
        }
        return ids;
    }
    // The whole prompt at once, as the model's own tooling encodes it, with the
    // contents' bytes marked so that no special token is read in them.
    EncodeOptions options;
    // The segments already spell out the special tokens the prompt needs, so the encoder must not
    // add its own on top.
    options.addSpecialTokens = false;
    std::string prompt;
    for (const PromptSegment& s : segments) {
        const std::string piece = utf8::makeValid(s.text);
        // The range counts bytes of the repaired piece, since that is what joins the prompt, and
        // repair can change the length. A trusted piece of 10 bytes followed by content of 5 marks
        // bytes 10 up to 15.
        if (!s.trusted)
            options.untrustedRanges.push_back({prompt.size(), prompt.size() + piece.size()});
        prompt += piece;
    }
    return m_tokenizer->encode(prompt, options);
}

} // namespace lm
