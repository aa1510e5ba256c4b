#include "LanguageModelRuntime.h"

#include "Core/AI/LLMError.h"
#include "Core/AI/ReplyFragments.h"

#include <QString>

namespace {

// Decodes a window of the sequence: the tokens since the last step that ended on whole
// characters, and the step before them as context (so decoders that treat a leading
// token specially see the same neighbours). The fragment rule runs on the window's text.
class WindowedTextStream {
public:
    explicit WindowedTextStream(const LanguageModelRuntime::Model& model) : m_model(model) {}

    std::string push(TokenId id)
    {
        m_ids.push_back(id);
        const QString now = decodeFrom(m_contextStart, m_ids.size());
        const QString fragment = m_fragments.next(now);
        if (!now.endsWith(QChar(0xFFFD))) {
            m_contextStart = m_readStart;
            m_readStart = m_ids.size();
            m_fragments.restart(decodeFrom(m_contextStart, m_readStart));
        }
        return fragment.toStdString();
    }

private:
    QString decodeFrom(size_t begin, size_t end) const
    {
        return QString::fromStdString(m_model.decode(std::vector<TokenId>(
            m_ids.begin() + std::ptrdiff_t(begin), m_ids.begin() + std::ptrdiff_t(end))));
    }

    const LanguageModelRuntime::Model& m_model;
    std::vector<TokenId> m_ids;
    size_t m_contextStart = 0; // the window starts here
    size_t m_readStart = 0;    // tokens before this ended on whole characters
    ReplyFragments m_fragments;
};

} // namespace

LanguageModelRuntime::TextStream LanguageModelRuntime::Model::textStream() const
{
    return [stream = std::make_shared<WindowedTextStream>(*this)](TokenId id) { return stream->push(id); };
}

std::shared_ptr<LanguageModelRuntime::Model>
LanguageModelRuntime::loadVisionModel(const std::filesystem::path&, const RuntimeCancelToken&)
{
    throw LLMError::vlmNotSupported();
}
