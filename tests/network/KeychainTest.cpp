#include "Await.h"
#include "ConsoleCapture.h"
#include "Core/Network/APIClient.h"
#include "Core/Network/AppBootstrap.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Network/TelemetryManager.h"
#include "Core/Services/NotificationCenter.h"
#include "SecretStoreContract.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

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
// while its unlock prompt is open (at most 20 s: a hang guard, not a wait the
// test relies on); it counts the reads of each item and can answer as if the
// user dismissed the prompt.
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
        if (!m_changed.wait_for(lock, 20s, [this] { return m_released; }))
            m_released = true;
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

int authPosts(const QSignalSpy& spy)
{
    int n = 0;
    for (const auto& args : spy)
        n += args.at(0).toString() == Notifications::authCompleted;
    return n;
}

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

    // The unlock prompt is open and ignored while the user sends a message: the
    // model loads and records its event, building the client. Nothing on this
    // thread waits for the prompt; the stored session appears once it is answered.
    void clientAndTelemetryDoNotWaitForTheKeyring()
    {
        const QString expires = QString::number(QDateTime::currentSecsSinceEpoch() + 600);
        auto store = std::make_shared<PromptingStore>();
        store->MemorySecretStore::set(KeychainKeys::accessToken, "stored-access");
        store->MemorySecretStore::set(KeychainKeys::refreshToken, "stored-refresh");
        store->MemorySecretStore::set(KeychainKeys::tokenExpires, expires);
        store->MemorySecretStore::set(KeychainKeys::user, R"({"id":"u-9"})");
        store->MemorySecretStore::set(KeychainKeys::deviceId, "0F3A-DEVICE");
        KeychainHelper keychain(store);
        std::unique_ptr<APIClient> client;
        // The launch waits for the keychain first and then records with the user id.
        std::optional<QString> launchUser;
        QObject launch; // goes first: its waiter is dropped with the locals it uses
        keychain.preload(&launch, [&] { launchUser = client->currentUser().value_or(APIUser{}).id; });
        QTRY_VERIFY_WITH_TIMEOUT(store->isWaiting(), 20000);

        QSignalSpy posts(&NotificationCenter::shared(), &NotificationCenter::posted);
        client = std::make_unique<APIClient>(keychain);
        client->setBaseURL("http://127.0.0.1:9");
        TelemetryManager telemetry(*client, nullptr, [](const std::optional<QByteArray>&) {});
        telemetry.trackAnalytics("model_loaded", "m", TelemetryModelType::text, 1200, true);
        telemetry.trackError("model_load_error", "LLMError", "failed", std::nullopt, "m",
                             TelemetryModelType::text);
        QVERIFY(!client->isAuthenticated());
        QCOMPARE(keychain.get(KeychainKeys::deviceId), std::nullopt);
        std::optional<Result<QString>> token; // waits for the stored session instead of failing
        client->validAccessToken(false, [&token](Result<QString> t) { token.emplace(std::move(t)); });
        bool turned = false;
        QMetaObject::invokeMethod(
            this, [&turned] { turned = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(turned, 20000);
        QVERIFY(store->isWaiting());
        QVERIFY(!launchUser && !token);

        store->release();
        QTRY_VERIFY_WITH_TIMEOUT(launchUser && token, 20000);
        QCOMPARE(*launchUser, QStringLiteral("u-9"));
        QVERIFY(token->ok());
        QCOMPARE(token->value(), QStringLiteral("stored-access"));
        QVERIFY(client->isAuthenticated());
        QCOMPARE(client->accessToken(), std::optional<QString>("stored-access"));
        QCOMPARE(authPosts(posts), 1);
        QCOMPARE(keychain.get(KeychainKeys::deviceId), std::optional<QString>("0F3A-DEVICE"));
        QCOMPARE(store->reads(KeychainKeys::deviceId), 1);
    }

    // Quitting while the unlock prompt holds a read: the quit does not wait for
    // reads (those not begun are dropped), only for writes, and those at most
    // for a while.
    void quitWaitsForWritesOnly()
    {
        auto store = std::make_shared<PromptingStore>();
        KeychainHelper::installSharedStore(store);
        KeychainHelper& keychain = KeychainHelper::shared();
        bool ready = false;
        QObject launch;
        keychain.preload(&launch, [&ready] { ready = true; });
        QTRY_VERIFY_WITH_TIMEOUT(store->isWaiting(), 20000);
        std::optional<QString> otherRead = "unread";
        std::thread reader([&] { otherRead = keychain.get("other_item"); });

        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
        QVERIFY(store->isWaiting()); // the quit returned while the read still waits

        store->release();
        reader.join();
        QCOMPARE(otherRead, std::nullopt);
        QCOMPARE(store->reads("other_item"), 0);
        int asked = 0;
        for (const QString& key : KeychainKeys::all)
            asked += store->reads(key);
        QCOMPARE(asked, 1); // the preload stopped after the read under way
        QCoreApplication::processEvents();
        QVERIFY(!ready);
    }

    void quitWaitsForAWriteUnderWay_data()
    {
        QTest::addColumn<bool>("answered"); // the keyring answers while the quit waits
        QTest::newRow("answered") << true;
        QTest::newRow("never answered") << false;
    }

    void quitWaitsForAWriteUnderWay()
    {
        QFETCH(bool, answered);
        auto store = std::make_shared<PromptingStore>();
        KeychainHelper keychain(store);
        keychain.set("token", KeychainKeys::accessToken);
        QTRY_VERIFY_WITH_TIMEOUT(store->isWaiting(), 20000);
        keychain.preload(this, [] {}); // a read behind the write
        std::promise<void> quitting;
        std::thread keyring([&, started = quitting.get_future()] {
            started.wait();
            if (answered)
                store->release();
        });
        ConsoleCapture console;
        QElapsedTimer elapsed;
        elapsed.start();
        quitting.set_value();
        keychain.finishForQuit(answered ? 20000ms : 300ms);
        const qint64 waited = elapsed.elapsed();
        keyring.join();
        if (answered) {
            QCOMPARE(store->MemorySecretStore::get(KeychainKeys::accessToken),
                     std::optional<QString>("token"));
            QVERIFY(console.lines().isEmpty());
        } else {
            QVERIFY2(waited >= 300, qPrintable(QString::number(waited)));
            QCOMPARE(console.lines(), QStringList({"[KeychainHelper] Quitting with 1 secret(s) not saved: "
                                                   "the keyring did not answer"}));
            store->release();
            QVERIFY(keychain.waitForWrites());
            QCOMPARE(store->MemorySecretStore::get(KeychainKeys::accessToken),
                     std::optional<QString>("token"));
            QCOMPARE(store->reads(KeychainKeys::accessToken), 0); // the read behind was dropped
        }
    }
};

QTEST_GUILESS_MAIN(KeychainTest)
#include "KeychainTest.moc"
