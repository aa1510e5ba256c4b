#include "ConsoleCapture.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "SecretStoreContract.h"

#include <QtTest>

namespace {

// A store whose writes fail, as a locked or broken keyring does.
class RefusingStore : public MemorySecretStore {
public:
    bool refuse = false;
    std::optional<QString> set(const QString& account, const QString& value) override
    {
        if (refuse)
            return QStringLiteral("-25308");
        return MemorySecretStore::set(account, value);
    }
};

} // namespace

class KeychainTest : public QObject {
    Q_OBJECT
private slots:
    void memoryStoreKeepsTheContract()
    {
        MemorySecretStore store;
        MemorySecretStore other;
        checkSecretStoreContract(store, other);
    }

    void failedStoreKeepsTheEarlierValue()
    {
        auto store = std::make_shared<RefusingStore>();
        KeychainHelper keychain(store);
        keychain.set("old-token", KeychainKeys::accessToken);
        store->refuse = true;
        ConsoleCapture console;
        keychain.set("new-token", KeychainKeys::accessToken);
        QCOMPARE(keychain.get(KeychainKeys::accessToken), std::optional<QString>("old-token"));
        QCOMPARE(console.lines(),
                 QStringList({"[KeychainHelper] Failed to save quorlin_access_token: -25308"}));
    }
};

QTEST_GUILESS_MAIN(KeychainTest)
#include "KeychainTest.moc"
