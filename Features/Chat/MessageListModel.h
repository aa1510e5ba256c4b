#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

class Conversation;
class Message;
Q_MOC_INCLUDE("Core/Data/Conversation.h")
Q_MOC_INCLUDE("Core/Data/Message.h")

// The rows of the message list: one per message of a conversation, oldest first,
// keyed by the message's id. A new or deleted message inserts or removes its row
// alone, so the other rows (and their delegates' own state) stay as they are.
class MessageListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Conversation* conversation READ conversation WRITE setConversation NOTIFY conversationChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role {
        RecordRole = Qt::UserRole + 1, ///< the Message
        MessageIdRole,                 ///< its id, as text
        IsAssistantRole,               ///< the row offers regenerate and start over
    };
    Q_ENUM(Role)

    explicit MessageListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    Conversation* conversation() const;
    void setConversation(Conversation* conversation);
    Message* messageAt(int row) const;

signals:
    void conversationChanged();
    void countChanged();
    // A message's row was added or removed (the list scrolls to its end).
    void messagesCountChanged();

private:
    void sync();

    QPointer<Conversation> m_conversation;
    QList<QPointer<Message>> m_rows;
    QList<QUuid> m_ids;
};
