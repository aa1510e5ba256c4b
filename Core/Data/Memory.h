#pragma once

#include "MemoryCategory.h"
#include "PersistentRecord.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

// One long-term fact about the user. Its content never changes after creation,
// and contentHash is the duplicate key computed from it.
class Memory : public PersistentRecord {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id WRITE setId NOTIFY idChanged)
    Q_PROPERTY(QString content READ content WRITE setContent NOTIFY contentChanged)
    Q_PROPERTY(
        MemoryCategories::MemoryCategory category READ category WRITE setCategory NOTIFY categoryChanged)
    Q_PROPERTY(QDateTime createdAt READ createdAt WRITE setCreatedAt NOTIFY createdAtChanged)
    Q_PROPERTY(QDateTime updatedAt READ updatedAt WRITE setUpdatedAt NOTIFY updatedAtChanged)
    Q_PROPERTY(qint64 accessCount READ accessCount WRITE setAccessCount NOTIFY accessCountChanged)
    // Invalid when the memory was never offered again.
    Q_PROPERTY(
        QDateTime lastAccessedAt READ lastAccessedAt WRITE setLastAccessedAt NOTIFY lastAccessedAtChanged)
    // Null when the memory came from no conversation.
    Q_PROPERTY(QUuid sourceConversationId READ sourceConversationId WRITE setSourceConversationId NOTIFY
                   sourceConversationIdChanged)
    Q_PROPERTY(
        bool isManuallyAdded READ isManuallyAdded WRITE setIsManuallyAdded NOTIFY isManuallyAddedChanged)
    Q_PROPERTY(QString contentHash READ contentHash WRITE setContentHash NOTIFY contentHashChanged)

public:
    Memory(QUuid id, const QString& content, MemoryCategory category, QUuid sourceConversationId,
           bool isManuallyAdded, QObject* parent = nullptr);

    RecordKind recordKind() const override { return RecordKind::memory; }

    // The duplicate key of a text: djb2 (64-bit, wrapping) over the UTF-8 bytes
    // of the lower-cased, trimmed text, in lower-case hexadecimal.
    static QString hash(const QString& text);

    // Counts one more offer of the same content.
    Q_INVOKABLE void recordAccess();

    QUuid id() const { return m_id; }
    void setId(QUuid id);
    QString content() const { return m_content; }
    void setContent(const QString& content);
    MemoryCategory category() const { return m_category; }
    void setCategory(MemoryCategory category);
    QDateTime createdAt() const { return m_createdAt; }
    void setCreatedAt(const QDateTime& at);
    QDateTime updatedAt() const { return m_updatedAt; }
    void setUpdatedAt(const QDateTime& at);
    qint64 accessCount() const { return m_accessCount; }
    void setAccessCount(qint64 count);
    QDateTime lastAccessedAt() const { return m_lastAccessedAt; }
    void setLastAccessedAt(const QDateTime& at);
    QUuid sourceConversationId() const { return m_sourceConversationId; }
    void setSourceConversationId(QUuid id);
    bool isManuallyAdded() const { return m_isManuallyAdded; }
    void setIsManuallyAdded(bool value);
    QString contentHash() const { return m_contentHash; }
    void setContentHash(const QString& hash);

signals:
    void idChanged();
    void contentChanged();
    void categoryChanged();
    void createdAtChanged();
    void updatedAtChanged();
    void accessCountChanged();
    void lastAccessedAtChanged();
    void sourceConversationIdChanged();
    void isManuallyAddedChanged();
    void contentHashChanged();

private:
    friend class ModelContext;
    struct LoadTag {};
    explicit Memory(LoadTag) {}

    QUuid m_id;
    QString m_content;
    MemoryCategory m_category = MemoryCategory::fact;
    QDateTime m_createdAt;
    QDateTime m_updatedAt;
    qint64 m_accessCount = 0;
    QDateTime m_lastAccessedAt;
    QUuid m_sourceConversationId;
    bool m_isManuallyAdded = false;
    QString m_contentHash;
};
