#include "MessageListScroll.h"

#include "Core/Services/Console.h"

void MessageListScroll::setStreaming(bool streaming)
{
    if (m_streaming == streaming)
        return;
    m_settling = !streaming && !m_showsButton;
    m_streaming = streaming;
    emit changed();
}

void MessageListScroll::update(double contentY, double contentHeight, double viewHeight)
{
    // A list not laid out yet has no end to be away from.
    if (viewHeight <= 0)
        return;
    const bool grew = contentHeight > m_contentHeight && contentY == m_contentY;
    if (contentY != m_contentY && contentHeight == m_contentHeight)
        m_settling = false; // the user moved
    m_contentY = contentY;
    m_contentHeight = contentHeight;
    if (grew && followsReply())
        return;
    setShowsButton(contentHeight - (contentY + viewHeight) > threshold);
}

void MessageListScroll::reachedBottom()
{
    setShowsButton(false);
}

void MessageListScroll::setShowsButton(bool shows)
{
    if (m_showsButton == shows)
        return;
    m_showsButton = shows;
    emit changed();
}

void MessageListScroll::setGeneratingImage(bool generating)
{
    // The value the list appears with is no change.
    const bool first = !m_sawImageState;
    m_sawImageState = true;
    if (m_generatingImage == generating)
        return;
    m_generatingImage = generating;
    emit changed();
    if (generating && !first) {
        Console::line(QStringLiteral("[ChatView] 🎨 isGeneratingImage = true, scrolling to progress view"));
        emit scrollToImageCard();
    }
}
