/*
 * Turns ids that arrive one by one into text fragments. Each push decodes a short window twice,
 * with and without the ids not yet emitted, and returns the difference; finish does the same once
 * at the end and releases what push held back.
 */
#include "lm/tokenizer/IncrementalDecoder.h"

#include "lm/tokenizer/Utf8.h"

namespace lm {

IncrementalDecoder::IncrementalDecoder(const Tokenizer& tokenizer, bool skipSpecialTokens)
    : m_tokenizer(tokenizer), m_skipSpecial(skipSpecialTokens)
{
}

std::string IncrementalDecoder::push(std::int32_t id)
{
    m_ids.push_back(id);
    const std::span<const std::int32_t> all(m_ids);
    const std::string before =
        m_tokenizer.decode(all.subspan(m_prefixOffset, m_readOffset - m_prefixOffset), m_skipSpecial);
    const std::string now = m_tokenizer.decode(all.subspan(m_prefixOffset), m_skipSpecial);
    // Text ending in a replacement character may be an unfinished character, so the offsets stay
    // put and later ids join the window.
    if (now.size() <= before.size() || utf8::endsWithReplacement(now))
        return {};
    // Emitted text is never taken back: only what lies beyond it comes out, from the
    // next character boundary on.
    std::size_t from = before.size();
    while (from < now.size() && (static_cast<unsigned char>(now[from]) & 0xC0) == 0x80)
        ++from;
    std::string fragment = now.substr(from);
    // The ids just emitted become the context of the next window, so the new ones are not decoded
    // as the start of a text.
    m_prefixOffset = m_readOffset;
    m_readOffset = m_ids.size();
    m_text += fragment;
    return fragment;
}

std::string IncrementalDecoder::finish()
{
    const std::span<const std::int32_t> all(m_ids);
    const std::string before =
        m_tokenizer.decode(all.subspan(m_prefixOffset, m_readOffset - m_prefixOffset), m_skipSpecial);
    const std::string now = m_tokenizer.decode(all.subspan(m_prefixOffset), m_skipSpecial);
    m_prefixOffset = m_readOffset = m_ids.size();
    if (now.size() <= before.size())
        return {};
    std::size_t from = before.size();
    while (from < now.size() && (static_cast<unsigned char>(now[from]) & 0xC0) == 0x80)
        ++from;
    std::string fragment = now.substr(from);
    m_text += fragment;
    return fragment;
}

} // namespace lm
