#pragma once

#include "SecretStore.h"

#include <QMutex>
#include <QString>

#include <memory>
#include <optional>

// Small secrets of the backend link (tokens, their expiry, the user record,
// the device id) as text items. Synchronous, callable from any thread.
class KeychainHelper {
public:
    // The process-wide keychain, service "com.quorlin.keychain": the Secret
    // Service when one answers, else secrets kept in memory for this run.
    static KeychainHelper& shared();
    // Makes shared() use `store` (tests install a MemorySecretStore before
    // anything touches the keychain).
    static void installSharedStore(std::shared_ptr<SecretStore> store);

    explicit KeychainHelper(std::shared_ptr<SecretStore> store);

    std::optional<QString> get(const QString& key);
    void set(const QString& value, const QString& key);
    void remove(const QString& key);

    static inline const QString service = QStringLiteral("com.quorlin.keychain");

private:
    KeychainHelper() = default;
    SecretStore& store();

    QMutex m_mutex;
    std::shared_ptr<SecretStore> m_store;
};

namespace KeychainKeys {
inline const QString accessToken = QStringLiteral("quorlin_access_token");
inline const QString refreshToken = QStringLiteral("quorlin_refresh_token");
inline const QString tokenExpires = QStringLiteral("quorlin_token_expires");
inline const QString user = QStringLiteral("quorlin_user");
inline const QString deviceId = QStringLiteral("quorlin_device_id");
} // namespace KeychainKeys
