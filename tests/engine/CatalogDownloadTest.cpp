/*
 * Runs the catalog fetch and model downloads end to end against a local backend and a local Hub,
 * with a scripted runtime whose gate can hold a load open. The tests share the process-wide
 * managers and build on each other in declaration order: the first fetch supplies the catalog and
 * the adopted "cached" model, the next test adds "tiny", and the refusals count on the space those
 * two take. A download reports through callbacks into a shared Download object, and tests wait for
 * its finished flag before reading the result. Queue rows and AppState are read after
 * drainEvents(), once pending events have been handled.
 */
#include "App/AppState.h"
#include "ConsoleCapture.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/Network/APIModels.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/Clock.h"
#include "EngineTestSupport.h"
#include "FakeBackend.h"
#include "ScriptedRuntime.h"
#include "fake_hub/FakeHub.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Type and capabilities are the same for all records, so the different categories expected later
// come from the catalog list a record was put in.
APIModelInfo record(const QString& id, const QString& hubId, double sizeGB)
{
    APIModelInfo m;
    m.id = id;
    m.name = id.toUpper();
    m.type = "text";
    m.huggingFaceId = hubId;
    m.description = "d";
    m.sizeGB = sizeGB;
    m.minRAM = 8;
    m.platforms = {"mac"};
    m.capabilities = {"text-to-text"};
    return m;
}

QByteArray catalogJson(const APIModelCatalog& catalog)
{
    return QJsonDocument(catalog.toJson()).toJson(QJsonDocument::Compact);
}

// Held by shared_ptr in both callbacks, so a late call still finds valid memory when a failed
// check has already ended the test.
struct Download {
    bool finished = false;
    QList<MLXModel> evicted;
    std::optional<ModelError> error;
    QList<double> progress;
};

} // namespace

// The catalog from the fake backend, and catalog downloads through the engine
// from the fake Hub: progress, completion, failure, refusals and cancel.
class CatalogDownloadTest : public QObject {
    Q_OBJECT

    FakeBackend m_backend;
    // Declared before the hub, so it is destroyed after it and the served folder outlives its
    // server.
    QTemporaryDir m_hubRoot;
    std::unique_ptr<fakehub::FakeHub> m_hub;
    // Shared with the engine, which lets a test close and open the load gate while the engine is
    // using the runtime.
    std::shared_ptr<ScriptedRuntime> m_runtime = std::make_shared<ScriptedRuntime>();
    ModelManager& mm() { return ModelManager::shared(); }

