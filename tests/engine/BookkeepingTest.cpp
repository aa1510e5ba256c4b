/*
 * Sets up bookkeeping files and model folders on disk, lets the process-wide ModelManager (and in
 * one test ImageGenerationManager) load them, and checks the tracked ids, the files written back
 * and the console lines. A test puts the files in place first, reloads, then applies a catalog and
 * verifies, because verification works from the catalog in force at that moment. init() clears the
 * weights and the catalog but not the bookkeeping, so ids tracked by one test stay in memory until
 * the next one reloads. Time comes from a manual clock, which lets dates be compared exactly.
 */
#include "ConsoleCapture.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/Clock.h"
#include "FileSystemFaults.h"
#include "ScriptedRuntime.h"
#include "Shared/JsonConventions.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtTest>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// The upper-case name differs from the id, so expected console lines such as "Evicted: OLD" show
// that the name is printed there, while "Deleted model: loaded" shows the id.
MLXModel entry(const QString& id, double sizeGB,
               MLXModel::ModelCategory category = MLXModel::ModelCategory::chat)
{
    MLXModel m;
    m.id = id;
    m.name = id.toUpper();
    m.huggingFaceId = "org/" + id;
    m.sizeGB = sizeGB;
    m.category = category;
    m.platforms = {"mac"};
    return m;
}

QString supportFile(const QString& name)
{
    return QDir(AppPaths::applicationSupport()).filePath(name);
}

// QVERIFY returns from this helper alone: if the file cannot be opened the test is marked failed,
// yet the caller's remaining lines still run. Parent folders are made first, so a path inside a
// repository that does not exist yet is fine.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The hub id serves as a relative path: "org/a" becomes folder "a" inside the owner folder "org".
QString repoFolder(const QString& hubId)
{
    return QDir(AppPaths::weightsCache()).filePath(hubId);
}

// An incomplete repository loses only its config.json; the folder itself remains, so a check for
// the folder's existence would not be enough to reject it.
void writeRepo(const QString& hubId, bool complete = true)
{
    writeTinyModel(repoFolder(hubId).toStdString());
    if (!complete)
        QFile::remove(repoFolder(hubId) + "/config.json");
}

// The result of open() is not checked: a missing file gives empty bytes and so a null document,
// whose object() and array() are empty. Callers notice it through isNull() or through the content
// they expect.
QJsonDocument readJson(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(f.readAll());
}

// The marker text keeps an unreadable or missing file apart from an empty one, which matters where
// the expected bytes are themselves empty.
QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// A bookkeeping file the test cannot read while this lives: closed to its owner, or too
// large to be bookkeeping.
struct Unreadable {
    QString path;
    bool closed;
    QByteArray stored;
    Unreadable(const QString& file, const QString& kind) : path(file), closed(kind == "closed")
    {
        // Both kinds hold the same valid list, so only the permissions or the size can be the
        // reason for refusing it. The large one is padded with 9 << 20 = 9437184 spaces, above the
        // 8 MB (8388608 bytes) limit, and trailing spaces do not break JSON.
        stored = closed ? QByteArray(R"(["kept","uncatalogued"])")
                        : R"(["kept","uncatalogued"])" + QByteArray(9 << 20, ' ');
        writeFile(path, stored);
        if (closed)
            ::chmod(QFile::encodeName(path).constData(), 0);
    }
    // Restores access even when a failed check leaves the scope early; otherwise later tests could
    // not write the same file.
    ~Unreadable() { ::chmod(QFile::encodeName(path).constData(), 0644); }
};

} // namespace

// The downloaded-model bookkeeping: its two files, verification, reconciliation
// with the catalog, the storage budget, eviction and deletion.
class BookkeepingTest : public QObject {
    Q_OBJECT

    ManualClock m_clock;
    ModelManager& mm() { return ModelManager::shared(); }

