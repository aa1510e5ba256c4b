/*
 * Keeps secrets in a hash that is locked for the length of one call; set always succeeds, and an
 * account that was never stored reads as nullopt.
 */
#include "MemorySecretStore.h"

std::optional<QString> MemorySecretStore::get(const QString& account)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_items.constFind(account);
    if (it == m_items.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<QString> MemorySecretStore::set(const QString& account, const QString& value)
{
    QMutexLocker lock(&m_mutex);
    m_items.insert(account, value);
    return std::nullopt;
}

void MemorySecretStore::remove(const QString& account)
{
    QMutexLocker lock(&m_mutex);
    m_items.remove(account);
}