    void fetch()
    {
        bool done = false;
        ModelManager::fetchModelsFromBackend([&] { done = true; });
        QVERIFY(waitFor([&] { return done; }));
    }
    // Returns as soon as the request is made. The completion callback sets finished last, so
    // whoever sees it true can read error and evicted as well.
    std::shared_ptr<Download> download(const MLXModel& model, bool autoEvict = true)
    {
        auto d = std::make_shared<Download>();
        mm().downloadModel(
            model, autoEvict, [d](double f) { d->progress.append(f); },
            [d](const QList<MLXModel>& evicted, std::optional<ModelError> error) {
                d->evicted = evicted;
                d->error = error;
                d->finished = true;
            });
        return d;
    }
    // Gives a copy, so callers may change id and size without touching the catalog. An unknown id
    // gives an empty model.
    MLXModel catalogModel(const QString& id)
    {
        for (const MLXModel& m : mm().availableModels()) {
            if (m.id == id)
                return m;
        }
        return {};
    }
    // A null result means that the queue has no row for the id, which is how the refusal test
    // shows that nothing was queued.
    const DownloadItem* row(const QString& id)
    {
        for (const DownloadItem& d : DownloadQueueManager::shared().downloads()) {
            if (d.id == id)
                return &d;
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        // The in-memory store is installed first, so the tests leave the user's real keychain
        // alone.
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        QVERIFY(m_backend.start());
        qputenv("QUORLIN_API_BASE_URL", m_backend.baseURL().toUtf8());
        const fs::path root = m_hubRoot.path().toStdString();
        // Only "tiny" and "slow" exist on the Hub. "absent" is listed in the catalog later but has
        // no folder here, which is what makes its download fail.
        writeTinyModel(root / "org" / "tiny", R"({"model_type":"qwen2"})", 200000);
        writeTinyModel(root / "org" / "slow", R"({"model_type":"qwen2"})", 4 << 20);
        m_hub = std::make_unique<fakehub::FakeHub>(root);
        m_hub->start();
        qputenv("HF_ENDPOINT", QByteArray::fromStdString(m_hub->baseUrl()));
        LLMEngine::shared().setRuntime(m_runtime);
    }

    void fetchAppliesTheCatalogAndItsRecommendations()
    {
        // True before any fetch has ended, so this has to be the first test that fetches.
        QVERIFY(ModelManager::isLoadingCatalog());
        APIModelCatalog catalog;
        catalog.version = "7";
        catalog.models.vlm = {record("seeing", "org/seeing", 3)};
        catalog.models.textOnly = {record("tiny", "org/tiny", 0.5), record("slow", "org/slow", 2),
                                   record("cached", "org/cached", 0.25), record("absent", "org/absent", 1),
                                   record("evil", "../../outside", 1)};
        // Lists are merged in the order vision, text, image, which gives the id order checked
        // below and a count of 1 + 5 + 1 = 7. The version happens to be "7" as well; the two
        // sevens in the log line are independent.
        catalog.models.imageGen = {record("painter", "org/painter", 6)};
        catalog.models.textOnly[0].isDefault = true;
        catalog.recommended = APIRecommendedModels{"tiny", std::nullopt, std::nullopt};
        m_backend.setCatalog(catalogJson(catalog));

        // Weights an earlier install left in the cache.
        writeTinyModel((QDir(AppPaths::weightsCache()).filePath("org/cached")).toStdString());

        ConsoleCapture console;
        fetch();
        QVERIFY(!ModelManager::isLoadingCatalog());
        QVERIFY(mm().isLoadedFromBackend());
        QStringList ids;
        for (const MLXModel& m : mm().availableModels())
            ids.append(m.id);
        QCOMPARE(ids, (QStringList{"seeing", "tiny", "slow", "cached", "absent", "evil", "painter"}));
        const MLXModel tiny = catalogModel("tiny");
        QCOMPARE(tiny.category, MLXModel::ModelCategory::chat);
        QCOMPARE(tiny.icon, std::optional<QString>("bubble.left.and.bubble.right.fill"));
        QCOMPARE(tiny.contextLength, 4096);
        // The backend's single flag becomes one entry for each platform of the record; a record
        // without the flag gets an empty map.
        QCOMPARE(tiny.isDefault, (QMap<QString, bool>{{"mac", true}}));
        QCOMPARE(catalogModel("seeing").iconColor, std::optional<QString>("purple"));
        QCOMPARE(catalogModel("painter").category, MLXModel::ModelCategory::creative);
        QVERIFY(catalogModel("slow").isDefault.isEmpty());
        QCOMPARE(ModelManager::recommendedPrimaryModelId, QStringLiteral("tiny"));
        QVERIFY(!ModelManager::recommendedVLMModelId);
        QVERIFY(
            console.contains("[ModelManager] Recommended models - Primary: tiny, VLM: none, ImageGen: none"));
        QVERIFY(console.contains("[ModelManager] ✅ Loaded 7 models from backend (v7)"));
        // Nothing is downloaded yet, so the recommendation wins. Once "cached" is adopted below, a
        // model that is present takes precedence over a recommended one that is not.
        QCOMPARE(ModelManager::defaultModel().id, QStringLiteral("tiny")); // the recommendation

        // The launch's reconciliation adopts the cached weights, and the default follows them.
        mm().verifyDownloadedModelsWithCatalog();
        QCOMPARE(mm().downloadedModels(), QSet<QString>{"cached"});
        QCOMPARE(ModelManager::defaultModel().id, QStringLiteral("cached"));
        QVERIFY(console.contains("[ModelManager] Using downloaded chat model: CACHED"));

        // A failure later keeps the catalog and records the text.
        m_backend.enqueue("/models/catalog", ScriptedAnswer(503, "{}"));
        fetch();
        QCOMPARE(mm().availableModels().size(), 7);
        QVERIFY(mm().isLoadedFromBackend());
        // The error is stored next to the old catalog, so "loaded from backend" and "last fetch
        // failed" can both be true.
        QVERIFY(mm().backendFetchError());
        QVERIFY(console.lines().join("\n").contains("[ModelManager] ❌ Backend fetch FAILED: "));

        // A catalog without recommendations leaves them be; success clears the error.
        catalog.recommended.reset();
        m_backend.setCatalog(catalogJson(catalog));
        fetch();
        QVERIFY(!mm().backendFetchError());
        QCOMPARE(ModelManager::recommendedPrimaryModelId, QStringLiteral("tiny"));
    }

    void downloadEndsLoadedAndTheAppFollows()
    {
        AppState state;
        // Starts on a different model, so ending up with "tiny" proves that the app state followed
        // the download. The state object has to exist before the download begins.
        state.setCurrentModelId("slow");
        ConsoleCapture console;
        const auto d = download(catalogModel("tiny"));
        // Holds right after the call, before any event is handled: the busy state is set at once
        // and not when the transfer starts.
        QVERIFY(mm().isDownloading());
        QCOMPARE(mm().currentDownloadingModel(), std::optional<QString>("tiny"));
        QVERIFY(waitFor([&] { return d->finished; }));
        QVERIFY2(!d->error, d->error ? qPrintable(d->error->errorDescription()) : "");
        QVERIFY(d->evicted.isEmpty());
        QVERIFY(!mm().isDownloading());
        QCOMPARE(mm().downloadProgress(), 1.0);
        QVERIFY(mm().downloadedModels().contains("tiny"));
        QCOMPARE(mm().downloadedModelInfos()["tiny"].huggingFaceId, std::optional<QString>("org/tiny"));
        QVERIFY(QFileInfo::exists(QDir(AppPaths::weightsCache()).filePath("org/tiny/model.safetensors")));
        QVERIFY(QFileInfo::exists(QDir(AppPaths::applicationSupport()).filePath("downloaded_models.json")));
        QCOMPARE(LLMEngine::shared().currentModelId(), std::optional<QString>("org/tiny"));
        drainEvents();
        QCOMPARE(row("tiny")->status, DownloadItem::DownloadStatus::completed);
        QCOMPARE(row("tiny")->modelId, QStringLiteral("org/tiny"));
        // The header names the model that answers.
        QCOMPARE(state.currentModelId(), QStringLiteral("tiny"));
        QVERIFY(state.isModelLoaded());
        QVERIFY(console.contains("[ModelManager] Model size: 0.5 GB"));
        // The line is written before "tiny" is counted: only "cached" takes space, 0.25 GB = 256
        // MB.
        QVERIFY(console.contains("[ModelManager] Storage: 256 MB / 20 GB"));

        // Asking again records a use and loads nothing.
        const auto again = download(catalogModel("tiny"));
        QVERIFY(waitFor([&] { return again->finished; }));
        QVERIFY(!again->error && again->evicted.isEmpty());
        // The finished download counted as the first use and the repeated request adds the second.
        QCOMPARE(mm().downloadedModelInfos()["tiny"].useCount, 2);
        QVERIFY(console.contains("[ModelManager] Model already downloaded"));
    }

    // Eviction is switched off, so a lack of space ends in an error and not in a removal. Each
    // refusal comes before a queue row is made and leaves the manager idle.
    void refusals()
    {
        MLXModel huge = catalogModel("slow");
        huge.id = "huge";
        // Larger than the whole 20 GB budget, so no eviction could make room and the error differs
        // from the storage limit.
        huge.sizeGB = 20.5;
        MLXModel big = catalogModel("slow");
        big.id = "big";
        // Fits the budget alone, but 0.75 + 19.8 = 20.55 GB is 0.55 too much. "cached" frees only
        // 0.25, so "tiny" with 0.5 has to be named too, as the message below lists.
        big.sizeGB = 19.8; // 0.75 in use
        const QList<std::pair<MLXModel, ModelError::Kind>> cases = {
            {huge, ModelError::Kind::modelTooLarge},
            {big, ModelError::Kind::storageLimit},
            {catalogModel("evil"), ModelError::Kind::downloadFailed},
        };
        for (const auto& [model, kind] : cases) {
            const auto d = download(model, false);
            QVERIFY(waitFor([&] { return d->finished; }));
            QVERIFY(d->error);
            QCOMPARE(d->error->kind(), kind);
            QVERIFY(!mm().isDownloading());
            QVERIFY(!row(model.id));
        }
        const auto limit = download(big, false);
        QVERIFY(waitFor([&] { return limit->finished; }));
        QCOMPARE(limit->error->errorDescription(),
                 QStringLiteral("Storage limit reached. These models will be removed: CACHED, TINY"));

        // While the engine loads, a download is refused.
        m_runtime->loadGate.close();
        bool loaded = false;
        LLMEngine::shared().loadModel("org/tiny", {}, [&](auto) { loaded = true; });
        const auto busy = download(catalogModel("slow"));
        QVERIFY(waitFor([&] { return busy->finished; }));
        QCOMPARE(busy->error->kind(), ModelError::Kind::modelLoading);
        m_runtime->loadGate.open();
        QVERIFY(waitFor([&] { return loaded; }));
    }

    // The same error text has to reach three places: the completion callback, the manager's
    // errorMessage() and the queue row.
    void failedDownloadMarksTheRowFailed()
    {
        const auto d = download(catalogModel("absent"));
        QVERIFY(waitFor([&] { return d->finished; }));
        QVERIFY(d->error);
        QCOMPARE(d->error->kind(), ModelError::Kind::loadFailed);
        QCOMPARE(mm().errorMessage(), std::optional<QString>(d->error->errorDescription()));
        drainEvents();
        QCOMPARE(row("absent")->status, DownloadItem::DownloadStatus::failed);
        QCOMPARE(row("absent")->error, mm().errorMessage());
        QVERIFY(!mm().downloadedModels().contains("absent"));
        QVERIFY(!mm().isDownloading());
    }

    // The state is idle at once; the folder goes only after the load has ended.
    void cancelStopsTheLoadAndRemovesThePartialFolder()
    {
        mm().cancelDownload(); // nothing runs: nothing happens
        m_runtime->loadGate.close();
        ConsoleCapture console;
        const auto d = download(catalogModel("slow"));
        // A second request is refused while the first is held. The && chain checks that an error
        // exists before reading its kind.
        const bool secondRefused = [&] {
            const auto second = download(catalogModel("tiny"));
            return waitFor([&] { return second->finished; }) && second->error &&
                   second->error->kind() == ModelError::Kind::alreadyDownloading;
        }();
        QVERIFY(secondRefused);
        mm().cancelDownload();
        // Checked before the gate opens: the manager is idle although the load underneath has not
        // ended.
        QVERIFY(!mm().isDownloading());
        QCOMPARE(mm().downloadProgress(), 0.0);
        QVERIFY(!mm().currentDownloadingModel());
        QVERIFY(console.contains("[ModelManager] Download cancelled"));
        m_runtime->loadGate.open();
        QVERIFY(waitFor([&] { return d->finished; }));
        // The callback of a cancelled download still comes, with an error marked as a
        // cancellation. That error is not kept as errorMessage(), and the text left by the failed
        // download before is gone too.
        QVERIFY(d->error && d->error->isCancellation());
        QVERIFY(!mm().errorMessage());
        QVERIFY(!QFileInfo::exists(QDir(AppPaths::weightsCache()).filePath("org/slow")));
        // The refused request for "tiny" must not cost the folder of the model that is already
        // complete.
        QVERIFY(QFileInfo::exists(QDir(AppPaths::weightsCache()).filePath("org/tiny/config.json")));
        QVERIFY(console.contains("[ModelManager] Cleaned up partial download for: SLOW"));
        drainEvents();
        QCOMPARE(row("slow")->status, DownloadItem::DownloadStatus::cancelled);
        QVERIFY(!mm().downloadedModels().contains("slow"));
    }

    // Checks how speed and time left are worked out from progress samples. Values are fed in by
    // hand while the gate holds the real load, and the total of 4 GB comes from the argument, not
    // from the catalog's 2.
    void speedAndTimeLeftSamples()
    {
        ManualClock clock;
        Clock::install(&clock);
        // Start a download that the gate holds, so that the start-up step sets the sample base.
        m_runtime->loadGate.close();
        const auto d = download(catalogModel("slow"));
        QCOMPARE(mm().downloadSpeed(), QString());

        clock.advance(1s);
        // 0.01 of 4 GiB is 42949673 bytes in one second, shown in decimal megabytes as 42.9. The
        // other 0.99 takes 99 seconds at that speed, hence 1m 39s.
        mm().updateDownloadProgress(0.01, 4);
        QCOMPARE(mm().downloadSpeed(), QStringLiteral("42.9 MB/s"));
        QCOMPARE(mm().downloadRemaining(), QStringLiteral("1m 39s left"));
        clock.advance(400ms);
        // The fraction is updated at once, but the sample base stays at 0.01. The call 100 ms
        // later therefore measures from there over the full half second.
        mm().updateDownloadProgress(0.5, 4);
        QCOMPARE(mm().downloadProgress(), 0.5);
        QCOMPARE(mm().downloadSpeed(), QStringLiteral("42.9 MB/s")); // under half a second: texts stay
        clock.advance(100ms);
        mm().updateDownloadProgress(0.5, 4);
        // 0.49 of 4 GiB in half a second.
        QCOMPARE(mm().downloadSpeed(), QStringLiteral("4209.1 MB/s"));
        // The remaining half is 2147483648 bytes, about 0.51 seconds at this speed, shown as 1s.
        QCOMPARE(mm().downloadRemaining(), QStringLiteral("1s left"));
        clock.advance(1s);
        mm().updateDownloadProgress(0.5, 4); // no progress: no sample
        QCOMPARE(mm().downloadSpeed(), QStringLiteral("4209.1 MB/s"));

        // The download is ended and awaited before the clock is taken back, since the clock is a
        // local variable that must not be in use once the test returns.
        mm().cancelDownload();
        m_runtime->loadGate.open();
        QVERIFY(waitFor([&] { return d->finished; }));
        Clock::install(nullptr);
    }
};

// Needs an event loop but no display. The .moc file has to be included here because the test class
// is declared in this source file.
QTEST_GUILESS_MAIN(CatalogDownloadTest)
#include "CatalogDownloadTest.moc"
