/*
 * Starts the fake backend as a child process, reads the port from its first output line and points
 * a real client at it. The scripted faults each apply to one request, so every call is made twice:
 * the first meets the fault, the second the normal answer. A second start checks that a malformed
 * option ends the program with exit code 2.
 */
#include "Await.h"
#include "Core/Network/APIClient.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"

#include <QProcess>
#include <QtTest>

// The fake backend as a separate program, as a developer starts it by hand.
class FakeBackendProgramTest : public QObject {
    Q_OBJECT
private slots:
    void printsItsPortAndServesTheClient()
    {
        QProcess program;
        // Scripted from the command line: the first sign-in fails, the first catalog is broken.
        program.start(qEnvironmentVariable("QUORLIN_BUILD_DIR") + "/bin/fake-backend",
                      {"--answer", "/auth/anonymous=503={\"message\":\"Down for maintenance\"}",
                       "--malformed", "/models/catalog"});
        QVERIFY(program.waitForStarted());
        QVERIFY(program.waitForReadyRead(20000));
        bool ok = false;
        // toUShort() clears ok for text that is not a number or exceeds 65535; 0 is ruled out
        // separately.
        const quint16 port = program.readLine().trimmed().toUShort(&ok);
        QVERIFY(ok && port > 0);

        KeychainHelper keychain(std::make_shared<MemorySecretStore>());
        // The variable is set only while the client is constructed, so the client has to pick up
        // its address there.
        qputenv("QUORLIN_API_BASE_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(port));
        APIClient client(keychain);
        qunsetenv("QUORLIN_API_BASE_URL");
        auto signIn = [&] {
            return *await<Result<AuthResponse>>([&](auto done) { client.loginAnonymous("DEVICE", done); });
        };
        auto fetch = [&] {
            return *await<Result<APIModelCatalog>>([&](auto done) { client.getModelCatalog(done); });
        };
        // The message in the scripted 503 body comes through as the error's description.
        QCOMPARE(signIn().error().description(), QStringLiteral("Down for maintenance"));
        QVERIFY(signIn().ok());
        QVERIFY(fetch().error().decoding());
        const auto catalog = fetch();
        QVERIFY(catalog.ok());
        QVERIFY(!catalog.value().models.textOnly.isEmpty());

        // The same QProcess is started again below, which Qt refuses while the earlier run is
        // still going.
        program.terminate();
        QVERIFY(program.waitForFinished(20000));

        // A bad option is refused with a usage text.
        program.start(qEnvironmentVariable("QUORLIN_BUILD_DIR") + "/bin/fake-backend",
                      {"--answer", "nonsense"});
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitCode(), 2);
    }
};

QTEST_GUILESS_MAIN(FakeBackendProgramTest)
#include "FakeBackendProgramTest.moc"
