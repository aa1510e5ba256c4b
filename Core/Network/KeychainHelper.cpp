#include "KeychainHelper.h"

#include "Core/Services/Console.h"
#include "MemorySecretStore.h"
#include "SecretServiceStore.h"

KeychainHelper& KeychainHelper::shared()
{
    static KeychainHelper* keychain = new KeychainHelper; // lives for the process
    return *keychain;
}

void KeychainHelper::installSharedStore(std::shared_ptr<SecretStore> store)
{
    KeychainHelper& k = shared();
    QMutexLocker lock(&k.m_mutex);
    k.m_store = std::move(store);
}

KeychainHelper::KeychainHelper(std::shared_ptr<SecretStore> store) : m_store(std::move(store)) {}

SecretStore& KeychainHelper::store()
{
    QMutexLocker lock(&m_mutex);
    if (!m_store) {
        QString whyNot;
        if (auto secretService = SecretServiceStore::connect(service, &whyNot)) {
            m_store = std::move(secretService);
        } else {
            // Never fall back to a file: without a Secret Service the secrets
            // (and so the device id) last for this run only.
            Console::line(QStringLiteral("[KeychainHelper] ⚠️ No Secret Service available (") + whyNot +
                          QStringLiteral("); secrets are kept in memory for this run only"));
            m_store = std::make_shared<MemorySecretStore>();
        }
    }
    return *m_store;
}

std::optional<QString> KeychainHelper::get(const QString& key)
{
    return store().get(key);
}

void KeychainHelper::set(const QString& value, const QString& key)
{
    if (const auto failure = store().set(key, value))
        Console::line(QStringLiteral("[KeychainHelper] Failed to save ") + key + QStringLiteral(": ") +
                      *failure);
}

void KeychainHelper::remove(const QString& key)
{
    store().remove(key);
}
