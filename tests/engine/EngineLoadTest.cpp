/*
 * Drives LLMEngine's two ways of loading, by repository id through a local fake Hub and straight
 * from a folder, and checks what the engine reports while a load runs and after it ends. The
 * engine, the model manager and telemetry are shared by the whole process, so state carries over
 * from slot to slot, and initTestCase must first build the repositories, start the server and
 * install the scripted runtime. Each load returns a shared LoadResult that its callbacks fill
 * while waitFor pumps the event loop. Gates in the scripted runtime hold a load at a chosen point,
 * so overlap and cancellation do not hang on timing.
 */
#include "ConsoleCapture.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Network/TelemetryManager.h"
#include "Core/Services/AppPaths.h"
#include "EngineTestSupport.h"
#include "ScriptedRuntime.h"
#include "fake_hub/FakeHub.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace fs = std::filesystem;

namespace {

// What one load has reported so far. The callbacks share ownership of it, so a report that comes
// after a test has returned early still has somewhere to write.
struct LoadResult {
    bool finished = false;
    // Empty means success, but only once `finished` is true; before that it says nothing.
    std::optional<LLMError> error;
    QList<double> progress;
};

const std::string kTextConfig = R"({"model_type":"qwen2","hidden_size":8})";
// The counterpart of kTextConfig: with this config factoryChoice expects a refusal, while the text
// one loads even under an id containing "gemma-3".
const std::string kVisionConfig = R"({"model_type":"gemma3","vision_config":{"hidden_size":8}})";

// Cancels a load's token when the engine receives its first posted call: for a folder
// load (no progress reports) that is the load's result, already built.
class CancelOnDelivery : public QObject {
public:
    explicit CancelOnDelivery(std::shared_ptr<LoadCancelToken> token) : m_token(std::move(token)) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Qt delivers queued calls to an object as MetaCall events, and a filter sees them before
        // the receiver does.
        if (event->type() == QEvent::MetaCall)
            m_token->cancel();
        // Not consumed: the same event goes on to the engine, which then handles the result with
        // the token already set.
        return false;
    }

private:
    std::shared_ptr<LoadCancelToken> m_token;
};

} // namespace

// Loading models through the fake Hub into the weights cache, and from folders.
class EngineLoadTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_hubRoot;
    std::unique_ptr<fakehub::FakeHub> m_hub;
    // Shared with the engine by setRuntime, so the tests can work its gates and hook and read the
    // folders it was given.
    std::shared_ptr<ScriptedRuntime> m_runtime = std::make_shared<ScriptedRuntime>();
    LLMEngine& engine() { return LLMEngine::shared(); }

    // Starts a folder load and hands back its result object without waiting; callers wait on
    // `finished`. Progress stays empty, as no progress callback is passed.
    std::shared_ptr<LoadResult> loadFolder(const fs::path& folder, const QString& id,
                                           std::shared_ptr<LoadCancelToken> cancel = {})
    {
        auto r = std::make_shared<LoadResult>();
        engine().loadModelFromDirectory(
            QString::fromStdString(folder.string()), id, {},
            [r](std::optional<LLMError> e) {
                r->error = e;
                r->finished = true;
            },
            std::move(cancel));
        return r;
    }
    // The same for a repository id, which goes through the Hub and the weights cache. Progress
    // values are kept in the order they were reported.
    std::shared_ptr<LoadResult> load(const QString& id, std::shared_ptr<LoadCancelToken> cancel = {})
    {
        auto r = std::make_shared<LoadResult>();
        engine().loadModel(
            id, [r](double f) { r->progress.append(f); },
            [r](std::optional<LLMError> e) {
                r->error = e;
                r->finished = true;
            },
            std::move(cancel));
        return r;
    }
    // Flattens each buffered event to "event:modelId", for example "model_loaded:org/text-model";
    // an event without a model id ends in the bare colon.
    QStringList telemetryEvents()
    {
        QStringList names;
        for (const TelemetryEvent& e : TelemetryManager::shared().bufferedEvents())
            names.append(e.event + ":" + e.modelId.value_or(""));
        return names;
    }

