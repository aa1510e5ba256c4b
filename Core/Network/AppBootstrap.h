#pragma once

#include "ClientResult.h"

#include <QObject>

#include <functional>
#include <optional>

class APIClient;
class KeychainHelper;

// Prepares the backend link at launch: device id and anonymous sign-in.
class AppBootstrap : public QObject {
    Q_OBJECT
public:
    static AppBootstrap& shared();
    // A bootstrap over other instances (tests).
    AppBootstrap(APIClient& client, KeychainHelper& keychain, QObject* parent = nullptr);

    // Asynchronous, never fails. `done` runs on the main thread when the
    // bootstrap has finished (at once when it already ran in this process).
    void initialize(std::function<void()> done);

    bool isInitialized() const { return m_isInitialized; }
    // The failure of the last anonymous sign-in attempt.
    const std::optional<ClientError>& initializationError() const { return m_initializationError; }

    static inline const QString deviceIdKey = QStringLiteral("quorlin_device_id");

private:
    QString deviceId();
    void authenticateAnonymously(std::function<void()> done);
    void finish(std::function<void()> done);

    APIClient& m_client;
    KeychainHelper& m_keychain;
    bool m_isInitialized = false;
    std::optional<ClientError> m_initializationError;
};
