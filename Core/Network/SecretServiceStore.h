#pragma once

#include "SecretStore.h"

#include <QMutex>

#include <memory>

// Items in the desktop's Secret Service (libsecret), one secret per account,
// under the schema "com.quorlin.keychain" and the given service name. Calls
// block while the keyring's unlock prompt is open.
class SecretServiceStore : public SecretStore {
public:
    // A store when a Secret Service answers on the session bus, else nullptr
    // with the reason in `whyNot`.
    static std::unique_ptr<SecretServiceStore> connect(const QString& service, QString* whyNot = nullptr);

    std::optional<QString> get(const QString& account) override;
    std::optional<QString> set(const QString& account, const QString& value) override;
    void remove(const QString& account) override;
    std::optional<QString> refusal() const override;

private:
    explicit SecretServiceStore(QString service) : m_service(std::move(service)) {}
    void refuse(const QString& reason);

    QString m_service;
    mutable QMutex m_mutex;
    std::optional<QString> m_refusal;
};
