/*
 * Runs the launch sequence: preload the keychain, make sure a device id exists, then keep the
 * cached sign-in or log in anonymously. The work is queued to this object's thread. Both routes
 * end in finish, so a failed login also marks the bootstrap as initialized and only leaves its
 * error behind.
 */
#include "AppBootstrap.h"

#include "APIClient.h"
#include "Core/Services/Console.h"
#include "KeychainHelper.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QUuid>

AppBootstrap& AppBootstrap::shared()
{
    static AppBootstrap* bootstrap = [] {
        auto* b = new AppBootstrap(APIClient::shared(), KeychainHelper::shared()); // lives for the process
        // The first call may come from another thread. Queued calls run in the thread the object
        // belongs to, so it is handed to the application's; only its current thread, here its
        // creator, may do that.
        if (QCoreApplication::instance() && b->thread() != QCoreApplication::instance()->thread())
            b->moveToThread(QCoreApplication::instance()->thread());
        return b;
    }();
    return *bootstrap;
}

AppBootstrap::AppBootstrap(APIClient& client, KeychainHelper& keychain, QObject* parent)
    : QObject(parent), m_client(client), m_keychain(keychain)
{
}

// Needs a finished preload when called on the main thread: before that, get answers nothing for an
// unread key, and a new id would overwrite the stored one.
QString AppBootstrap::deviceId()
{
    if (const auto stored = m_keychain.get(deviceIdKey))
        return *stored;
    const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    m_keychain.set(made, deviceIdKey);
    return made;
}

void AppBootstrap::initialize(std::function<void()> done)
{
    // Queued even for a caller on the same thread, so done does not run inside the initialize
    // call.
    QMetaObject::invokeMethod(
        this,
        [this, done = std::move(done)] {
            if (m_isInitialized) {
                if (done)
                    done();
                return;
            }
            Console::line(QStringLiteral("[AppBootstrap] Starting initialization..."));
            // The keychain's items are read off this thread (an unlock prompt may
            // keep them waiting), once per run; the device id is then in memory.
            m_keychain.preload(this, [this, done] {
                deviceId(); // made now when missing; never logged
                if (!m_client.isAuthenticated())
                    return authenticateAnonymously(done);
                Console::line(QStringLiteral("[AppBootstrap] Already authenticated, using cached auth"));
                finish(done);
            });
        },
        Qt::QueuedConnection);
}

void AppBootstrap::authenticateAnonymously(std::function<void()> done)
{
    m_client.loginAnonymous(deviceId(), [this, done = std::move(done)](Result<AuthResponse> result) {
        if (result.ok()) {
            Console::line(QStringLiteral("[AppBootstrap] Anonymous auth successful: ") +
                          result.value().user.id);
        } else {
            Console::line(QStringLiteral("[AppBootstrap] Anonymous auth failed: ") +
                          result.error().description());
            m_initializationError = result.error();
        }
        finish(done);
    });
}

void AppBootstrap::finish(std::function<void()> done)
{
    m_isInitialized = true;
    Console::line(QStringLiteral("[AppBootstrap] Initialization complete"));
    if (done)
        done();
}
