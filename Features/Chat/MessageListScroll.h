#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// When the message list shows its scroll-to-bottom button and when it follows a
// streaming reply. The button shows once the end of the list is more than
// `threshold` points below the visible area; a reply is followed while it streams
// and the button is hidden.
class MessageListScroll : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool streaming READ streaming WRITE setStreaming NOTIFY changed)
    Q_PROPERTY(bool generatingImage READ generatingImage WRITE setGeneratingImage NOTIFY changed)
    Q_PROPERTY(bool showsScrollToBottom READ showsScrollToBottom NOTIFY changed)
    Q_PROPERTY(bool followsReply READ followsReply NOTIFY changed)

public:
    static constexpr double threshold = 100;

    using QObject::QObject;

    bool streaming() const { return m_streaming; }
    void setStreaming(bool streaming);
    bool generatingImage() const { return m_generatingImage; }
    // An image request of the screen starting scrolls the list to its progress card.
    void setGeneratingImage(bool generating);
    bool showsScrollToBottom() const { return m_showsButton; }
    bool followsReply() const { return (m_streaming || m_settling) && !m_showsButton; }

    // The list's geometry after any change: where its view starts, how tall its content
    // and its view are, and whether the user is moving it (dragging, flicking, the wheel,
    // the scroll bar). Only the user leaves a followed reply: growth and the list's own
    // moves keep the follow, and the list moves to the new end. That holds for the
    // reply's last layout after it ends too, until the user moves the list.
    Q_INVOKABLE void update(double contentY, double contentHeight, double viewHeight, bool userMoving);
    // The list was moved to its end (the button, a new message).
    Q_INVOKABLE void reachedBottom();

signals:
    void changed();
    void scrollToImageCard();

private:
    void setShowsButton(bool shows);

    bool m_streaming = false;
    bool m_generatingImage = false;
    bool m_sawImageState = false;
    bool m_showsButton = false;
    // A reply just ended in view: its last layout is still followed, until the user scrolls.
    bool m_settling = false;
};
