#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>

class Conversation;
class ModelContext;
class PersistentRecord;

// Every conversation of a context, newest activity (updatedAt) first, kept up
// to date as conversations are inserted, changed or deleted.
class ConversationListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role {
        ConversationRole = Qt::UserRole + 1, ///< the Conversation object (QObject*)
        IdRole,                              ///< its id as upper-case UUID text
        TitleRole,                           ///< title
        UpdatedAtRole,                       ///< updatedAt (QDateTime)
        CreatedAtRole,                       ///< createdAt (QDateTime)
        IsArchivedRole,                      ///< isArchived
        ModelIdRole,                         ///< modelId
    };
    Q_ENUM(Role)

    explicit ConversationListModel(ModelContext* context, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The conversation of a row, or null out of range.
    Q_INVOKABLE Conversation* conversationAt(int row) const;
    // The row of a conversation, or -1.
    Q_INVOKABLE int indexOf(Conversation* conversation) const { return m_rows.indexOf(conversation); }
    QList<Conversation*> conversations() const { return m_rows; }
    // The context the rows live in (inserts and deletes go there).
    ModelContext* context() const { return m_context; }

signals:
    void countChanged();

private:
    void reload();
    void track(Conversation* conversation);
    void onInserted(PersistentRecord* record);
    void onRemoved(PersistentRecord* record);
    void onUpdatedAtChanged(Conversation* conversation);
    void onAttributeChanged(Conversation* conversation, int role);
    int sortedPosition(const Conversation* conversation) const;

    QPointer<ModelContext> m_context;
    QList<Conversation*> m_rows;
};
