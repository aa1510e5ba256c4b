/*
 * Mirrors a conversation's messages as list rows, held in two parallel lists: guarded message
 * pointers and their ids. Choosing a conversation resets the model and subscribes to its change
 * signal; that signal then runs a diff by id, which removes and inserts single rows and falls back
 * on a reset when the order changed. Both lists must change together, since one row number indexes
 * both.
 */
#include "MessageListModel.h"

#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"

MessageListModel::MessageListModel(QObject* parent) : QAbstractListModel(parent) {}

int MessageListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    // Null once the message object is destroyed, though its row stays until the next sync; the id
    // role still answers from the stored id.
    Message* message = m_rows.at(index.row());
    switch (role) {
    case RecordRole:
        return QVariant::fromValue(message);
    case MessageIdRole:
        return m_ids.at(index.row()).toString(QUuid::WithoutBraces);
    case IsAssistantRole:
        return message && message->role() == MessageRoles::MessageRole::assistant;
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    return {{RecordRole, "message"}, {MessageIdRole, "messageId"}, {IsAssistantRole, "isAssistant"}};
}

Message* MessageListModel::messageAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).data() : nullptr;
}

Conversation* MessageListModel::conversation() const
{
    return m_conversation;
}

void MessageListModel::setConversation(Conversation* conversation)
{
    if (m_conversation == conversation)
        return;
    // Without this, later changes of the old conversation would keep running sync() on this model.
    if (m_conversation)
        disconnect(m_conversation, nullptr, this, nullptr);
    m_conversation = conversation;
    beginResetModel();
    m_rows.clear();
    m_ids.clear();
    if (conversation) {
        for (Message* message : conversation->messages()) {
            m_rows.append(message);
            m_ids.append(message->id());
        }
        connect(conversation, &Conversation::messagesChanged, this, &MessageListModel::sync);
        // Guarded pointers are cleared before this signal is sent, so conversation() already
        // returns null when the listeners ask.
        connect(conversation, &QObject::destroyed, this, [this] {
            beginResetModel();
            m_rows.clear();
            m_ids.clear();
            endResetModel();
            emit conversationChanged();
            emit countChanged();
        });
    }
    endResetModel();
    emit conversationChanged();
    emit countChanged();
}

void MessageListModel::sync()
{
    const QList<Message*> next = m_conversation ? m_conversation->messages() : QList<Message*>{};
    QList<QUuid> nextIds;
    nextIds.reserve(next.size());
    for (const Message* message : next)
        nextIds.append(message->id());
    // Same ids in the same order: no row changes, so nothing is announced.
    if (nextIds == m_ids)
        return;

    // Rows whose message is gone leave first, from the end so the rows above keep their place.
    for (qsizetype row = m_ids.size() - 1; row >= 0; --row) {
        if (nextIds.contains(m_ids.at(row)))
            continue;
        beginRemoveRows({}, int(row), int(row));
        m_rows.removeAt(row);
        m_ids.removeAt(row);
        endRemoveRows();
    }
    // New messages slot in where they belong; kept rows are already in order unless a
    // message's time moved, which only a reset can show.
    for (qsizetype row = 0; row < nextIds.size(); ++row) {
        if (row < m_ids.size() && m_ids.at(row) == nextIds.at(row))
            continue;
        // The wanted id sits further down, so the order changed: with rows A B C and wanted B A C,
        // row 0 needs B, which is already at row 1.
        if (m_ids.contains(nextIds.at(row))) {
            beginResetModel();
            m_rows.clear();
            for (Message* message : next)
                m_rows.append(message);
            m_ids = nextIds;
            endResetModel();
            break;
        }
        // With rows A C and wanted A B C, B goes in at row 1 and C then matches at row 2.
        beginInsertRows({}, int(row), int(row));
        m_rows.insert(row, next.at(row));
        m_ids.insert(row, nextIds.at(row));
        endInsertRows();
    }
    emit countChanged();
    emit messagesCountChanged();
}
