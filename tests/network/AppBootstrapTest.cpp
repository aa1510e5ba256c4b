/*
 * Tests that drive an AppBootstrap through simulated launches against a fake backend in the same
 * process. A launch is a new client and bootstrap built over the test's one keychain, so what
 * survives between launches is just what the keychain holds, above all the device id and the
 * session. The checks then compare three views of a launch: the console lines, the requests the
 * backend received, and the state of the bootstrap and client. Before each test, init() must
 * install the manual clock and create the backend and keychain, because launch() uses them.
 */
#include "Core/Network/AppBootstrap.h"
#include "Await.h"
#include "ConsoleCapture.h"
#include "Core/Network/APIClient.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Services/Clock.h"
#include "FakeBackend.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

class AppBootstrapTest : public QObject {
    Q_OBJECT

    ManualClock m_clock;
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<KeychainHelper> m_keychain;

    // One launch: a new client over the same keychain, then the bootstrap.
    struct Launch {
        // The bootstrap is built on a reference to this client. Being declared first, the client
        // is destroyed last. Held by pointer, it also keeps its address when a Launch is moved.
        std::unique_ptr<APIClient> client;
        std::unique_ptr<AppBootstrap> bootstrap;
    };

    Launch launch(const QString& baseURL)
    {
        Launch l;
        l.client = std::make_unique<APIClient>(*m_keychain);
        l.client->setBaseURL(baseURL);
        l.bootstrap = std::make_unique<AppBootstrap>(*l.client, *m_keychain);
        return l;
    }

    static bool initialize(AppBootstrap& bootstrap)
    {
        // True means only that the completion came before await() gave up. A failed sign-in
        // completes too, so callers check initializationError() separately.
        return await<bool>([&](auto done) { bootstrap.initialize([done] { done(true); }); }).has_value();
    }

    static QStringList bootstrapLines(const ConsoleCapture& console)
    {
        return console.lines().filter(QRegularExpression("^\\[AppBootstrap\\]"));
    }

private slots:
    void init()
    {
        Clock::install(&m_clock);
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->start());
        // A new, empty store for each test, so no device id or session leaks from one test into
        // the next.
        m_keychain = std::make_unique<KeychainHelper>(std::make_shared<MemorySecretStore>());
    }

    void cleanup() { Clock::install(nullptr); }

    void firstLaunchSignsInAndLaterLaunchesReuseTheSession()
    {
        ConsoleCapture console;
        Launch first = launch(m_backend->baseURL());
        QVERIFY(initialize(*first.bootstrap));

        // A missing id becomes an empty string, which fails the pattern below instead of
        // dereferencing an empty optional.
        const QString deviceId = m_keychain->get(AppBootstrap::deviceIdKey).value_or(QString());
        QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(deviceId)
                    .hasMatch());
        QCOMPARE(QJsonDocument::fromJson(m_backend->requests("/auth/anonymous").value(0).body)["deviceId"]
                     .toString(),
                 deviceId);
        QCOMPARE(bootstrapLines(console), QStringList({"[AppBootstrap] Starting initialization...",
                                                       "[AppBootstrap] Anonymous auth successful: user-1",
                                                       "[AppBootstrap] Initialization complete"}));
        QVERIFY(first.bootstrap->isInitialized());
        QVERIFY(!first.bootstrap->initializationError());

        // Another window of the same run: nothing is logged or sent.
        console.clear();
        QVERIFY(initialize(*first.bootstrap));
        QVERIFY(console.lines().isEmpty());
        // Without a path, requests() covers every endpoint, so the count of 1 also rules out other
        // traffic.
        QCOMPARE(m_backend->requests().size(), 1);

        // The next launch, long after the tokens expired.
        m_clock.advance(std::chrono::hours(48));
        Launch second = launch(m_backend->baseURL());
        QVERIFY(initialize(*second.bootstrap));
        QCOMPARE(bootstrapLines(console),
                 QStringList({"[AppBootstrap] Starting initialization...",
                              "[AppBootstrap] Already authenticated, using cached auth",
                              "[AppBootstrap] Initialization complete"}));
        // Still the one request from the first launch: 48 hours on, the stored session is accepted
        // without a new sign-in or a refresh.
        QCOMPARE(m_backend->requests().size(), 1);
        QCOMPARE(m_keychain->get(AppBootstrap::deviceIdKey), std::optional<QString>(deviceId));

        // Neither the device id nor a token ever reaches the log.
        const QString log = console.lines().join('\n');
        QVERIFY(!log.contains(deviceId));
        QVERIFY(!log.contains(*second.client->accessToken()));
    }

    void launchWithoutNetworkCarriesOn()
    {
        // The address is taken before the backend is destroyed, so the launch aims at a port where
        // nothing answers any more.
        const QString closed = m_backend->baseURL();
        m_backend.reset();
        ConsoleCapture console;
        Launch offline = launch(closed);
        QVERIFY(initialize(*offline.bootstrap));
        const QStringList lines = bootstrapLines(console);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[1].startsWith("[AppBootstrap] Anonymous auth failed: "));
        // The prefix "[AppBootstrap] Anonymous auth failed: " is 38 characters long, so the rest
        // of the line must be exactly the error's description.
        QCOMPARE(lines[1].mid(38), offline.bootstrap->initializationError()->description());
        QVERIFY(offline.bootstrap->initializationError()->transport());
        QCOMPARE(lines[2], QStringLiteral("[AppBootstrap] Initialization complete"));
        // Initialized means that the attempt has ended, not that it succeeded.
        QVERIFY(offline.bootstrap->isInitialized());
        QVERIFY(m_keychain->get(AppBootstrap::deviceIdKey)); // made even though the sign-in failed

        // Not tried again in this run.
        m_backend = std::make_unique<FakeBackend>();
        console.clear();
        QVERIFY(initialize(*offline.bootstrap));
        // An attempt logs its "Starting initialization..." line first, so an empty console shows
        // that none was made.
        QVERIFY(console.lines().isEmpty());
        QVERIFY(!offline.client->isAuthenticated());
    }

    void removedDeviceIdGivesANewUser()
    {
        Launch first = launch(m_backend->baseURL());
        QVERIFY(initialize(*first.bootstrap));
        const QString firstId = *m_keychain->get(AppBootstrap::deviceIdKey);
        // The session has to go as well as the id: with tokens still stored, the second launch
        // would reuse them and never sign in. The next check shows that clearing tokens leaves the
        // device id alone.
        first.client->clearTokens();
        QCOMPARE(m_keychain->get(AppBootstrap::deviceIdKey), std::optional<QString>(firstId));
        m_keychain->remove(AppBootstrap::deviceIdKey);

        Launch second = launch(m_backend->baseURL());
        QVERIFY(initialize(*second.bootstrap));
        const QString secondId = *m_keychain->get(AppBootstrap::deviceIdKey);
        QVERIFY(secondId != firstId);
        QCOMPARE(second.client->currentUser()->id, m_backend->userIdFor(secondId));
        QVERIFY(m_backend->userIdFor(secondId) != m_backend->userIdFor(firstId));
    }
};

QTEST_GUILESS_MAIN(AppBootstrapTest)
#include "AppBootstrapTest.moc"
