#include "Await.h"
#include "ConsoleCapture.h"
#include "Core/Network/APIClient.h"
#include "Core/Network/AppBootstrap.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Network/TelemetryManager.h"
#include "Core/Services/Clock.h"
#include "FakeBackend.h"

#include <QSignalSpy>
#include <QtTest>

// The backend link as the launch sequence drives it, through the process-wide
// instances: record "app_launch", bootstrap, fetch the catalog. The keychain
// holds the session of an earlier run.
class LaunchTest : public QObject {
    Q_OBJECT
private slots:
    void launchWithAStoredSessionUploadsTheLaunchAtOnce()
    {
        FakeBackend backend;
        QVERIFY(backend.start());
        auto store = std::make_shared<MemorySecretStore>();
        KeychainHelper earlierKeychain(store);
        {
            // The earlier run: device id and sign-in.
            APIClient earlier(earlierKeychain);
            earlier.setBaseURL(backend.baseURL());
            earlierKeychain.set("7C9E6679-7425-40DE-944B-E07FC1F90AE7", AppBootstrap::deviceIdKey);
            const auto auth = await<Result<AuthResponse>>(
                [&](auto done) { earlier.loginAnonymous("7C9E6679-7425-40DE-944B-E07FC1F90AE7", done); });
            QVERIFY(auth && auth->ok());
        }
        // The earlier run ended: its keychain writes reached the store.
        earlierKeychain.waitForWrites();

        // This run. No timer fires: the clock stands still.
        ManualClock clock;
        Clock::install(&clock);
        qputenv("QUORLIN_API_BASE_URL", backend.baseURL().toUtf8());
        KeychainHelper::installSharedStore(store);
        ConsoleCapture console;
        QSignalSpy answered(&backend, &FakeBackend::answered);

        // As the launch does: the keychain's items first, then the launch event.
        QVERIFY(await<bool>(
            [this](auto done) { KeychainHelper::shared().preload(this, [done] { done(true); }); }));
        TelemetryManager::shared().trackAnalytics("app_launch");
        // Loading the stored session announced it, and the launch event went out.
        while (backend.receivedEvents().isEmpty())
            QVERIFY(answered.wait(20000));
        QCOMPARE(backend.receivedEvents().at(0).toObject()["event"].toString(), QStringLiteral("app_launch"));
        QCOMPARE(backend.receivedEvents().at(0).toObject()["userId"].toString(),
                 backend.userIdFor("7C9E6679-7425-40DE-944B-E07FC1F90AE7"));

        QVERIFY(await<bool>([](auto done) { AppBootstrap::shared().initialize([done] { done(true); }); }));
        QVERIFY(console.contains("[AppBootstrap] Already authenticated, using cached auth"));
        QCOMPARE(backend.requests("/auth/anonymous").size(), 1);

        const auto catalog =
            await<Result<APIModelCatalog>>([](auto done) { APIClient::shared().getModelCatalog(done); });
        QVERIFY(catalog && catalog->ok());
        QCOMPARE(backend.requests("/models/catalog").value(0).header("x-platform"), QByteArray("mac"));

        const QString log = console.lines().join('\n');
        QVERIFY(!log.contains("7C9E6679") && !log.contains("access-") && !log.contains("refresh-"));
        Clock::install(nullptr);
    }
};

QTEST_GUILESS_MAIN(LaunchTest)
#include "LaunchTest.moc"
