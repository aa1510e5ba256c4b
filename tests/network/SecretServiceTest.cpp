// Runs inside a private D-Bus session with an unlocked gnome-keyring-daemon
// (run-with-secret-service.sh starts both).
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/SecretServiceStore.h"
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
};

QTEST_GUILESS_MAIN(SecretServiceTest)
#include "SecretServiceTest.moc"
