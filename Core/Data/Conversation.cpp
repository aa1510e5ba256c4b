/*
 * Holds a chat's attributes and its ordered list of messages. A setter that gets a new value
 * stores it, calls didChange and then emits its signal, so listeners read the new value. Messages
 * are read through the context on first use. addMessage loads that list, detaches the message from
 * its former conversation, places it by time and ends by moving updatedAt.
 */
#include "Conversation.h"

#include "Message.h"
#include "ModelContext.h"

#include "Core/Services/Clock.h"

#include <algorithm>

Conversation::Conversation(QUuid id, const QString& title, const QString& modelId,
                           std::optional<QString> systemPrompt, QObject* parent)
    : PersistentRecord(parent), m_id(id), m_title(title), m_modelId(modelId),
      m_systemPrompt(std::move(systemPrompt))
{
    m_createdAt = Clock::current().now();
    m_updatedAt = Clock::current().now();
}

// Setting an equal value does nothing, so neither didChange nor the signal fires for it. QDateTime
// compares instants: the same moment in another time zone is no change.
#define QUORLIN_SETTER(Type, setter, member, signal)                                                         \
    void Conversation::setter(Type value)                                                                    \
    {                                                                                                        \
        if (member == value)                                                                                 \
            return;                                                                                          \
        member = value;                                                                                      \
        didChange();                                                                                         \
        emit signal();                                                                                       \
    }

QUORLIN_SETTER(QUuid, setId, m_id, idChanged)
QUORLIN_SETTER(const QString&, setTitle, m_title, titleChanged)
QUORLIN_SETTER(const QDateTime&, setCreatedAt, m_createdAt, createdAtChanged)
QUORLIN_SETTER(const QDateTime&, setUpdatedAt, m_updatedAt, updatedAtChanged)
QUORLIN_SETTER(bool, setIsArchived, m_isArchived, isArchivedChanged)
QUORLIN_SETTER(const QString&, setModelId, m_modelId, modelIdChanged)
QUORLIN_SETTER(std::optional<QString>, setSystemPrompt, m_systemPrompt, systemPromptChanged)

#undef QUORLIN_SETTER

QVariant Conversation::systemPromptValue() const
{
    return m_systemPrompt ? QVariant(*m_systemPrompt) : QVariant();
}

QList<Message*> Conversation::messages() const
{
    if (!m_messagesLoaded) {
        // Set before the load, so that a nested call to messages() returns the list as it stands
        // instead of loading again.
        m_messagesLoaded = true;
        if (ModelContext* context = modelContext())
            context->loadMessages(const_cast<Conversation*>(this));
    }
    return m_messages;
}

void Conversation::addMessage(Message* message)
{
    if (!message || message->isDeleted() || isDeleted())
        return;
    messages(); // the full list must be present before it grows
    if (Conversation* previous = message->conversation(); previous && previous != this)
        previous->dropMessage(message);
    // A message already in the list keeps its sequence and place; only updatedAt moves for it.
    if (!m_messages.contains(message)) {
        // The sequence must be set before placeMessage, which uses it to break ties.
        message->m_sequence = takeSequence();
        message->setConversation(this);
        placeMessage(message);
        if (ModelContext* context = modelContext())
            context->adopt(message);
        else
            message->setParent(this);
        emit messagesChanged();
    }
    setUpdatedAt(Clock::current().now());
}

void Conversation::placeMessage(Message* message)
{
    // Removing first lets a message already in the list be placed again without appearing twice.
    m_messages.removeOne(message);
    const auto before = [](const Message* a, const Message* b) {
        if (a->createdAt() != b->createdAt())
            return a->createdAt() < b->createdAt();
        return a->m_sequence < b->m_sequence;
    };
    // With messages at 10:00 and 10:05, one created at 10:02 lands between them, even when it was
    // added last.
    m_messages.insert(std::upper_bound(m_messages.begin(), m_messages.end(), message, before), message);
}

void Conversation::dropMessage(Message* message)
{
    if (m_messages.removeOne(message))
        emit messagesChanged();
}
