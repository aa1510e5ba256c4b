/*
 * Decides from the reported geometry whether the scroll-to-bottom button shows, and from that
 * button and the streaming state whether the view sticks to the end. While a reply is followed,
 * geometry reports not caused by the user are ignored, so growing text cannot bring up the button.
 */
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

void MessageListScroll::update(double contentY, double contentHeight, double viewHeight, bool userMoving)
{
    // A list not laid out yet has no end to be away from.
    if (viewHeight <= 0)
        return;
    if (userMoving)
        m_settling = false;
    else if (followsReply())
        return;
    // Content 1000, view start 500 and view height 400 leave 100 below, which is not more than the
    // threshold, so the button stays hidden.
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