    // Both dates are the same moment, minutesAgo before the clock's present, and the use count
    // starts at 1, so one recorded use is expected to give 2.
    DownloadedModelInfo info(const QString& id, std::optional<QString> hubId, int minutesAgo)
    {
        const QDateTime t = m_clock.now().addSecs(-60 * minutesAgo);
        return DownloadedModelInfo{id, hubId, t, t, 1};
    }
    // Writes both files as an earlier run left them and reads them as at creation.
    void startWith(const QMap<QString, DownloadedModelInfo>& infos, QStringList ids = {})
    {
        // An empty list means one id for each record. A test that wants ids and records to differ
        // has to pass the ids itself, and cannot ask for records with no ids at all this way.
        if (ids.isEmpty())
            ids = infos.keys();
        QJsonObject object;
        for (auto it = infos.begin(); it != infos.end(); ++it)
            object.insert(it.key(), it->toJson());
        writeFile(supportFile("downloaded_models.json"),
                  QJsonDocument(QJsonArray::fromStringList(ids)).toJson());
        writeFile(supportFile("model_infos.json"), QJsonDocument(object).toJson());
        // Reloading also runs the folder check, so repositories have to be written before
        // startWith() and a ConsoleCapture has to exist by then to see its messages.
        mm().reloadFromDisk();
    }

private slots:
    void initTestCase()
    {
        // The manual clock goes in before this class first touches the manager, so nothing is
        // dated by real time.
        Clock::install(&m_clock);
        QCOMPARE(mm().downloadedModels().size(), 0); // first launch: no files
        QCOMPARE(mm().storageBudgetStatus(), QStringLiteral("0 MB / 20 GB"));
    }
    // Qt Test calls this before each test function and again for each data row, so files written
    // for one row do not add up with those of the next.
    void init()
    {
        QDir(AppPaths::weightsCache()).removeRecursively();
        mm().applyCatalog({});
    }
    // The clock is a member of this object while the manager is shared by the process, so the
    // global pointer is taken back before the clock is destroyed.
    void cleanupTestCase() { Clock::install(nullptr); }

    void damagedFilesGiveEmptyBookkeeping()
    {
        // The id list is valid in each case and only the records are broken: not JSON, a record
        // with too few members, and an array where an object is needed. Losing the records must
        // not lose the ids.
        const QList<std::pair<QByteArray, QByteArray>> cases = {
            {R"(["a","b"])", "{not json"},
            {R"(["a","b"])", R"({"a":{"modelId":"a","downloadedAt":1}})"}, // a record lacks members
            {R"(["a","b"])", R"([1,2])"},
        };
        for (const auto& [ids, infos] : cases) {
            writeFile(supportFile("downloaded_models.json"), ids);
            writeFile(supportFile("model_infos.json"), infos);
            mm().reloadFromDisk();
            QCOMPARE(mm().downloadedModels(), (QSet<QString>{"a", "b"})); // ids without a record stay
            QVERIFY(mm().downloadedModelInfos().isEmpty());
        }
        // One entry that is not a string rejects the whole list; "a" is not salvaged from it.
        writeFile(supportFile("downloaded_models.json"), R"(["a", 3])");
        mm().reloadFromDisk();
        QVERIFY(mm().downloadedModels().isEmpty());
    }

