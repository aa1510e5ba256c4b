// Runs inside a private D-Bus session with an unlocked gnome-keyring-daemon
// (run-with-secret-service.sh starts both).
#include "Await.h"
#include "Core/Network/APIClient.h"
#include "Core/Network/AppBootstrap.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/SecretServiceStore.h"
#include "FakeBackend.h"
#include "SecretStoreContract.h"

#include <QtTest>

class SecretServiceTest : public QObject {
    Q_OBJECT
private slots:
    void secretServiceStoreKeepsTheContract()
    {
        QString whyNot;
        auto store = SecretServiceStore::connect(KeychainHelper::service, &whyNot);
        QVERIFY2(store, qPrintable(whyNot));
        auto other = SecretServiceStore::connect(QStringLiteral("com.quorlin.other"), &whyNot);
        QVERIFY(other);
        checkSecretStoreContract(*store, *other);
    }

    void itemsOutliveTheStoreObject()
    {
        {
            auto store = SecretServiceStore::connect(KeychainHelper::service);
            QVERIFY(store);
            QCOMPARE(store->set(KeychainKeys::deviceId, "0F3A-DEVICE"), std::nullopt);
        }
        auto store = SecretServiceStore::connect(KeychainHelper::service);
        QCOMPARE(store->get(KeychainKeys::deviceId), std::optional<QString>("0F3A-DEVICE"));
        store->remove(KeychainKeys::deviceId);
    }

    void deviceAndSessionLastAcrossLaunches()
    {
        FakeBackend backend;
        QVERIFY(backend.start());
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
        firstKeychain->waitForWrites(); // as at the end of a run
        const auto [secondKeychain, second] = launch();
        QCOMPARE(secondKeychain->get(AppBootstrap::deviceIdKey), std::optional<QString>(deviceId));
        QCOMPARE(second->currentUser(), first->currentUser());
        QCOMPARE(second->accessToken(), first->accessToken());
        QCOMPARE(backend.requests("/auth/anonymous").size(), 1);
    }
};

QTEST_GUILESS_MAIN(SecretServiceTest)
#include "SecretServiceTest.moc"
