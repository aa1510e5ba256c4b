#pragma once

#include "MemoryError.h"

#include "Core/Data/MemoryCategory.h"
#include "Core/Data/ModelContext.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <optional>

class Memory;
Q_MOC_INCLUDE("Core/Data/ModelContext.h")

// The one place where memories are created. A content already stored (same
// content hash) is counted on the existing memory instead of stored twice.
// Used on the main thread only, like the context it works on.
class MemoryManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(ModelContext* modelContext READ modelContext WRITE setModelContext NOTIFY modelContextChanged)

public:
    static MemoryManager& shared();

    // The context every operation works on; null until the launch sequence sets it.
    ModelContext* modelContext() const { return m_modelContext; }
    void setModelContext(ModelContext* context);

    // Constants kept with the service; no operation consults them.
    static constexpr int maxMemoriesInContext = 10;
    static constexpr int minContentLength = 10;
    static const QStringList& memoryTriggers();

    // Stores `content` as a new memory and saves, or counts a repeat on the
    // memory that already holds its hash (without saving). Returns false with
    // *failure set when there is no context or the store fails.
    bool addMemory(const QString& content, MemoryCategory category, QUuid sourceConversationId, bool isManual,
                   MemoryFailure* failure = nullptr);
    // Every memory, newest updatedAt first; nullopt with *failure set on failure.
    std::optional<QList<Memory*>> fetchAllMemories(MemoryFailure* failure = nullptr);

signals:
    void modelContextChanged();

private:
    MemoryManager() = default;

    QPointer<ModelContext> m_modelContext;
};
