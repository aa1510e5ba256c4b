// Runs inside a private D-Bus session with an unlocked gnome-keyring-daemon
// (run-with-secret-service.sh starts both).
#include "Await.h"
#include "ConsoleCapture.h"
#include "Core/Network/APIClient.h"
#include "Core/Network/AppBootstrap.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/SecretServiceStore.h"
#include "FakeBackend.h"
#include "SecretStoreContract.h"

#include <QProcess>
#include <QtTest>

// The tests share one real keyring, so items that one test leaves behind are visible to the next.
// Qt Test runs the slots in the order they are declared, which is what keeps the locking test
// last.
class SecretServiceTest : public QObject {
    Q_OBJECT
private slots:
    void secretServiceStoreKeepsTheContract()
    {
        QString whyNot;
        auto store = SecretServiceStore::connect(KeychainHelper::service, &whyNot);
        QVERIFY2(store, qPrintable(whyNot));
        // A second service name over the same keyring gives the contract check another store to
        // set against the first.
        auto other = SecretServiceStore::connect(QStringLiteral("com.quorlin.other"), &whyNot);
        QVERIFY(other);
        checkSecretStoreContract(*store, *other);
    }

    void itemsOutliveTheStoreObject()
    {
        {
            auto store = SecretServiceStore::connect(KeychainHelper::service);
            QVERIFY(store);
            // An empty result means that the write succeeded; a failure would carry its reason.
            QCOMPARE(store->set(KeychainKeys::deviceId, "0F3A-DEVICE"), std::nullopt);
        }
        // The store that wrote the item is gone by now, so the value can only come from the
        // keyring itself.
        auto store = SecretServiceStore::connect(KeychainHelper::service);
        QCOMPARE(store->get(KeychainKeys::deviceId), std::optional<QString>("0F3A-DEVICE"));
        store->remove(KeychainKeys::deviceId);
    }

    void deviceAndSessionLastAcrossLaunches()
    {
        FakeBackend backend;
        QVERIFY(backend.start());
        // Returns the keychain together with the client because the client was built on a
        // reference to it. With the keychain as the first of the pair, the client is destroyed
        // before it. The bootstrap may end with the lambda, since its initialization has been
        // awaited.
        auto launch = [&backend] {
            // Each launch opens the keychain afresh.
            auto keychain = std::make_shared<KeychainHelper>(
                std::shared_ptr<SecretStore>(SecretServiceStore::connect(KeychainHelper::service)));
            auto client = std::make_shared<APIClient>(*keychain);
            client->setBaseURL(backend.baseURL());
            AppBootstrap bootstrap(*client, *keychain);
            await<bool>([&](auto done) { bootstrap.initialize([done] { done(true); }); });
            return std::make_pair(keychain, client);
        };
        const auto [firstKeychain, first] = launch();
        QVERIFY(first->isAuthenticated());
        const QString deviceId = *firstKeychain->get(AppBootstrap::deviceIdKey);
        // The keychain writes in the background, while the second launch reads the keyring through
        // a new helper. Without this wait it could find no session yet and sign in again, which
        // would break the count of one request below.
        firstKeychain->waitForWrites(); // as at the end of a run
        const auto [secondKeychain, second] = launch();
        QCOMPARE(secondKeychain->get(AppBootstrap::deviceIdKey), std::optional<QString>(deviceId));
        QCOMPARE(second->currentUser(), first->currentUser());
        QCOMPARE(second->accessToken(), first->accessToken());
        QCOMPARE(backend.requests("/auth/anonymous").size(), 1);
    }

    // Last: it leaves the keyring locked.
    void lockedKeyringLeavesTheMainThreadFree()
    {
        {
            auto store = SecretServiceStore::connect(KeychainHelper::service);
            QVERIFY(store);
            QCOMPARE(store->set(KeychainKeys::deviceId, "0F3A-DEVICE"), std::nullopt);
        }
        // Lock the keyring, as a desktop session does after a while or at login.
        QProcess lock;
        // Names the collection by its default alias, so the test needs no knowledge of the
        // keyring's own name.
        lock.start("gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                             "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                             "[objectpath '/org/freedesktop/secrets/aliases/default']"});
        QVERIFY(lock.waitForFinished(20000));
        QCOMPARE(lock.exitCode(), 0);

        ConsoleCapture console;
        // Built after the lock, so this helper holds no copy of the device id from before and has
        // to ask the locked keyring.
        KeychainHelper keychain(
            std::shared_ptr<SecretStore>(SecretServiceStore::connect(KeychainHelper::service)));
        bool ready = false;
        keychain.preload(this, [&ready] { ready = true; });
        // The unlock prompt is up (or fails: no prompter without a display); this
        // thread keeps running queued calls meanwhile.
        bool turned = false;
        QMetaObject::invokeMethod(
            this, [&turned] { turned = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(turned, 20000);
        // The preload must report back whether the keyring was unlocked or the prompt failed,
        // since a launch waits for this callback.
        QTRY_VERIFY_WITH_TIMEOUT(ready, 20000);
        const QStringList warnings = console.lines().filter("[KeychainHelper]");
        // Which way it goes depends on the session running the test, so both outcomes pass. What
        // must hold is that they agree: a readable id comes with no warning, a missing one with
        // exactly one.
        if (keychain.get(KeychainKeys::deviceId)) {
            QVERIFY(warnings.isEmpty()); // the user unlocked it
        } else {
            QCOMPARE(warnings.size(), 1); // dismissed: memory for the run, one warning
            QVERIFY(warnings[0].endsWith("secrets are kept in memory for this run only"));
        }
        // Puts into the test output which of the two outcomes this run actually exercised.
        qInfo() << "locked keyring:" << (warnings.isEmpty() ? "unlocked" : warnings[0]);
    }
};

QTEST_GUILESS_MAIN(SecretServiceTest)
#include "SecretServiceTest.moc"
