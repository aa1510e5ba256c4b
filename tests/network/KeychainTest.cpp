#include "Await.h"
#include "ConsoleCapture.h"
#include "Core/Network/APIClient.h"
#include "Core/Network/AppBootstrap.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "SecretStoreContract.h"

#include <QtTest>

#include <condition_variable>
#include <mutex>

namespace {

// A store whose writes fail, as a broken keyring does.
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

// A keyring whose every call waits until the test lets it go, as one does
// while its unlock prompt is open; it counts the reads of each item and can
// answer as if the user dismissed the prompt.
class PromptingStore : public MemorySecretStore {
public:
    std::optional<QString> get(const QString& account) override
    {
        waitForRelease();
        std::lock_guard lock(m_mutex);
        ++m_reads[account];
        if (m_dismiss) {
            m_refusal = QStringLiteral("the unlock prompt was dismissed");
            return std::nullopt;
        }
        return MemorySecretStore::get(account);
    }
    std::optional<QString> set(const QString& account, const QString& value) override
    {
        waitForRelease();
        return MemorySecretStore::set(account, value);
    }
    std::optional<QString> refusal() const override
    {
        std::lock_guard lock(m_mutex);
        return m_refusal;
    }

    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    void dismissPrompts()
    {
        std::lock_guard lock(m_mutex);
        m_dismiss = true;
    }
    bool isWaiting() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting > 0;
    }
    int reads(const QString& account) const
    {
        std::lock_guard lock(m_mutex);
        return m_reads.value(account);
    }

private:
    void waitForRelease()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.wait(lock, [this] { return m_released; });
        --m_waiting;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    bool m_dismiss = false;
    int m_waiting = 0;
    std::optional<QString> m_refusal;
    QHash<QString, int> m_reads;
};

const QString memoryWarning =
    QStringLiteral("[KeychainHelper] ⚠️ No Secret Service available (the unlock prompt was dismissed); "
                   "secrets are kept in memory for this run only");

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
        keychain.waitForWrites();
        store->refuse = true;
        ConsoleCapture console;
        keychain.set("new-token", KeychainKeys::accessToken);
        keychain.waitForWrites();
        QCOMPARE(keychain.get(KeychainKeys::accessToken), std::optional<QString>("old-token"));
        QCOMPARE(console.lines(),
                 QStringList({"[KeychainHelper] Failed to save quorlin_access_token: -25308"}));
    }

    void mainThreadKeepsTurningWhileTheKeyringWaits()
    {
        auto store = std::make_shared<PromptingStore>();
        store->MemorySecretStore::set(KeychainKeys::deviceId, "0F3A-DEVICE");
        KeychainHelper keychain(store);
        bool ready = false;
        keychain.preload(this, [&ready] { ready = true; });
        // The read waits on the prompt; a call queued on this thread still runs.
        QTRY_VERIFY_WITH_TIMEOUT(store->isWaiting(), 20000);
        bool turned = false;
        QMetaObject::invokeMethod(
            this, [&turned] { turned = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(turned, 20000);
        QVERIFY(store->isWaiting());
        QVERIFY(!ready);
        // Writes do not wait for the keyring either.
        keychain.set("token", KeychainKeys::accessToken);
        QCOMPARE(keychain.get(KeychainKeys::accessToken), std::optional<QString>("token"));

        store->release();
        QTRY_VERIFY_WITH_TIMEOUT(ready, 20000);
        QCOMPARE(keychain.get(KeychainKeys::deviceId), std::optional<QString>("0F3A-DEVICE"));
        keychain.waitForWrites();
        QCOMPARE(store->MemorySecretStore::get(KeychainKeys::accessToken), std::optional<QString>("token"));
    }

    void bootstrapReadsTheDeviceIdOncePerLaunch()
    {
        auto store = std::make_shared<PromptingStore>();
        store->release();
        store->MemorySecretStore::set(KeychainKeys::deviceId, "0F3A-DEVICE");
        KeychainHelper keychain(store);
        QVERIFY(await<bool>([&](auto done) { keychain.preload(this, [done] { done(true); }); }));
        APIClient client(keychain);
        client.setBaseURL("http://127.0.0.1:9"); // nothing listens: the sign-in fails
        AppBootstrap bootstrap(client, keychain);
        QVERIFY(await<bool>([&](auto done) { bootstrap.initialize([done] { done(true); }); }));
        QVERIFY(bootstrap.initializationError());
        QCOMPARE(store->reads(KeychainKeys::deviceId), 1);
        QCOMPARE(keychain.get(KeychainKeys::deviceId), std::optional<QString>("0F3A-DEVICE"));
        QCOMPARE(store->reads(KeychainKeys::deviceId), 1);
    }

    void dismissedPromptFallsBackToMemoryWithOneWarning()
    {
        auto store = std::make_shared<PromptingStore>();
        store->dismissPrompts();
        store->release();
        KeychainHelper keychain(store);
        ConsoleCapture console;
        QVERIFY(await<bool>([&](auto done) { keychain.preload(this, [done] { done(true); }); }));
        // Asked once; the other items are not asked of the keyring, so no more prompts.
        int asked = 0;
        for (const QString& key : KeychainKeys::all)
            asked += store->reads(key);
        QCOMPARE(asked, 1);

        // The run goes on in memory: a device id made now is kept for the run.
        APIClient client(keychain);
        client.setBaseURL("http://127.0.0.1:9");
        AppBootstrap bootstrap(client, keychain);
        QVERIFY(await<bool>([&](auto done) { bootstrap.initialize([done] { done(true); }); }));
        keychain.waitForWrites();
        const auto deviceId = keychain.get(KeychainKeys::deviceId);
        QVERIFY(deviceId && deviceId->size() == 36);
        QCOMPARE(store->MemorySecretStore::get(KeychainKeys::deviceId), std::nullopt);
        QCOMPARE(console.lines().filter("[KeychainHelper]"), QStringList({memoryWarning}));
    }
};

QTEST_GUILESS_MAIN(KeychainTest)
#include "KeychainTest.moc"
