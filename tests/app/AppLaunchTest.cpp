/*
 * Checks what a launch of the app prints, stores and leaves alone. Most tests create a QuorlinApp
 * over a store in a temporary folder, run its launch to the finished signal and compare the
 * captured console lines and the settings; the last one runs the built program as a separate
 * process. The model manager, memory manager, engine and user defaults are shared by the whole
 * process, so what one test leaves in them reaches the next. Qt Test runs the slots in the order
 * they are declared, and some checks depend on that order.
 */
#include "App/AppState.h"
#include "App/QuorlinApp.h"
#include "ConsoleCapture.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/Data/ModelContext.h"
#include "Core/Memory/MemoryManager.h"
#include "Core/Network/NetworkMonitor.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/UserDefaults.h"
#include "FakePathSource.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// These lines are compared by equality, emoji and punctuation included, so a change to the app's
// wording has to be made here as well.
const QString kMemoryConfigured = QStringLiteral("[App] MemoryManager configured");
const QString kInitializingBackend = QStringLiteral("[App] Initializing backend...");
const QString kOffline = QStringLiteral("[App] 📴 OFFLINE MODE: Backend unreachable, using cached models");
const QString kOfflineWithCache =
    QStringLiteral("[App] 📴 Offline but have cached models - app can still function");
const QString kLazy =
    QStringLiteral("[App] ⏳ Lazy loading enabled - model will load when user sends first message");

MLXModel chatModel(const QString& id)
{
    MLXModel m;
    m.id = id;
    m.name = id;
    m.huggingFaceId = "mlx-community/" + id;
    m.contextLength = 4096;
    m.platforms = {"mac"};
    return m;
}

// The spy's wait() needs an emission that arrives while it is waiting, so the launch has to finish
// from the event loop and not inside initializeApp(). A QVERIFY that fails here returns from this
// helper only: the test is marked failed, but its caller carries on.
void runLaunch(QuorlinApp& app)
{
    QSignalSpy finished(&app, &QuorlinApp::launchFinished);
    app.initializeApp();
    QVERIFY(finished.wait(10000));
}

} // namespace

class AppLaunchTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Replaces the network source before any test touches the shared monitor. The network thus
        // counts as online throughout, and the offline rows below come from the empty catalog.
        NetworkMonitor::useSourceForShared(std::make_unique<FakePathSource>(FakePathSource::online()));
    }

    // Has to stay the first test that launches: it expects the shared memory manager to have no
    // model context yet, and a launch sets one.
    void plainLaunchStoresOnlyTheOfflineFlag()
    {
        // The settings object is reloaded after its file is removed, so that values read earlier
        // do not count as stored by this launch.
        QFile::remove(UserDefaults::standard().filePath());
        UserDefaults::standard().reload();
        QTemporaryDir dir;
        QString error;
        auto app = QuorlinApp::create(dir.filePath("store.sqlite"), &error);
        QVERIFY2(app, qPrintable(error));
        // Creating the app must not write settings; only the launch may.
        QVERIFY(!QFile::exists(UserDefaults::standard().filePath()));
        QVERIFY(!MemoryManager::shared().modelContext()); // the launch hands it over
        runLaunch(*app);
        QVERIFY(MemoryManager::shared().modelContext());

        QFile file(UserDefaults::standard().filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compares the full key list, so any further setting written by a plain launch fails the
        // test.
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().keys(), QStringList{"isOfflineMode"});
    }

    void launchSequence_data()
    {
        QTest::addColumn<bool>("catalogHasModels");
        QTest::addColumn<bool>("modelsTracked");
        QTest::addColumn<QStringList>("appLines");
        QTest::addColumn<bool>("offline");

        QTest::newRow("offline, nothing tracked")
            << false << false << QStringList{kMemoryConfigured, kInitializingBackend, kOffline, kLazy}
            << true;
        QTest::newRow("offline, models tracked")
            << false << true
            << QStringList{kMemoryConfigured, kInitializingBackend, kOffline, kOfflineWithCache, kLazy}
            << true;
        // Kept as the last row because applyCatalog fills the shared manager and nothing here
        // empties it again; an offline row after it would find a catalog.
        QTest::newRow("catalog present")
            << true << true << QStringList{kMemoryConfigured, kInitializingBackend, kLazy} << false;
    }

    void launchSequence()
    {
        QFETCH(bool, catalogHasModels);
        QFETCH(bool, modelsTracked);
        QFETCH(QStringList, appLines);
        QFETCH(bool, offline);

        ModelManager& models = ModelManager::shared();
        if (catalogHasModels)
            models.applyCatalog({chatModel("qwen3-4b")});
        QMap<QString, DownloadedModelInfo> infos;
        if (modelsTracked) {
            DownloadedModelInfo info;
            info.modelId = QStringLiteral("qwen3-4b");
            info.huggingFaceId = QStringLiteral("mlx-community/Qwen3-4B-4bit");
            infos.insert(info.modelId, info);
        }
        // The id set is built from the map's own keys, so the two always agree. Without tracked
        // models both are empty.
        models.setDownloadedModels(QSet<QString>(infos.keyBegin(), infos.keyEnd()), infos);

        QTemporaryDir dir;
        QString error;
        auto app = QuorlinApp::create(dir.filePath("store.sqlite"), &error);
        QVERIFY2(app, qPrintable(error));
        const QString modelId = app->appState()->currentModelId();
        // Stores the opposite of the expected flag, so the check after the launch passes only if
        // the launch wrote it. An offline row starts from false and must end with true.
        UserDefaults::standard().setValue("isOfflineMode", !offline);

        // Capturing starts after the app is created, so lines printed during creation stay out of
        // the comparison.
        ConsoleCapture console;
        runLaunch(*app);

        QStringList seen;
        for (const QString& line : console.lines()) {
            if (line.startsWith("[App] "))
                seen.append(line);
        }
        QCOMPARE(seen, appLines);
        // Looks at all captured lines, not just the [App] ones: nothing may be printed after the
        // lazy-loading notice.
        QCOMPARE(console.lines().constLast(), kLazy);
        // The image-model list is rebuilt after the offline decision.
        const int decided = console.indexOf(offline ? kOffline : kInitializingBackend);
        int synced = -1;
        for (int i = 0; i < console.lines().size(); ++i) {
            if (console.lines()[i].startsWith("[ImageGen] Synced "))
                synced = i;
        }
        // If no sync line was printed, synced is still -1 and the check fails. If there were
        // several, the last one counts.
        QVERIFY(synced > decided);

        QCOMPARE(app->appState()->isOfflineMode(), offline);
        QCOMPARE(UserDefaults::standard().value("isOfflineMode"), QVariant(offline));
        // A launch must neither change the chosen model nor load one.
        QCOMPARE(app->appState()->currentModelId(), modelId);
        QVERIFY(!LLMEngine::shared().isModelLoaded());
        // Clears the tracked models in the shared manager for the tests that follow.
        models.setDownloadedModels({}, {});
    }

    void everyRunRepeatsTheWholeSequence()
    {
        QTemporaryDir dir;
        QString error;
        auto app = QuorlinApp::create(dir.filePath("store.sqlite"), &error);
        QVERIFY(app);
        ConsoleCapture console;
        runLaunch(*app);
        runLaunch(*app);
        QCOMPARE(console.lines().count(kMemoryConfigured), 2);
        QCOMPARE(console.lines().count(kInitializingBackend), 2);
        QCOMPARE(console.lines().count(kLazy), 2);
    }

    // Runs as a separate process because the failure ends the program, which would take the test
    // runner with it. QUORLIN_BUILD_DIR has to point at the build that holds the binary.
    void unopenableStoreStopsTheProgram()
    {
        // The application-support folder is taken by a plain file.
        QTemporaryDir home;
        const QString data = home.filePath("data");
        QVERIFY(QDir().mkpath(data));
        // With a plain file of this name in the data folder, no directory can be created there, so
        // the store has nowhere to go.
        QFile blocker(data + "/Quorlin");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Home, data, config and documents all point into the temporary folder, which keeps the
        // program away from the user's own files.
        env.insert("HOME", home.path());
        env.insert("XDG_DATA_HOME", data);
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DOCUMENTS_DIR", home.filePath("Documents"));
        program.setProcessEnvironment(env);
        program.start(qEnvironmentVariable("QUORLIN_BUILD_DIR") + "/bin/quorlin");
        QVERIFY(program.waitForFinished(30000));
        QVERIFY(program.exitCode() != 0);
        const QStringList lines =
            QString::fromUtf8(program.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.constLast().startsWith("Could not create ModelContainer: "),
                 qPrintable(lines.constLast()));
        // The line must be longer than its prefix, so that a reason follows the colon.
        QVERIFY(lines.constLast().size() > QStringLiteral("Could not create ModelContainer: ").size());
        QVERIFY(!lines.contains(kMemoryConfigured)); // no window, no launch sequence
    }
};

QTEST_MAIN(AppLaunchTest)
#include "AppLaunchTest.moc"
