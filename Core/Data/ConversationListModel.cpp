/*
 * Presents a context's conversations as a flat, sorted list model. The constructor connects to the
 * context and then loads the rows; from then on inserts, removals and attribute signals update
 * single rows. Both the first sort and later placements use the same comparison, so a row's
 * position can be found by one scan. The rows are plain pointers to objects the context owns, so
 * they are dropped when it goes.
 */
#include "ConversationListModel.h"

#include "Conversation.h"
#include "ModelContext.h"

#include "Core/Services/Console.h"

#include <algorithm>

namespace {

// Newest activity first; equal times put the later-inserted conversation first.
bool before(const Conversation* a, const Conversation* b)
{
    // A conversation updated at 12:00 comes before one updated at 11:00. With both at 12:00,
    // sequence 8 comes before sequence 7.
    if (a->updatedAt() != b->updatedAt())
        return a->updatedAt() > b->updatedAt();
    return a->insertionSequence() > b->insertionSequence();
}

} // namespace

ConversationListModel::ConversationListModel(ModelContext* context, QObject* parent)
    : QAbstractListModel(parent), m_context(context)
{
    // Without a context the model stays empty; reload would dereference it.
    if (!context)
        return;
    connect(context, &ModelContext::recordInserted, this, &ConversationListModel::onInserted);
    connect(context, &ModelContext::recordRemoved, this, &ConversationListModel::onRemoved);
    // The context owns the conversations: none may be shown once it is gone.
    connect(context, &QObject::destroyed, this, [this] {
        // Clearing the list touches none of the conversations, which may already be destroyed at
        // this point.
        beginResetModel();
        m_rows.clear();
        endResetModel();
        emit countChanged();
    });
    reload();
}

// Runs once, from the constructor. A second run would connect the kept rows again through track,
// and each change would then be reported twice.
void ConversationListModel::reload()
{
    QString error;
    const QList<Conversation*> all = m_context->fetchConversations(
        FetchDescriptor::sortedBy(QStringLiteral("updatedAt"), Qt::DescendingOrder), &error);
    // A failed read is only logged; the model then shows whatever the fetch returned.
    if (!error.isEmpty())
        Console::line(QStringLiteral("[Store] Could not read conversations: ") + error);
    beginResetModel();
    m_rows = all;
    // The fetch keeps insertion order for equal times, while this list wants the later one first,
    // so the rows are sorted again.
    std::stable_sort(m_rows.begin(), m_rows.end(), before);
    for (Conversation* conversation : std::as_const(m_rows))
        track(conversation);
    endResetModel();
    emit countChanged();
}

// Connects the signals of the attributes that have a role. Only updatedAt can move a row; the
// others just refresh it. With the model as context object, the connections end when either side
// is destroyed, and onRemoved can cut them all at once.
void ConversationListModel::track(Conversation* conversation)
{
    connect(conversation, &Conversation::updatedAtChanged, this,
            [this, conversation] { onUpdatedAtChanged(conversation); });
    connect(conversation, &Conversation::titleChanged, this,
            [this, conversation] { onAttributeChanged(conversation, TitleRole); });
    connect(conversation, &Conversation::idChanged, this,
            [this, conversation] { onAttributeChanged(conversation, IdRole); });
    connect(conversation, &Conversation::createdAtChanged, this,
            [this, conversation] { onAttributeChanged(conversation, CreatedAtRole); });
    connect(conversation, &Conversation::isArchivedChanged, this,
            [this, conversation] { onAttributeChanged(conversation, IsArchivedRole); });
    connect(conversation, &Conversation::modelIdChanged, this,
            [this, conversation] { onAttributeChanged(conversation, ModelIdRole); });
}

