#pragma once

#include "SecretStore.h"

#include <QHash>
#include <QMutex>

// Secrets held in this process only: used when no Secret Service answers, and
// by tests. Nothing is ever written to disk.
class MemorySecretStore : public SecretStore {
public:
    std::optional<QString> get(const QString& account) override;
    std::optional<QString> set(const QString& account, const QString& value) override;
    void remove(const QString& account) override;

private:
    QMutex m_mutex;
    QHash<QString, QString> m_items;
};