private slots:
    // Order matters: the repositories exist before the server starts, its address is read after
    // start(), and HF_ENDPOINT is set before the first load asks for it.
    void initTestCase()
    {
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        const fs::path root = m_hubRoot.path().toStdString();
        // The padding makes this weights file 8 + 2 + 300000 = 300010 bytes: length field, header,
        // zeros.
        writeTinyModel(root / "org" / "text-model", kTextConfig, 300000);
        writeTinyModel(root / "org" / "gemma-3-text", kTextConfig);
        writeTinyModel(root / "org" / "picture-model", kVisionConfig);
        writeTinyModel(root / "org" / "Qwen2.5-VL-noconfig");
        // Without config.json only the id is left to tell what kind of model this is.
        fs::remove(root / "org" / "Qwen2.5-VL-noconfig" / "config.json");
        writeTinyModel(root / "org" / "no-tokenizer");
        fs::remove(root / "org" / "no-tokenizer" / "tokenizer.json");
        writeTinyModel(root / "org" / "named-weights");
        // The scripted runtime accepts any file ending in .safetensors, so this repository loads
        // although its weights lack the usual name.
        fs::rename(root / "org" / "named-weights" / "model.safetensors",
                   root / "org" / "named-weights" / "weights.safetensors");
        writeTinyModel(root / "org" / "broken-weights");
        m_hub = std::make_unique<fakehub::FakeHub>(root);
        fakehub::RepoScript broken;
        // Only the weights get this status, so the download of org/broken-weights breaks while its
        // small files have no failure scripted.
        broken.fileStatus["model.safetensors"] = 404;
        m_hub->setScript("org/broken-weights", broken);
        m_hub->start();
        qputenv("HF_ENDPOINT", QByteArray::fromStdString(m_hub->baseUrl()));
        // From here on the engine builds ScriptedModel objects and no real weights are read.
        engine().setRuntime(m_runtime);
    }

    void hubLoadFillsTheWeightsCache()
    {
        ConsoleCapture console;
        QSignalSpy changed(&engine(), &LLMEngine::modelChanged);
        const auto r = load("org/text-model");
        // Holds as soon as loadModel returns, before the event loop has run.
        QVERIFY(engine().isLoading());
        QVERIFY(waitFor([&] { return r->finished; }));
        QVERIFY2(!r->error, r->error ? qPrintable(r->error->errorDescription()) : "");
        QVERIFY(!engine().isLoading());
        QCOMPARE(engine().loadProgress(), 1.0);
        QVERIFY(engine().isModelLoaded());
        QCOMPARE(engine().currentModelId(), std::optional<QString>("org/text-model"));
        QVERIFY(!engine().isCurrentModelVLM());
        // One load gives exactly one change signal.
        QCOMPARE(changed.count(), 1);

        const QString folder = QDir(AppPaths::weightsCache()).filePath("org/text-model");
        for (const char* file : {"config.json", "tokenizer.json", "model.safetensors"})
            QVERIFY2(QFileInfo::exists(QDir(folder).filePath(file)), file);
        // The runtime must be given the cache folder itself, so the path is compared in full and
        // not just by its last part.
        QCOMPARE(QString::fromStdString(m_runtime->loadedFolders().back().string()), folder);
        QVERIFY(ModelManager::shared().isPresentInCache("org/text-model"));
        // Checks the range of whatever was reported; an empty list passes too.
        for (double f : r->progress)
            QVERIFY(f >= 0 && f <= 1);
        QVERIFY(console.contains("[LLMEngine] loadModel called with: org/text-model"));
        QVERIFY(console.contains("[LLMEngine] ✅ Model loaded successfully: org/text-model (VLM=false)"));
        QVERIFY(telemetryEvents().contains("model_loaded:org/text-model"));

        // Again with everything in the cache: no progress needed, still 1.0 at the end.
        const auto again = load("org/text-model");
        QVERIFY(waitFor([&] { return again->finished; }));
        QVERIFY(!again->error);
        QCOMPARE(engine().loadProgress(), 1.0);
    }

    // config.json decides; the id's letters only when there is none.
    void factoryChoice_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("refusedAsVision");
        QTest::newRow("gemma-3 id, text config") << "org/gemma-3-text" << false;
        QTest::newRow("vision config") << "org/picture-model" << true;
        QTest::newRow("no config, vision id") << "org/Qwen2.5-VL-noconfig" << true;
    }
    // A refusal as vision must carry its own error kind and leave no trace on disk; the text case
    // must end as the current model.
    void factoryChoice()
    {
        QFETCH(QString, id);
        QFETCH(bool, refusedAsVision);
        const auto r = load(id);
        QVERIFY(waitFor([&] { return r->finished; }));
        if (refusedAsVision) {
            QVERIFY(r->error);
            QCOMPARE(r->error->kind(), LLMError::Kind::vlmNotSupported);
            // The engine's own message has to be the same text that the callback received.
            QCOMPARE(engine().errorMessage(), std::optional<QString>(r->error->errorDescription()));
            // Nothing was fetched into the repository's folder for a model that cannot load:
            // it does not pass for downloaded, now or at the next launch.
            QVERIFY(!QFileInfo::exists(QDir(AppPaths::weightsCache()).filePath(id)));
            QVERIFY(!ModelManager::shared().isPresentInCache(id));
        } else {
            QVERIFY(!r->error);
            QCOMPARE(engine().currentModelId(), std::optional<QString>(id));
        }
    }

    void failedLoadKeepsTheEarlierModel()
    {
        // Gives the current id a known value, which each failure below must leave untouched.
        const auto ok = load("org/text-model");
        QVERIFY(waitFor([&] { return ok->finished; }));
        QVERIFY(!ok->error);

        ConsoleCapture console;
        // Three ways to fail: the first repository lacks a file that the runtime checks for, the
        // second is not among those served, and the third id would climb out of the cache folder.
        for (const QString& id :
             {QString("org/no-tokenizer"), QString("org/missing"), QString("../escape")}) {
            const auto r = load(id);
            QVERIFY(waitFor([&] { return r->finished; }));
            QVERIFY2(r->error, qPrintable(id));
            QCOMPARE(engine().currentModelId(), std::optional<QString>("org/text-model"));
            // The loading flag must be cleared on failure too, or the next pass would be refused
            // as alreadyLoading.
            QVERIFY(!engine().isLoading());
            QCOMPARE(engine().errorMessage(), std::optional<QString>(r->error->errorDescription()));
        }
        // The text after "FAILED: " is the message ScriptedRuntime::loadTextModel throws;
        // config.json is present, so its check gets as far as tokenizer.json.
        QVERIFY(console.contains("[LLMEngine] ❌ Model load FAILED: The model folder has no tokenizer.json."));
        QVERIFY(telemetryEvents().contains("model_load_error:org/missing"));
        // This path resolves to a folder beside the cache, so a download that followed the id
        // literally would show up here.
        QVERIFY(!QFileInfo::exists(QDir(AppPaths::weightsCache()).filePath("../escape")));
    }

    // Downloaded means the hub client finished the download: its marker says so whatever
    // the weights are called, and a download that broke off is not downloaded.
    void presenceFollowsTheFinishedDownload()
    {
        const auto named = load("org/named-weights");
        QVERIFY(waitFor([&] { return named->finished; }));
        QVERIFY(!named->error);
        QVERIFY(ModelManager::shared().isPresentInCache("org/named-weights"));

        const auto broken = load("org/broken-weights");
        QVERIFY(waitFor([&] { return broken->finished; }));
        QVERIFY(broken->error);
        QVERIFY(!ModelManager::shared().isPresentInCache("org/broken-weights"));
    }

    void secondLoadIsRefusedWhileOneRuns()
    {
        // With the gate closed the first load cannot get past the start of loadTextModel, so it is
        // sure to be running when the second one is asked for.
        m_runtime->loadGate.close();
        const auto first = load("org/text-model");
        const auto second = load("org/gemma-3-text");
        QVERIFY(waitFor([&] { return second->finished; }));
        QCOMPARE(second->error->kind(), LLMError::Kind::alreadyLoading);
        // The refusal must not clear the flag that belongs to the first load.
        QVERIFY(engine().isLoading());

        // A forced reset clears the flag at once; the load still lands.
        engine().forceResetState();
        QVERIFY(!engine().isLoading());
        m_runtime->loadGate.open();
        QVERIFY(waitFor([&] { return first->finished; }));
        // No newer load took its place after the reset, so the first one still counts;
        // supersededLoadChangesNothing covers the other case.
        QVERIFY(!first->error);
        QVERIFY(!engine().isLoading());
        QCOMPARE(engine().currentModelId(), std::optional<QString>("org/text-model"));
    }

    void cancelledLoadEndsWithACancellation()
    {
        m_runtime->loadGate.close();
        auto cancel = std::make_shared<LoadCancelToken>();
        const auto r = load("org/gemma-3-text", cancel);
        // Set while the gate is still closed, so no model can have been built by then, however far
        // the load has got.
        cancel->cancel();
        m_runtime->loadGate.open();
        QVERIFY(waitFor([&] { return r->finished; }));
        QVERIFY(r->error);
        QCOMPARE(r->error->kind(), LLMError::Kind::cancelled);
    }

    // A load started before a forced reset and overtaken by a newer one changes nothing
    // of the newer one, whichever ends first.
    void supersededLoadChangesNothing_data()
    {
        QTest::addColumn<bool>("olderEndsFirst");
        QTest::newRow("older ends while the newer loads") << true;
        QTest::newRow("older ends after the newer") << false;
    }
    void supersededLoadChangesNothing()
    {
        QFETCH(bool, olderEndsFirst);
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        writeTinyModel(root / "older");
        writeTinyModel(root / "newer");
        // One gate per folder, because the runtime's loadGate would hold or free both loads
        // together.
        Gate older(false), newer(false);
        // The runtime calls this after loadGate and before it looks at the cancel token or the
        // files, so each load stops here until its own gate opens.
        m_runtime->beforeBuild = [&](const fs::path& folder) {
            (folder.filename() == "older" ? older : newer).pass();
        };
        std::shared_ptr<LoadResult> first, second;
        // Runs when the slot returns, also after a failed QVERIFY. The hook refers to the local
        // gates, so both loads have to be let through and waited for before the hook is cleared
        // and the gates are destroyed.
        const auto release = qScopeGuard([&] {
            older.open();
            newer.open();
            // A load that was not started counts as finished.
            waitFor([&] { return (!first || first->finished) && (!second || second->finished); });
            m_runtime->beforeBuild = {};
        });

        first = loadFolder(root / "older", "local/older");
        // Without the reset the second load would be refused as alreadyLoading.
        engine().forceResetState();
        second = loadFolder(root / "newer", "local/newer");
        QVERIFY(engine().isLoading());
        if (olderEndsFirst) {
            older.open();
            QVERIFY(waitFor([&] { return first->finished; }));
            QVERIFY(engine().isLoading()); // the newer load still runs
            newer.open();
        } else {
            newer.open();
            QVERIFY(waitFor([&] { return second->finished; }));
            older.open();
        }
        QVERIFY(waitFor([&] { return first->finished && second->finished; }));
        QVERIFY(first->error);
        // No token was passed for the older load: being overtaken is enough to make it report a
        // cancellation.
        QCOMPARE(first->error->kind(), LLMError::Kind::cancelled);
        QVERIFY(!second->error);
        QCOMPARE(engine().currentModelId(), std::optional<QString>("local/newer"));
        QVERIFY(!engine().isLoading());
        // The older load's cancellation must not show as an error of the newer one.
        QVERIFY(!engine().errorMessage());
    }

    // Cancelled once the model is built but before the engine takes it: no model is taken.
    void lateCancelTakesNoModel()
    {
        QTemporaryDir dir;
        const fs::path folder = fs::path(dir.path().toStdString()) / "m";
        writeTinyModel(folder);
        // Gives the engine a model whose id must survive the late cancel.
        const auto earlier = loadFolder(folder, "local/earlier");
        QVERIFY(waitFor([&] { return earlier->finished; }));
        QVERIFY(!earlier->error);

        auto cancel = std::make_shared<LoadCancelToken>();
        CancelOnDelivery filter(cancel);
        // Installed before the load starts, so that the first call posted for it is already seen.
        engine().installEventFilter(&filter);
        const auto r = loadFolder(folder, "local/late", cancel);
        // The outcome is kept in a variable so that the filter comes off before a QVERIFY can
        // leave the slot.
        const bool finished = waitFor([&] { return r->finished; });
        engine().removeEventFilter(&filter);
        QVERIFY(finished);
        QVERIFY(r->error);
        QCOMPARE(r->error->kind(), LLMError::Kind::cancelled);
        QCOMPARE(engine().currentModelId(), std::optional<QString>("local/earlier"));
        QVERIFY(!engine().isLoading());
    }

    void folderLoadRecordsNoTelemetry()
    {
        // The buffer already holds events from other slots, so the count is compared with this one
        // instead of zero.
        const int before = int(TelemetryManager::shared().bufferedEvents().size());
        ConsoleCapture console;
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        writeTinyModel(root / "m");
        const auto loaded = loadFolder(root / "m", "custom-id");
        QVERIFY(waitFor([&] { return loaded->finished; }));
        QVERIFY(!loaded->error);
        QCOMPARE(engine().currentModelId(), std::optional<QString>("custom-id"));
        QVERIFY(console.contains("[LLMEngine] ✅ Custom model loaded from directory: custom-id (VLM=false)"));

        // This folder is never created, so the load has to fail.
        const auto absent = loadFolder(root / "absent", "custom-2");
        QVERIFY(waitFor([&] { return absent->finished; }));
        QVERIFY(absent->error);
        QVERIFY(console.lines().last().startsWith("[LLMEngine] ❌ Custom model load FAILED: "));
        // Covers both the load that worked and the one that failed.
        QCOMPARE(int(TelemetryManager::shared().bufferedEvents().size()), before);

        // Unloading clears the model and its id together.
        engine().unloadModel();
        QVERIFY(!engine().isModelLoaded());
        QVERIFY(!engine().currentModelId());
    }
};

// Supplies a main with a QCoreApplication, whose event loop waitFor needs. The .moc include below
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(EngineLoadTest)
#include "EngineLoadTest.moc"
