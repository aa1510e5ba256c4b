#pragma once

#include "FetchDescriptor.h"
#include "PersistentRecord.h"

#include "Core/Services/Clock.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>

#include <chrono>
#include <memory>
#include <optional>

class Conversation;
class Memory;
class Message;

// The working set of stored records, used on the main thread only. It keeps
// one object per stored row (identity map) and owns every record it holds,
// deleted ones included, until it is destroyed, so pointers handed out stay
// valid. Changes collect in memory and are written in one transaction by
// save(), which also runs on its own shortly after a change (autosave), and
// when the context is destroyed.
class ModelContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasChanges READ hasChanges NOTIFY hasChangesChanged)

public:
    ~ModelContext() override;

    // Takes `record` (and a conversation's messages) into the context, which
    // becomes its owner. Inserting a record twice does nothing.
    void insert(PersistentRecord* record);
    // Deletes `record`; a conversation takes its messages with it. The object
    // stays valid (isDeleted() is true) for as long as the context lives.
    void remove(PersistentRecord* record);
    // Writes every pending change in one transaction. On failure nothing is
    // written, the changes stay pending and *error says why.
    bool save(QString* error = nullptr);
    bool hasChanges() const;

    // Fetches write pending changes first, so they see the context as it is.
    // On failure they return an empty list and set *error; on success *error is cleared.
    QList<Conversation*> fetchConversations(const FetchDescriptor& descriptor = {}, QString* error = nullptr);
    QList<Message*> fetchMessages(const FetchDescriptor& descriptor = {}, QString* error = nullptr);
    QList<Memory*> fetchMemories(const FetchDescriptor& descriptor = {}, QString* error = nullptr);

    // Deletes every record of a type at once (a conversation's messages go
    // with it), after writing pending changes.
    bool deleteAll(RecordKind kind, QString* error = nullptr);
    // The same for several types in one transaction: all go, or none.
    bool deleteAll(const QList<RecordKind>& kinds, QString* error = nullptr);

    bool autosaveEnabled() const { return m_autosaveEnabled; }
    void setAutosaveEnabled(bool enabled);
    static constexpr std::chrono::milliseconds autosaveDelay{1000};

signals:
    // A record joined the context by insert() (not by being read from the store).
    void recordInserted(PersistentRecord* record);
    void recordRemoved(PersistentRecord* record);
    void hasChangesChanged();
    void saved();

private:
    friend class ModelContainer;
    friend class PersistentRecord;
    friend class Conversation;
    friend class Message;

    ModelContext(const QString& connectionName, QObject* parent = nullptr);

    QSqlDatabase database() const;
    void markChanged(PersistentRecord* record);
    void adopt(PersistentRecord* record);
    void forget(PersistentRecord* record);
    void loadMessages(Conversation* conversation);
    std::optional<QByteArray> loadImageBytes(const Message* message, const char* attribute);
    void scheduleAutosave();
    void notifyChangesState(bool before);

    bool fetchRows(RecordKind kind, const FetchDescriptor& descriptor, QList<PersistentRecord*>* out,
                   QString* error);
    PersistentRecord* materialize(RecordKind kind, const class QSqlQuery& row);
    Conversation* conversationForRow(qint64 rowId);
    QHash<qint64, PersistentRecord*>& identityMap(RecordKind kind);

    QString m_connectionName;
    QHash<qint64, PersistentRecord*> m_conversations;
    QHash<qint64, PersistentRecord*> m_messages;
    QHash<qint64, PersistentRecord*> m_memories;
    QList<PersistentRecord*> m_inserted;            // not yet stored, in insertion order
    QSet<PersistentRecord*> m_changed;              // stored and changed since
    QList<std::pair<RecordKind, qint64>> m_deleted; // rows to delete
    bool m_autosaveEnabled = true;
    std::unique_ptr<Clock::Timer> m_autosave;
};
