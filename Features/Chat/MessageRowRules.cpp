/*
 * Derives a row's state from its message on demand and caches the two costly results, the visible
 * text and the decoded attachment. Changes of text, completion, role or image state land in one
 * handler, which drops the text cache, feeds the Markdown model and then announces the change, so
 * readers woken by that signal see fresh values. The button rules build on one another: start over
 * needs the action row, copy gives way to start over, and regenerate needs copy.
 */
#include "MessageRowRules.h"

#include "MarkdownBlockModel.h"
#include "MessageContent.h"
#include "MessageImages.h"

#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

MessageRowRules::MessageRowRules(QObject* parent) : QObject(parent), m_markdown(new MarkdownBlockModel(this))
{
}

Message* MessageRowRules::message() const
{
    return m_message;
}

void MessageRowRules::setMessage(Message* message)
{
    if (m_message == message)
        return;
    // Otherwise the old message's signals would keep refreshing this row.
    if (m_message)
        disconnect(m_message, nullptr, this, nullptr);
    m_message = message;
    m_attachedKnown = false;
    if (message) {
        for (auto signal : {&Message::contentChanged, &Message::isCompleteChanged, &Message::roleChanged,
                            &Message::isImageGenerationChanged})
            connect(message, signal, this, &MessageRowRules::contentChanged);
        connect(message, &Message::attachedImageDataChanged, this, [this] {
            // Marked stale before the signal, because a binding that reads the picture during the
            // signal would otherwise get the old one.
            m_attachedKnown = false;
            emit attachedImageChanged();
        });
    }
    emit messageChanged();
    contentChanged();
    emit attachedImageChanged();
}

void MessageRowRules::contentChanged()
{
    // Has to come first: displayContent() below would otherwise hand the previous text to the
    // Markdown model.
    m_displayKnown = false;
    // User rows, image rows and open reasoning give the Markdown model an empty text, which also
    // clears what an earlier message left there.
    const bool drawn = look() == Look::Assistant && !isThinking();
    m_markdown->setText(drawn ? displayContent() : QString());
    // A finished reply shows its last words at once.
    if (isComplete())
        m_markdown->flush();
    emit changed();
}

void MessageRowRules::setOffersActions(bool offers)
{
    if (m_offersActions == offers)
        return;
    m_offersActions = offers;
    emit changed();
}

MessageRowRules::Look MessageRowRules::look() const
{
    // A row without a message counts as a user row, which keeps the assistant's parts hidden.
    if (!m_message || m_message->role() == MessageRoles::MessageRole::user)
        return Look::User;
    return m_message->isImageGeneration() ? Look::Image : Look::Assistant;
}

QString MessageRowRules::displayContent() const
{
    // Filled on the first read and kept until contentChanged() clears the flag, since several
    // properties ask for this text in one refresh.
    if (!m_displayKnown) {
        m_displayKnown = true;
        m_display = m_message ? MessageContent::displayContent(m_message->content(), m_message->isComplete())
                              : QString();
    }
    return m_display;
}

bool MessageRowRules::isThinking() const
{
    return m_message && MessageContent::isThinking(m_message->content(), m_message->isComplete());
}

bool MessageRowRules::isError() const
{
    return m_message && MessageContent::isError(m_message->content());
}

bool MessageRowRules::isComplete() const
{
    return m_message && m_message->isComplete();
}

bool MessageRowRules::showsWaiting() const
{
    // Open reasoning has an empty visible text too, so it is excluded here; otherwise waiting and
    // thinking would both be true.
    return m_message && !m_message->isComplete() && look() == Look::Assistant && !isThinking() &&
           displayContent().isEmpty();
}

bool MessageRowRules::showsActionRow() const
{
    if (!m_message || !m_message->isComplete() || look() != Look::Assistant)
        return false;
    // A finished reply whose model never closed its reasoning still gets its buttons,
    // so it can be regenerated even when nothing of it is visible.
    const QString& content = m_message->content();
    const bool unclosedSection =
        content.contains(QStringLiteral("<think>")) && !content.contains(QStringLiteral("</think>"));
    return !displayContent().isEmpty() || unclosedSection;
}

bool MessageRowRules::showsStartOver() const
{
    return showsActionRow() && isError() && m_offersActions;
}

bool MessageRowRules::showsCopy() const
{
    // A finished error shows start over in place of copy when actions are offered; when they are
    // not, it shows copy without regenerate.
    return showsActionRow() && !showsStartOver();
}

bool MessageRowRules::showsRegenerate() const
{
    return showsCopy() && m_offersActions;
}

QImage MessageRowRules::attachedImage() const
{
    if (!m_attachedKnown) {
        m_attachedKnown = true;
        // Only a user message's attachment is read. A null result is cached as well, so bytes that
        // fail to decode are not tried again until the flag is cleared.
        const std::optional<QByteArray> bytes =
            m_message && m_message->role() == MessageRoles::MessageRole::user ? m_message->attachedImageData()
                                                                              : std::nullopt;
        m_attached = bytes ? MessageImages::decode(*bytes) : QImage();
    }
    return m_attached;
}

QString MessageRowRules::copyIconSymbol() const
{
    return m_isCopied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc");
}

void MessageRowRules::copyToClipboard()
{
    QGuiApplication::clipboard()->setText(displayContent());
    if (!m_isCopied) {
        m_isCopied = true;
        emit isCopiedChanged();
    }
    // Each copy resets on its own: the first reset ends the check mark.
    QTimer::singleShot(copiedMilliseconds, Qt::PreciseTimer, this, [this] {
        // With copies at 0 and 1500 ms, the first timer ends the mark at 2000 ms and the second,
        // at 3500 ms, finds nothing to clear.
        if (!m_isCopied)
            return;
        m_isCopied = false;
        emit isCopiedChanged();
    });
}
