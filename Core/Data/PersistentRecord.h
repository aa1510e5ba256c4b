#pragma once

#include <QObject>

class ModelContext;

// The three kinds of stored records.
enum class RecordKind { conversation, message, memory };

// Base of every stored record. A record belongs to at most one context, which
// owns it once inserted (or once read from the store) and keeps exactly one
// object per stored row, so pointer equality is store identity.
class PersistentRecord : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDeleted READ isDeleted NOTIFY isDeletedChanged)

public:
    virtual RecordKind recordKind() const = 0;

    // The context the record lives in; null until it is inserted.
    ModelContext* modelContext() const { return m_context; }
    // True once the record has been deleted from its context.
    bool isDeleted() const { return m_deleted; }
    // True when the record has a row in the store (it was saved or read from it).
    bool isStored() const { return m_rowId != 0; }
    // Order in which records joined their context (or a message its
    // conversation); the tie-break of every sort.
    qint64 insertionSequence() const { return m_sequence; }

    // Insertion order is process-wide: each store that opens raises the counter
    // above the sequences it already holds.
    static void reserveSequencesThrough(qint64 sequence);

signals:
    void isDeletedChanged();

protected:
    explicit PersistentRecord(QObject* parent = nullptr) : QObject(parent) {}
    // Every attribute write calls this, so the context knows what to save.
    void didChange();
    static qint64 takeSequence();

private:
    friend class ModelContext;
    friend class ModelContainer;
    friend class Conversation;
    ModelContext* m_context = nullptr;
    qint64 m_rowId = 0;    // the store's identity of the row; 0 until saved
    qint64 m_sequence = 0; // insertion order, the tie-break of every sort
    bool m_deleted = false;
};
