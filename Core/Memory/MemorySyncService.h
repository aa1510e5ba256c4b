#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// The state a memory sync would keep. Sync is disabled: nothing creates or
// updates it.
struct MemorySyncService {
    bool isSyncing = false;
    std::optional<QDateTime> lastSyncAt;
    std::optional<QString> lastError;
    QString lastSyncKey;
};
