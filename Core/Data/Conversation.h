#pragma once

#include "PersistentRecord.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <optional>

class Message;
Q_MOC_INCLUDE("Core/Data/Message.h")

// A chat: its title, timestamps and the messages it owns. Deleting it deletes
// its messages. Every attribute is observable.
class Conversation : public PersistentRecord {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id WRITE setId NOTIFY idChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QDateTime createdAt READ createdAt WRITE setCreatedAt NOTIFY createdAtChanged)
    Q_PROPERTY(QDateTime updatedAt READ updatedAt WRITE setUpdatedAt NOTIFY updatedAtChanged)
    Q_PROPERTY(bool isArchived READ isArchived WRITE setIsArchived NOTIFY isArchivedChanged)
    Q_PROPERTY(QList<Message*> messages READ messages NOTIFY messagesChanged)
    Q_PROPERTY(QString modelId READ modelId WRITE setModelId NOTIFY modelIdChanged)
    // A string, or undefined when the conversation has none.
    Q_PROPERTY(QVariant systemPrompt READ systemPromptValue NOTIFY systemPromptChanged)

public:
    explicit Conversation(QUuid id = QUuid::createUuid(), const QString& title = QStringLiteral("New Chat"),
                          const QString& modelId = QStringLiteral("qwen3-1.7b-4bit"),
                          std::optional<QString> systemPrompt = std::nullopt, QObject* parent = nullptr);

    RecordKind recordKind() const override { return RecordKind::conversation; }

    QUuid id() const { return m_id; }
    void setId(QUuid id);
    QString title() const { return m_title; }
    void setTitle(const QString& title);
    QDateTime createdAt() const { return m_createdAt; }
    void setCreatedAt(const QDateTime& at);
    QDateTime updatedAt() const { return m_updatedAt; }
    void setUpdatedAt(const QDateTime& at);
    bool isArchived() const { return m_isArchived; }
    void setIsArchived(bool archived);
    QString modelId() const { return m_modelId; }
    void setModelId(const QString& modelId);
    std::optional<QString> systemPrompt() const { return m_systemPrompt; }
    void setSystemPrompt(std::optional<QString> prompt);

    // The messages in their one order: createdAt, then insertion order.
    // Read from the store the first time they are asked for.
    QList<Message*> messages() const;

    // Appends `message` (taking it from any other conversation), takes it into
    // this conversation's context and moves updatedAt to now. Does not save.
    Q_INVOKABLE void addMessage(Message* message);

signals:
    void idChanged();
    void titleChanged();
    void createdAtChanged();
    void updatedAtChanged();
    void isArchivedChanged();
    void messagesChanged();
    void modelIdChanged();
    void systemPromptChanged();

private:
    friend class ModelContext;
    friend class Message;
    struct LoadTag {};
    explicit Conversation(LoadTag) {}
    QVariant systemPromptValue() const;
    void placeMessage(Message* message);
    void dropMessage(Message* message);

    QUuid m_id;
    QString m_title;
    QDateTime m_createdAt;
    QDateTime m_updatedAt;
    bool m_isArchived = false;
    QString m_modelId;
    std::optional<QString> m_systemPrompt;
    mutable QList<Message*> m_messages;
    mutable bool m_messagesLoaded = true;
};
