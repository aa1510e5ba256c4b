#include "Await.h"
#include "ConsoleCapture.h"
#include "Core/Network/APIClient.h"
#include "Core/Network/AppBootstrap.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Network/TelemetryManager.h"
#include "FakeBackend.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

// The backend link as the launch sequence drives it, through the process-wide
// instances: record "app_launch", bootstrap, fetch the catalog.
class LaunchTest : public QObject {
    Q_OBJECT
private slots:
    void launchSignsInUploadsTheLaunchAndFetchesTheCatalog()
    {
        FakeBackend backend;
        QVERIFY(backend.start());
        qputenv("QUORLIN_API_BASE_URL", backend.baseURL().toUtf8());
        auto store = std::make_shared<MemorySecretStore>();
        KeychainHelper::installSharedStore(store);
        ConsoleCapture console;

        TelemetryManager::shared().trackAnalytics("app_launch");
        QVERIFY(console.contains("[Telemetry] Buffered: app_launch (1/10)"));

        QSignalSpy uploads(&backend, &FakeBackend::answered);
        QVERIFY(await<bool>([](auto done) { AppBootstrap::shared().initialize([done] { done(true); }); }));
        QVERIFY(APIClient::shared().isAuthenticated());
        const QString deviceId = store->get(AppBootstrap::deviceIdKey).value_or(QString());
        QCOMPARE(deviceId, deviceId.toUpper());
        QCOMPARE(deviceId.size(), 36);

        // Signing in announced itself, and telemetry flushed the waiting launch event.
        while (backend.receivedEvents().isEmpty())
            QVERIFY(uploads.wait(20000));
        const QJsonObject launch = backend.receivedEvents().at(0).toObject();
        QCOMPARE(launch["event"].toString(), QStringLiteral("app_launch"));
        QCOMPARE(launch["category"].toString(), QStringLiteral("analytics"));

        const auto catalog =
            await<Result<APIModelCatalog>>([](auto done) { APIClient::shared().getModelCatalog(done); });
        QVERIFY(catalog && catalog->ok());
        QCOMPARE(backend.requests("/models/catalog").value(0).header("x-platform"), QByteArray("mac"));
        QVERIFY(!console.lines().join('\n').contains(deviceId));
    }
};

QTEST_GUILESS_MAIN(LaunchTest)
#include "LaunchTest.moc"