// Counts the rows that stay ahead of the conversation, leaving out its own row. The result is
// therefore an index in the list without it, which suits both an insert and the target of
// QList::move.
int ConversationListModel::sortedPosition(const Conversation* conversation) const
{
    // The rows other than `conversation` are in order; find its place among them.
    int row = 0;
    for (const Conversation* other : m_rows) {
        if (other == conversation)
            continue;
        if (before(conversation, other))
            break;
        ++row;
    }
    return row;
}

void ConversationListModel::onInserted(PersistentRecord* record)
{
    auto* conversation = qobject_cast<Conversation*>(record);
    // The context reports records of other kinds too, and the cast gives null for those. A
    // conversation already listed is skipped, so it is neither shown nor connected twice.
    if (!conversation || m_rows.contains(conversation))
        return;
    const int row = sortedPosition(conversation);
    beginInsertRows(QModelIndex(), row, row);
    m_rows.insert(row, conversation);
    track(conversation);
    endInsertRows();
    emit countChanged();
}

void ConversationListModel::onRemoved(PersistentRecord* record)
{
    auto* conversation = qobject_cast<Conversation*>(record);
    const int row = conversation ? static_cast<int>(m_rows.indexOf(conversation)) : -1;
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_rows.removeAt(row);
    // Without this, a removed conversation would go on calling the model, and inserting it again
    // would double its connections.
    disconnect(conversation, nullptr, this, nullptr);
    endRemoveRows();
    emit countChanged();
}

// Called after the time has changed, so the row may be out of order until it is moved here.
void ConversationListModel::onUpdatedAtChanged(Conversation* conversation)
{
    const int from = static_cast<int>(m_rows.indexOf(conversation));
    if (from < 0)
        return;
    const int to = sortedPosition(conversation);
    // Qt rejects a move of a row onto its own place, so an unmoved row skips this and only gets
    // the dataChanged below. For times 50, 40, 30 with the first changed to 35, from is 0 and to
    // is 1; beginMoveRows gets 2, the row before which it lands.
    if (to != from) {
        // beginMoveRows names the destination in the list before the move.
        beginMoveRows(QModelIndex(), from, from, QModelIndex(), to > from ? to + 1 : to);
        m_rows.move(from, to);
        endMoveRows();
    }
    // The index is made after the move, so it names the row's new place.
    const QModelIndex index = createIndex(to, 0);
    emit dataChanged(index, index, {UpdatedAtRole});
}

void ConversationListModel::onAttributeChanged(Conversation* conversation, int role)
{
    const int row = static_cast<int>(m_rows.indexOf(conversation));
    if (row < 0)
        return;
    const QModelIndex index = createIndex(row, 0);
    emit dataChanged(index, index, {role});
}

int ConversationListModel::rowCount(const QModelIndex& parent) const
{
    // Rows have no children, so a valid parent must give 0.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const
{
    // Rejects indexes that are invalid, out of range or from another model before the row is used.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    const Conversation* conversation = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
        return conversation->title();
    case ConversationRole:
        // Stored as QObject*, the type the role promises; the const_cast is needed because the
        // local pointer is const.
        return QVariant::fromValue(static_cast<QObject*>(const_cast<Conversation*>(conversation)));
    case IdRole:
        return conversation->id().toString(QUuid::WithoutBraces).toUpper();
    case UpdatedAtRole:
        return conversation->updatedAt();
    case CreatedAtRole:
        return conversation->createdAt();
    case IsArchivedRole:
        return conversation->isArchived();
    case ModelIdRole:
        return conversation->modelId();
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> ConversationListModel::roleNames() const
{
    // Replaces the default role names, so Qt::DisplayRole has no name here; title is reached
    // through TitleRole.
    return {
        {ConversationRole, "conversation"}, {IdRole, "conversationId"},   {TitleRole, "title"},
        {UpdatedAtRole, "updatedAt"},       {CreatedAtRole, "createdAt"}, {IsArchivedRole, "isArchived"},
        {ModelIdRole, "modelId"},
    };
}

Conversation* ConversationListModel::conversationAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : nullptr;
}