    void unreadableBookkeepingIsNeverWrittenOver_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        // The reason is built from the errno value instead of being typed out, so it matches the
        // system's own wording.
        QTest::newRow("closed to its owner") << "closed" << qt_error_string(EACCES);
        QTest::newRow("too large") << "large"
                                   << "larger than 8 MB";
    }
    // Follows an id list that cannot be read through verification, saving and a recorded use. Work
    // goes on in memory and the other file is still saved, but the unread list must keep its
    // bytes, since it may hold ids this run knows nothing about, here "uncatalogued".
    void unreadableBookkeepingIsNeverWrittenOver()
    {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        const QString ids = supportFile("downloaded_models.json");
        const QString infos = supportFile("model_infos.json");
        QFile::remove(ids + ".damaged");
        writeRepo("org/kept");
        writeRepo("org/found");
        const DownloadedModelInfo kept = info("kept", "org/kept", 90);
        // This record has no hub id and a date an hour back. Verification should fill in the id
        // from the catalog and keep the date, where a model without a record would be dated now.
        const DownloadedModelInfo found = info("found", std::nullopt, 60);
        QJsonObject records{{"kept", kept.toJson()}, {"found", found.toJson()}};
        writeFile(infos, QJsonDocument(records).toJson());
        ConsoleCapture console;
        {
            Unreadable closed(ids, kind);
            FileSystemFaults::OwnerPermissionsOnly asAUser;
            mm().reloadFromDisk();
            // An unreadable list counts as empty for this run, so both models below have to be
            // found again through their folders.
            QVERIFY(mm().downloadedModels().isEmpty());
            // Verification finds both cached catalog models and saves; a use and a download follow.
            mm().applyCatalog({entry("kept", 1), entry("found", 1)});
            mm().verifyDownloadedModelsWithCatalog();
            QCOMPARE(mm().downloadedModels(), (QSet<QString>{"kept", "found"}));
            mm().recordModelUse("kept");
            ::chmod(QFile::encodeName(ids).constData(), 0644);
            // Access is given back just above because the test itself has to read the file; the
            // comparison is made inside the scope while the stored bytes are still at hand.
            QCOMPARE(bytesOf(ids), closed.stored);
        }
        // Unreadable is not the same as damaged: nothing is moved aside, because the content was
        // not judged.
        QVERIFY(!QFileInfo::exists(ids + ".damaged"));
        const QStringList reads = console.lines().filter("[ModelManager] Cannot read " + ids + ": ");
        QCOMPARE(reads.size(), 1);
        QVERIFY2(reads.at(0).contains(cause) && reads.at(0).endsWith(". It is left as it is for this run."),
                 qPrintable(reads.at(0)));
        const QStringList skipped =
            console.lines().filter("[ModelManager] Not saved: " + ids + " could not be read (");
        QVERIFY(!skipped.isEmpty());
        QVERIFY2(skipped.at(0).contains(cause), qPrintable(skipped.at(0)));
        // The readable file is kept up to date, and a rediscovered model keeps its dates.
        const QJsonObject saved = readJson(infos).object();
        QCOMPARE(DownloadedModelInfo::fromJson(saved["found"].toObject())->downloadedAt, found.downloadedAt);
        QCOMPARE(DownloadedModelInfo::fromJson(saved["found"].toObject())->huggingFaceId,
                 std::optional<QString>("org/found"));
        // The count goes from 1 to 2 through the one recorded use, so rediscovering the model did
        // not count as a use.
        QCOMPARE(DownloadedModelInfo::fromJson(saved["kept"].toObject())->useCount, 2);
        QCOMPARE(DownloadedModelInfo::fromJson(saved["kept"].toObject())->downloadedAt, kept.downloadedAt);
    }

    void damagedBookkeepingIsKeptAside_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("cause");
        QTest::newRow("ids, not JSON")
            << "downloaded_models.json" << QByteArray("[\"kept\", \"un") << "unterminated string";
        QTest::newRow("ids, not a list of ids")
            << "downloaded_models.json" << QByteArray(R"(["kept", 3])") << "unexpected records";
        // Nothing at all in the file is reported as damage with its own reason, unlike a file that
        // does not exist, which is the normal first launch.
        QTest::newRow("ids, empty") << "downloaded_models.json" << QByteArray() << "the file is empty";
        QTest::newRow("records, a record lacks members")
            << "model_infos.json" << QByteArray(R"({"kept":{"modelId":"kept"}})") << "unexpected records";
    }
    // Starts from a sound state and then damages one of the two files, so the other one stays
    // good. The damaged bytes must survive in a ".damaged" copy before a save may replace them.
    void damagedBookkeepingIsKeptAside()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, cause);
        const QString path = supportFile(file);
        // A copy left by an earlier row would otherwise satisfy the check without this run having
        // made one.
        QFile::remove(path + ".damaged");
        writeRepo("org/kept");
        startWith({{"kept", info("kept", "org/kept", 5)}});
        writeFile(path, bytes);

        ConsoleCapture console;
        mm().reloadFromDisk();
        // In the empty row this still proves that the copy exists, because bytesOf() would return
        // its marker text for a missing file.
        QCOMPARE(bytesOf(path + ".damaged"), bytes);
        const QStringList lines = console.lines().filter("[ModelManager] Cannot use " + path);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.at(0).contains(cause) && lines.at(0).endsWith("; kept as " + path + ".damaged"),
                 qPrintable(lines.at(0)));
        // With its copy kept, the file is written again as this run knows it.
        mm().applyCatalog({entry("kept", 1)});
        // With a damaged id list the model is adopted again from its folder; with damaged records
        // the id is still known and recording a use creates the record. Either way the damaged
        // file gets new content.
        mm().verifyDownloadedModelsWithCatalog();
        mm().recordModelUse("kept");
        QVERIFY(!readJson(path).isNull());
        QCOMPARE(bytesOf(path + ".damaged"), bytes);
        QFile::remove(path + ".damaged");
    }

    // Damages the image manager's two files in different ways at once: the ids cannot be read and
    // the records cannot be parsed. One discovery then has to leave the first alone and replace
    // the second.
    void imageBookkeepingFollowsTheSameRule()
    {
        ImageGenerationManager& images = ImageGenerationManager::shared();
        const QString ids = ImageGenerationManager::downloadedModelsPath();
        const QString infos = ImageGenerationManager::downloadedModelInfosPath();
        // A "unet" folder without any files is enough for discovery here, unlike the presence
        // check for language models.
        QVERIFY(QDir().mkpath(repoFolder("org/painter") + "/unet"));
        MLXModel painter = entry("painter", 5, MLXModel::ModelCategory::creative);
        painter.capabilities = {"text-to-image"};
        // The catalog is applied before the sync, so that the image manager can learn of "painter"
        // before discovery looks for its folder.
        mm().applyCatalog({painter});
        ImageGenerationManager::syncModelsFromBackend();

        // Unreadable: left as it is through a discovery that saves.
        writeFile(ids, R"(["painter","uncatalogued"])");
        writeFile(infos, "{ damaged");
        QFile::remove(infos + ".damaged");
        ConsoleCapture console;
        {
            ::chmod(QFile::encodeName(ids).constData(), 0);
            // A failing QCOMPARE returns from the test at once, so the permissions are restored by
            // a guard and not by a plain call at the end of the block.
            const auto reopen = qScopeGuard([&] { ::chmod(QFile::encodeName(ids).constData(), 0644); });
            FileSystemFaults::OwnerPermissionsOnly asAUser;
            images.reloadBookkeeping();
            images.discoverCachedModels();
            // Found by discovery alone: "uncatalogued" from the closed file is not known in this
            // run.
            QCOMPARE(images.downloadedModels(), QSet<QString>{"painter"});
        }
        QCOMPARE(bytesOf(ids), QByteArray(R"(["painter","uncatalogued"])"));
        QVERIFY(console.contains("[ImageGen] Cannot read " + ids + ": " + qt_error_string(EACCES) +
                                 ". It is left as it is for this run."));
        // Damaged: kept aside, then written again.
        QCOMPARE(bytesOf(infos + ".damaged"), QByteArray("{ damaged"));
        QVERIFY(console.lines().filter("[ImageGen] Cannot use " + infos + ": the file is damaged").size() ==
                1);
        // These records map an id straight to its hub id as a string, not to an object as in
        // model_infos.json.
        QCOMPARE(readJson(infos).object().value("painter").toString(), QString("org/painter"));

        // Readable again on the next load: saved as usual.
        QVERIFY(QFile::remove(infos));
        images.reloadBookkeeping();
        // The refusal to save lasted for that load only, and the ids written before it are
        // complete again, which shows that the discovery did not shorten the list.
        QCOMPARE(images.downloadedModels(), (QSet<QString>{"painter", "uncatalogued"}));
        QFile::remove(infos + ".damaged");
    }

    // Three records cover the three outcomes: "kept" has a whole folder, "lost" has one without
    // config.json and is dropped, and "anon" has no hub id, so there is no folder to check and it
    // stays.
    void verificationAtCreationDropsRecordsWhoseFolderIsIncomplete()
    {
        writeRepo("org/kept");
        writeRepo("org/lost", false);
        ConsoleCapture console;
        startWith({{"kept", info("kept", "org/kept", 5)},
                   {"lost", info("lost", "org/lost", 5)},
                   {"anon", info("anon", std::nullopt, 5)}});
        QCOMPARE(mm().downloadedModels(), (QSet<QString>{"kept", "anon"}));
        QVERIFY(console.contains("[ModelManager] ⚠️ Model 'lost' (org/lost) not found in cache"));
        QVERIFY(console.contains("[ModelManager] Cleaned up 1 stale model entries"));
        // Saved at once, in the files' own formats.
        const QJsonArray ids = readJson(supportFile("downloaded_models.json")).array();
        QCOMPARE(ids.size(), 2);
        const QJsonObject infos = readJson(supportFile("model_infos.json")).object();
        QCOMPARE(infos.keys(), (QStringList{"anon", "kept"}));
        // A missing hub id leaves the member out instead of writing null.
        QVERIFY(!infos["anon"].toObject().contains("huggingFaceId"));
        QCOMPARE(infos["kept"].toObject()["huggingFaceId"].toString(), QStringLiteral("org/kept"));
        QCOMPARE(infos["kept"].toObject()["downloadedAt"].toDouble(),
                 JsonConventions::dateToJson(m_clock.now().addSecs(-300)));
        QFile compact(supportFile("model_infos.json"));
        QVERIFY(compact.open(QIODevice::ReadOnly));
        // startWith() writes indented JSON, so a file without line breaks also proves that the
        // manager has written it anew.
        QVERIFY(!compact.readAll().contains('\n'));
    }

    // Only a finished download is present: what a refused or broken-off load leaves
    // behind is not, whatever config.json says.
    void presenceNeedsTheWholeDownload_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("present");
        const QString index = "model.safetensors.index.json";
        QTest::newRow("whole folder")
            << QStringList{"config.json", "tokenizer.json", "model.safetensors"} << true;
        QTest::newRow("config.json alone") << QStringList{"config.json"} << false;
        QTest::newRow("no weights") << QStringList{"config.json", "tokenizer.json"} << false;
        QTest::newRow("no config.json") << QStringList{"tokenizer.json", "model.safetensors"} << false;
        // No tokenizer.json here, yet the folder counts as whole: config.json and the weights
        // decide.
        QTest::newRow("every shard the index names")
            << QStringList{"config.json", index, "model-1.safetensors", "model-2.safetensors"} << true;
        QTest::newRow("a shard missing") << QStringList{"config.json", index, "model-1.safetensors"} << false;
        // When an index exists it alone says which weights are needed, so a single
        // model.safetensors does not make up for the missing second shard.
        QTest::newRow("only a shard the index does not name")
            << QStringList{"config.json", index, "model-1.safetensors", "model.safetensors"} << false;
    }
    void presenceNeedsTheWholeDownload()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, present);
        const QString folder = repoFolder("org/probe");
        for (const QString& name : files) {
            QByteArray bytes = "{}";
            // The index maps two tensors to two shards; ".index.json" is tested first because the
            // shard files get other bytes. Weights are 64 zero bytes, which is enough since
            // presence goes by files and not by tensors.
            if (name.endsWith(".index.json"))
                bytes = R"({"metadata":{},"weight_map":{"a.weight":"model-1.safetensors",)"
                        R"("b.weight":"model-2.safetensors"}})";
            else if (name.endsWith(".safetensors"))
                bytes = QByteArray(64, '\0');
            writeFile(folder + "/" + name, bytes);
        }
        QCOMPARE(mm().isPresentInCache("org/probe"), present);

        // Nor is such a folder adopted at launch.
        mm().applyCatalog({entry("probe", 1)});
        mm().verifyDownloadedModelsWithCatalog();
        // The first row leaves "probe" tracked, so in the row after it this also checks that a
        // model whose folder is no longer whole is dropped.
        QCOMPARE(mm().downloadedModels().contains("probe"), present);
    }

    // Covers a model with a record and one without. The clock moves on first, so the new last-used
    // date differs from the stored one.
    void recordingAUse()
    {
        writeRepo("org/a");
        startWith({{"a", info("a", "org/a", 60)}});
        m_clock.advance(1min);
        mm().recordModelUse("a");
        QCOMPARE(mm().downloadedModelInfos()["a"].useCount, 2);
        QCOMPARE(mm().downloadedModelInfos()["a"].lastUsedAt, m_clock.now());
        mm().applyCatalog({entry("b", 1)});
        // A catalog model that was not downloaded gets a fresh record with count 1 and the
        // catalog's hub id, but using it does not make it count as downloaded.
        mm().recordModelUse("b");
        QCOMPARE(mm().downloadedModelInfos()["b"].useCount, 1);
        QCOMPARE(mm().downloadedModelInfos()["b"].huggingFaceId, std::optional<QString>("org/b"));
        QVERIFY(!mm().downloadedModels().contains("b"));
        QVERIFY(readJson(supportFile("model_infos.json")).object().contains("b"));
    }

    // The budget is 20 GB. Catalog order is the reverse of age order, so the result can only come
    // from the dates. "gone" is the oldest but has no catalog entry, so its size is unknown and it
    // neither counts as used space nor gets proposed.
    void evictionTakesTheOldestCatalogModelsFirst()
    {
        for (const char* id : {"old", "mid", "new", "gone"})
            writeRepo(QString("org/") + id);
        startWith({{"old", info("old", "org/old", 30)},
                   {"mid", info("mid", "org/mid", 20)},
                   {"new", info("new", "org/new", 10)},
                   {"gone", info("gone", "org/gone", 40)}});
        mm().applyCatalog({entry("new", 5), entry("mid", 2.5), entry("old", 7.5)}); // 15 GB in use
        QCOMPARE(mm().currentStorageUsedGB(), 15.0);

        auto names = [](const QList<MLXModel>& models) {
            QStringList out;
            for (const MLXModel& m : models)
                out.append(m.id);
            return out;
        };
        // 15 + 5 = 20 GB fits exactly, so reaching the limit is allowed.
        QCOMPARE(names(mm().modelsToEvict(5)), QStringList{});
        QCOMPARE(names(mm().modelsToEvict(8)), QStringList{"old"});           // needs 3
        // "old" frees 7.5 GB, half a GB short of 8, so "mid" is added for 10 in total.
        QCOMPARE(names(mm().modelsToEvict(13)), (QStringList{"old", "mid"})); // needs 8
        // 15 + 20 - 20 = 15 GB are needed, which takes all three: 7.5 + 2.5 + 5.
        QCOMPARE(names(mm().modelsToEvict(20)), (QStringList{"old", "mid", "new"}));

        ConsoleCapture console;
        QCOMPARE(names(mm().evictModelsForSpace(13)), (QStringList{"old", "mid"}));
        QVERIFY(console.contains("[ModelManager] Evicted: OLD (7.5 GB)"));
        QVERIFY(console.contains("[ModelManager] Evicted: MID (2.5 GB)"));
        QVERIFY(!QFileInfo::exists(repoFolder("org/old")));
        QVERIFY(QFileInfo::exists(repoFolder("org/new")));
        QVERIFY(QFileInfo::exists(QDir(AppPaths::weightsCache()).filePath("org"))); // owner folder stays
        QVERIFY(mm().downloadedModels().contains("gone")); // not in the catalog: never proposed
    }

    void deletion()
    {
        writeRepo("org/loaded");
        writeRepo("org/other");
        startWith({{"loaded", info("loaded", "org/loaded", 1)}, {"other", info("other", "org/other", 1)}});
        // The engine knows the model by its hub id while deleteModel() takes the catalog id, so
        // unloading depends on translating one into the other through the record.
        LLMEngine::shared().adoptLoadedModel(std::make_shared<LoadedLanguageModel>(), "org/loaded", false);

        ConsoleCapture console;
        mm().deleteModel("other");
        QVERIFY(LLMEngine::shared().isModelLoaded());
        mm().deleteModel("loaded");
        QVERIFY(!LLMEngine::shared().isModelLoaded());
        QVERIFY(!QFileInfo::exists(repoFolder("org/loaded")));
        QVERIFY(console.contains("[ModelManager] Deleted cache for: org/loaded"));
        QVERIFY(console.contains("[ModelManager] Deleted model: loaded"));
        QVERIFY(mm().downloadedModels().isEmpty());

        console.clear();
        // Neither a record nor the catalog gives a hub id, so no folder can be named; the
        // bookkeeping part of the deletion still runs and reports success.
        mm().deleteModel("nobody");
        QCOMPARE(
            console.lines(),
            (QStringList{"[ModelManager] ⚠️ Cannot delete cache - huggingFaceId not found for: nobody",
                         "[ModelManager] Deleted model: nobody"}));

        // The catalog supplies the hub id even without a record, so this time a folder can be
        // looked for and is reported as missing.
        mm().applyCatalog({entry("ghost", 1)});
        console.clear();
        mm().deleteModel("ghost");
        QVERIFY(console.lines().first().startsWith("[ModelManager] Cache not found for: org/ghost at "));
    }

    // Names from the files never reach outside the weights cache.
    void hostileRepositoryIdsTouchNothing()
    {
        QTemporaryDir outside;
        writeTinyModel(outside.filePath("victim").toStdString()); // a whole model, present through the link
        // Leads out of the cache through ".." steps to a folder that really holds a whole model.
        // Simply joining it to the cache path would make the model look present, and deletion
        // would reach it.
        const QString relative = QDir(AppPaths::weightsCache()).relativeFilePath(outside.filePath("victim"));
        writeRepo("org/linked");
        // The repository is written and removed again just to create its "org" parent, which the
        // link needs.
        QDir(repoFolder("org/linked")).removeRecursively();
        QVERIFY(QFile::link(outside.filePath("victim"), repoFolder("org/linked")));

        ConsoleCapture console;
        startWith({{"evil", info("evil", relative, 1)}, {"linked", info("linked", "org/linked", 1)}});
        // The record stays: an invalid id is neither present nor absent on disk.
        QVERIFY(mm().downloadedModels().contains("evil"));
        QVERIFY(console.contains(
            "[ModelManager] ⚠️ Model 'evil' has an invalid repository id, left as it is: " + relative));
        MLXModel evil = entry("evil", 1);
        evil.huggingFaceId = relative;
        mm().applyCatalog({evil});
        mm().verifyDownloadedModelsWithCatalog();
        QVERIFY(mm().downloadedModels().contains("evil"));
        // Deleting drops the record but refuses to touch the disk, as the message checked at the
        // end confirms.
        mm().deleteModel("evil");
        QVERIFY(!mm().downloadedModels().contains("evil"));
        mm().deleteModel("linked");
        QVERIFY(QFileInfo::exists(outside.filePath("victim/config.json")));
        // Deletion removes the link itself and does not follow it: the victim's config.json is
        // still there. isSymLink() looks at the link and not at its target.
        QVERIFY(!QFileInfo(repoFolder("org/linked")).isSymLink());
        QVERIFY(console.contains("[ModelManager] Failed to delete cache: invalid repository id '" + relative +
                                 "'"));
    }

    // Each model stands for one case. "chat-lost" has no hub id, so it survives loading and is
    // dropped only once the catalog names its incomplete folder; "vision-found" has a folder but
    // no record and is adopted; "image-found" is whole too but is a creative model, and those are
    // not adopted here.
    void reconciliationWithTheCatalog()
    {
        writeRepo("org/chat-kept");
        writeRepo("org/chat-lost", false);
        writeRepo("org/vision-found");
        writeRepo("org/image-found");
        writeRepo("org/anon");
        startWith({{"chat-kept", info("chat-kept", "org/chat-kept", 1)},
                   {"chat-lost", info("chat-lost", std::nullopt, 1)},
                   {"anon", info("anon", std::nullopt, 1)},
                   {"uncatalogued", info("uncatalogued", std::nullopt, 1)}},
                  {"chat-kept", "chat-lost", "anon", "uncatalogued"});
        mm().applyCatalog({entry("vision-found", 3, MLXModel::ModelCategory::vision), entry("chat-kept", 1),
                           entry("chat-lost", 1), entry("image-found", 5, MLXModel::ModelCategory::creative),
                           entry("anon", 1)});

        ConsoleCapture console;
        mm().verifyDownloadedModelsWithCatalog();
        // A model the catalog does not list stays, folder or not.
        QCOMPARE(mm().downloadedModels(),
                 (QSet<QString>{"chat-kept", "anon", "vision-found", "uncatalogued"}));
        const DownloadedModelInfo found = mm().downloadedModelInfos()["vision-found"];
        // An adopted model starts with one use and the present time, since nothing tells when it
        // was really downloaded.
        QCOMPARE(found.useCount, 1);
        QCOMPARE(found.downloadedAt, m_clock.now());
        QCOMPARE(mm().downloadedModelInfos()["anon"].huggingFaceId, std::optional<QString>("org/anon"));
        QVERIFY(
            console.contains("[ModelManager] ⚠️ Model 'chat-lost' (org/chat-lost) not found in cache"));
        QVERIFY(console.contains("[ModelManager] 🔍 Discovered cached model: VISION-FOUND (vision-found)"));
        QVERIFY(console.contains("[ModelManager] Cleaned up 1 stale model entries"));
        QVERIFY(console.contains("[ModelManager] ✅ Added 1 discovered models to tracking"));
        const QJsonObject saved = readJson(supportFile("model_infos.json")).object();
        QVERIFY(saved.contains("vision-found") && !saved.contains("chat-lost"));

        // Nothing to change: nothing saved, the filled-in id stays in memory only.
        QFile::remove(supportFile("model_infos.json"));
        startWith({{"anon", info("anon", std::nullopt, 1)}});
        // Removed after loading, so any save during verification would bring the file back and its
        // absence proves that none took place.
        QFile::remove(supportFile("model_infos.json"));
        // The catalog shrinks to "anon", whose folder is still there from above. With the former
        // catalog the other cached models would be discovered again and cause a save.
        mm().applyCatalog({entry("anon", 1)});
        mm().verifyDownloadedModelsWithCatalog();
        QCOMPARE(mm().downloadedModelInfos()["anon"].huggingFaceId, std::optional<QString>("org/anon"));
        QVERIFY(!QFileInfo::exists(supportFile("model_infos.json")));
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(BookkeepingTest)
#include "BookkeepingTest.moc"
