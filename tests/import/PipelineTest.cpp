/*
 * Drives the shared CustomModelManager against a fake Hub served on this machine and checks four
 * things after an import: the published states, the folders on disk, the stored registry and the
 * tracker row. A test usually validates a healthy repository first, then scripts a fault or a
 * delay, imports, and compares what is left with a picture taken before. The manager, the tracker
 * and the fake Hub outlive a single test, so init resets scripts, providers and state, and cleanup
 * waits for the workers before it deletes the imported models.
 */
#include "ConsoleCapture.h"
#include "Core/AI/CustomModelManager.h"
#include "Core/AI/RepositoryInput.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/AtomicFile.h"
#include "Core/Services/Clock.h"
#include "Core/Services/UserDefaults.h"
#include "Features/Settings/DataWipe.h"
#include "ImportFixtures.h"
#include "Shared/JsonConventions.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStorageInfo>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <cerrno>

using namespace ImportFixtures;
using Kind = CustomModelImportState::Kind;
using StatusKind = CustomModelImportState::DownloadStatus::Kind;

namespace {

// Malformed JSON makes parse throw, so a typing error in a script ends the test instead of passing
// as a script without faults. Tests with a fetched column named script must call this as ::script,
// because their local QString hides it.
fakehub::RepoScript script(const char* json)
{
    return fakehub::RepoScript::fromJson(nlohmann::json::parse(json));
}

// Every file below `folder` with its digest; the picture a test compares before and after.
QMap<QString, QByteArray> treeOf(const QString& folder)
{
    // Keys are relative to the folder, so trees with different roots can be compared, such as an
    // installed model and the repository it came from. Hidden and system files are included so
    // that a hidden leftover shows up. Empty folders do not appear.
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        files.insert(QDir(folder).relativeFilePath(path),
                     QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256));
    }
    return files;
}

// Rows are looked up by the Hub id, such as "mlx-community/tiny", and the first match wins. The
// result is empty when the tracker has no such row.
std::optional<DownloadItem> trackerRow(const QString& id)
{
    for (const DownloadItem& item : DownloadQueueManager::shared().downloads()) {
        if (item.id == id)
            return item;
    }
    return std::nullopt;
}

} // namespace

// The import from a validated repository to a registered model: progress, the files on disk,
// the registry and the tracker, cancellation at every phase, the Hub's faults and eviction.
class PipelineTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Hub> m_hub;
    // Free bytes reported to the manager when no override is set. The value 1 << 40 is 1 TiB, far
    // more than the test repositories need, so storage is no obstacle by default.
    std::optional<qint64> m_free = qint64(1) << 40;
    // Takes precedence over m_free and is called anew for each query, which lets a test change the
    // answer in the middle of an import.
    std::function<std::optional<qint64>()> m_freeOverride;
    CustomModelManager& manager() { return CustomModelManager::shared(); }

    // Runs a whole validation and returns its info. The wait relies on the state being validating
    // by the time validateModel returns, because a state left from earlier would end it at once.
    // On failure the reason is logged and an empty info comes back.
    CustomModelInfo validated(const QString& input)
    {
        manager().validateModel(input);
        // QVERIFY returns without a value when it fails, which does not compile in a function that
        // returns one. The void lambda takes that return, so a timeout is recorded as a failure
        // while the helper itself carries on.
        [&] { QVERIFY(waitFor([&] { return manager().importState().kind != Kind::validating; })); }();
        const auto state = manager().importState();
        if (state.kind != Kind::validated) {
            qWarning() << "validation failed:" << (state.error ? state.error->errorDescription() : QString());
            return {};
        }
        return *state.info;
    }

    // Imports and waits until the worker has ended.
    CustomModelImportState import(const CustomModelInfo& info)
    {
        [&] { QVERIFY(manager().importModel(info)); }();
        // First the manager has to stop importing, then its workers have to end. Either wait
        // failing leaves only this lambda, and the state is still returned to the caller.
        [&] {
            QVERIFY(waitFor([&] { return !manager().isImporting(); }));
            QVERIFY(manager().waitForWorkers(30000));
        }();
        // Delivers what the worker queued for this thread before it ended, so that the state read
        // next is the last one.
        QCoreApplication::processEvents();
        return manager().importState();
    }

    // Lists visible folders only, since QDir::Hidden is not among the filters. Tests that must
    // find hidden leftovers as well compare treeOf instead.
    QStringList modelFolders() const
    {
        return QDir(CustomModelManager::customModelsDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    void removeAllImported()
    {
        // Iterates over a copy, because deleteModel changes the list that customModels hands out.
        for (const CustomModel& m : QList<CustomModel>(manager().customModels()))
            manager().deleteModel(m);
    }

private slots:
    void initTestCase()
    {
        m_hub = std::make_unique<Hub>();
        for (const char* id : {"mlx-community/tiny", "org/tagged", "mlx-community/other"}) {
            writeTinyRepo(m_hub->repo(id));
            // A file large enough for several progress reports, in a subfolder, and a name with a space.
            writeFile(m_hub->repo(id) / "notes.bin", std::string(300000, 'n'));
            writeFile(m_hub->repo(id) / "extra" / "sub.txt", "in a subfolder");
            writeFile(m_hub->repo(id) / "read me.txt", "hello");
        }
        // Installed once for the whole run. The lambda reads the two members on each query, so a
        // test changes the reported space by assigning a member, without touching the provider.
        manager().setFreeSpaceProvider([this] { return m_freeOverride ? m_freeOverride() : m_free; });
        manager().setPhasePauses(0, 0);
    }

    // Undoes what the previous test may have left in the shared objects. The override and the
    // in-use provider matter most: tests set them to lambdas that capture their own locals by
    // reference, and those locals are gone by now.
    void init()
    {
        m_hub->fake().clearScripts();
        m_hub->fake().clearRequests();
        m_hub->fake().setRedirectAuthority("");
        m_free = qint64(1) << 40;
        m_freeOverride = {};
        manager().setPhasePauses(0, 0);
        manager().setInUseProvider({});
        manager().resetImportState();
    }

    // The workers must have ended and their events must be delivered before the models are
    // deleted, otherwise a late registration would escape the deletion. Only registered models are
    // deleted here, so a folder without a record remains and fails the final comparison.
    void cleanup()
    {
        QVERIFY(manager().waitForWorkers(30000));
        QCoreApplication::processEvents();
        removeAllImported();
        QCOMPARE(modelFolders(), QStringList());
    }

    void importsByIdNameAndAddress_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("script");
        QTest::newRow("name") << "tiny"
                              << "mlx-community/tiny"
                              << "{}";
        // The id lies outside mlx-community, and this is the row whose script supplies an mlx tag.
        QTest::newRow("id with mlx tag") << "org/tagged"
                                         << "org/tagged"
                                         << "{\"tags\": [\"mlx\", \"text-generation\"]}";
        // The test replaces the @ with the base URL of the fake Hub. From
        // "<base>/mlx-community/other/tree/main" the import must arrive at the id
        // mlx-community/other, without the branch part.
        QTest::newRow("address") << "@/mlx-community/other/tree/main"
                                 << "mlx-community/other"
                                 << "{}";
        QTest::newRow("throttled bodies") << "tiny"
                                          << "mlx-community/tiny"
                                          << "{\"slowChunkBytes\": 32768, \"slowChunkDelayMs\": 2}";
        // This row and the next withhold a length, first from the size probe and then from the
        // bodies. Both still expect a completed import, so neither header may become a
        // requirement.
        QTest::newRow("HEAD without length") << "tiny"
                                             << "mlx-community/tiny"
                                             << "{\"omitHeadContentLength\": true}";
        QTest::newRow("bodies without length") << "tiny"
                                               << "mlx-community/tiny"
                                               << "{\"omitContentLength\": true}";
    }
    void importsByIdNameAndAddress()
    {
        QFETCH(QString, input);
        QFETCH(QString, id);
        QFETCH(QString, script);
        // The listing is one level deep; a subfolder's file shows only when the Hub lists it.
        auto scripted = ::script(script.toUtf8().constData());
        // The size must be the true length of the file: "in a subfolder" has 14 bytes. An entry
        // that disagrees with what the Hub serves makes the download fail.
        scripted.extraEntries.push_back("{\"type\": \"file\", \"path\": \"extra/sub.txt\", \"size\": 14}");
        m_hub->fake().setScript(id.toStdString(), scripted);
        input.replace("@", m_hub->baseUrl());
        const CustomModelInfo info = validated(input);
        QCOMPARE(info.huggingFaceId, id);

        // Created after validation, so the first recorded state is the start of the download and
        // not a validation state.
        StateRecorder recorder(manager());
        bool savedBeforeCompleted = false;
        // Looks into the stored registry at the very moment the completed state is published. The
        // new model's id has to be in it already, so that whoever reacts to completion can rely on
        // the record having been saved.
        connect(&manager(), &CustomModelManager::importStateChanged, this, [&] {
            if (manager().importState().kind == Kind::completed)
                savedBeforeCompleted =
                    UserDefaults::standard()
                        .dataValue(CustomModelManager::storageKey)
                        .contains(JsonConventions::uuidText(manager().importState().model->id).toUtf8());
        });
        const auto final = import(info);
        // The lambda writes to a local of this method while the manager lives on, so the
        // connection has to go before the first check that can return early.
        disconnect(&manager(), &CustomModelManager::importStateChanged, this, nullptr);
        QCOMPARE(final.kind, Kind::completed);
        QVERIFY(savedBeforeCompleted);

        // The phases in order, with progress rising towards 0.9 while files download.
        QVERIFY(recorder.states.size() >= 4);
        QCOMPARE(recorder.states.first(), CustomModelImportState::downloading(info.displayName, 0, {}));
        double last = 0;
        int fileReports = 0;
        // The first state is the opening report and the last three are verifying, installing and
        // completed. With eight states, the loop covers indices 1 to 4 and leaves 5, 6 and 7 to
        // the checks below.
        for (int i = 1; i < recorder.states.size() - 3; ++i) {
            const auto& s = recorder.states[i];
            QCOMPARE(s.kind, Kind::downloading);
            QCOMPARE(s.status.kind, StatusKind::downloadingFile);
            QCOMPARE(s.status.total, int(info.files.size()));
            // Equal values in succession are accepted, a step backwards is not. The upper bound
            // keeps file reports below the 0.92 of verifying.
            QVERIFY(s.progress >= last && s.progress < 0.9);
            last = s.progress;
            ++fileReports;
        }
        QVERIFY(fileReports >= 1); // notes.bin alone spans four blocks
        const int n = int(recorder.states.size());
        QCOMPARE(recorder.states[n - 3].status.kind, StatusKind::verifying);
        QCOMPARE(recorder.states[n - 3].progress, 0.92);
        QCOMPARE(recorder.states[n - 2].status.kind, StatusKind::installing);
        QCOMPARE(recorder.states[n - 2].progress, 0.95);

        // One record, registered and on disk with every listed file exactly as the Hub holds it.
        QCOMPARE(manager().customModels().size(), 1);
        const CustomModel record = manager().customModels().first();
        QCOMPARE(*final.model, record);
        QCOMPARE(record.huggingFaceId, id);
        QCOMPARE(record.displayName, info.displayName + " (Custom)");
        QCOMPARE(record.type, CustomModel::ModelType::text);
        QCOMPARE(record.sizeBytes, info.sizeBytes);
        QCOMPARE(record.loadStatus, CustomModel::LoadStatus::unknown);
        QVERIFY(!record.lastUsedAt && !record.errorMessage);
        QCOMPARE(record.capabilities, QStringList{"text-to-text"});
        // Comparing whole trees catches missing and altered files and also extra ones, so the
        // import may not leave files of its own in the model's folder.
        QCOMPARE(treeOf(CustomModelManager::folderOf(record.id)),
                 treeOf(QString::fromStdString(m_hub->repo(id.toStdString()).string())));
        QVERIFY(!manager().currentDownloadId() && !manager().currentDownloadDestination());

        // Paths are requested percent-encoded, subfolders kept.
        bool spaceEncoded = false, subfolder = false;
        // The probe of "read me.txt" shows the encoding, with the space sent as %20. The download
        // of extra/sub.txt shows that the slash between folder and file is kept as it is.
        for (const auto& r : m_hub->fake().requests()) {
            spaceEncoded |= r.method == "HEAD" && r.target.ends_with("/resolve/main/read%20me.txt");
            subfolder |= r.method == "GET" && r.target.ends_with("/resolve/main/extra/sub.txt");
        }
        QVERIFY(spaceEncoded && subfolder);

        const auto row = trackerRow(id);
        QVERIFY(row);
        QCOMPARE(row->name, info.displayName + " (Custom)");
        QCOMPARE(row->type, DownloadItem::DownloadType::custom);
        QCOMPARE(row->status, DownloadItem::DownloadStatus::completed);

        // A restart reads the same registry back.
        UserDefaults::standard().reload();
        manager().loadFromDisk();
        QCOMPARE(manager().customModels(), QList<CustomModel>{record});
    }

    void largeFilesMayComeFromAnotherPort()
    {
        // A second server over the same folder stands in for the file host.
        fakehub::FakeHub second(m_hub->fake().root());
        second.start();
        // Sends the file requests that the Hub redirects to the second server's port. That server
        // is a local of this method, which is why init clears the authority before the next test.
        m_hub->fake().setRedirectAuthority("127.0.0.1:" + std::to_string(second.port()));
        const auto final = import(validated("tiny"));
        QCOMPARE(final.kind, Kind::completed);
        bool servedElsewhere = false;
        for (const auto& r : second.requests())
            servedElsewhere |= r.method == "GET" && r.path.starts_with("/_lfs/mlx-community/tiny/");
        QVERIFY(servedElsewhere);
    }

    // Rows with the bare text "Download failed: " only establish the kind of failure. The exact
    // endings for changed bytes and wrong lengths are checked in theNamedFaultsAreTheRightOnes.
    void hubFaultsFailWithTheirTexts_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("text"); // the start of the error's description
        QTest::newRow("size probe 404") << "{\"fileStatus\": {\"read me.txt\": 404}}"
                                        << "Download failed: Failed to get file info: read me.txt";
        // Uses getFileStatus where the row above uses fileStatus. Here the size probe passes and
        // the failure comes with the body, hence the different text.
        QTest::newRow("body 500") << "{\"getFileStatus\": {\"notes.bin\": 500}}"
                                  << "Download failed: Failed to download notes.bin";
        QTest::newRow("announced longer") << "{\"extraBytes\": 3}"
                                          << "Download failed: ";
        QTest::newRow("longer body without length") << "{\"extraBytes\": 3, \"omitContentLength\": true}"
                                                    << "Download failed: ";
        QTest::newRow("shorter body without length") << "{\"missingBytes\": 3, \"omitContentLength\": true}"
                                                     << "Download failed: ";
        QTest::newRow("changed bytes") << "{\"corruptBody\": true}"
                                       << "Download failed: ";
        QTest::newRow("connection cut") << "{\"truncateAfter\": 70000}"
                                        << "Download failed: the connection was cut";
        // The target is itself a file address in the same repository, so following it meets the
        // same redirect again until the download gives up.
        QTest::newRow("redirect loop")
            << "{\"redirectLocation\": \"/mlx-community/tiny/resolve/main/config.json\"}"
            << "Download failed: too many redirects";
    }
    void hubFaultsFailWithTheirTexts()
    {
        QFETCH(QString, script);
        QFETCH(QString, text);
        // Validation runs before the fault is scripted, so it sees a healthy listing and the fault
        // strikes the import alone.
        const CustomModelInfo info = validated("tiny");
        m_hub->fake().setScript("mlx-community/tiny", ::script(script.toUtf8().constData()));
        const QMap<QString, QByteArray> before = treeOf(AppPaths::applicationSupport());
        const auto final = import(info);
        QCOMPARE(final.kind, Kind::failed);
        QVERIFY2(final.error->errorDescription().startsWith(text),
                 qPrintable(final.error->errorDescription()));
        QCOMPARE(final.error->kind(), CustomModelError::Kind::downloadFailed);
        QCOMPARE(modelFolders(), QStringList());
        QVERIFY(manager().customModels().isEmpty());
        // Goes further than modelFolders above: partly written files and hidden folders would
        // count as a difference too.
        QCOMPARE(treeOf(AppPaths::applicationSupport()), before);
        const auto row = trackerRow("mlx-community/tiny");
        QCOMPARE(row->status, DownloadItem::DownloadStatus::failed);
        QCOMPARE(row->error, std::optional<QString>(final.error->errorDescription()));
    }

    // Reuses one validated info for four imports. Each failure has to leave the manager ready for
    // the next import, and each setScript replaces the fault before it.
    void theNamedFaultsAreTheRightOnes()
    {
        const CustomModelInfo info = validated("tiny");
        // The lengths are right and only the content differs, so the checksum is what has to catch
        // it.
        m_hub->fake().setScript("mlx-community/tiny", script("{\"corruptBody\": true}"));
        QVERIFY(import(info).error->errorDescription().endsWith(".safetensors does not match its checksum"));
        m_hub->fake().setScript("mlx-community/tiny",
                                script("{\"extraBytes\": 3, \"omitContentLength\": true}"));
        QVERIFY(import(info).error->errorDescription().endsWith(" is longer than announced"));
        m_hub->fake().setScript("mlx-community/tiny",
                                script("{\"missingBytes\": 3, \"omitContentLength\": true}"));
        QVERIFY(import(info).error->errorDescription().contains(" bytes, expected "));
        // The same three extra bytes as in the second case, but with the length header present.
        // The mismatch is then visible in the announcement, hence another text than for a body
        // that turns out too long.
        m_hub->fake().setScript("mlx-community/tiny", script("{\"extraBytes\": 3}"));
        QVERIFY(
            import(info).error->errorDescription().endsWith(" is announced with another size than listed"));
    }

    void freeSpaceThatRunsOutCutsTheBody()
    {
        const CustomModelInfo info = validated("tiny");
        // Counts the free-space queries made since the import began: the first two answer 1 TiB,
        // the third and later ones 10 bytes. The test therefore depends on how many queries
        // precede the body. One more early check would meet the shortage sooner and end in a
        // different error.
        int calls = 0;
        // Enough for the checks before the download, then only a few bytes.
        m_freeOverride = [&calls]() -> std::optional<qint64> { return ++calls <= 2 ? qint64(1) << 40 : 10; };
        const auto final = import(info);
        QVERIFY2(final.error && final.error->errorDescription().endsWith(" does not fit into the free space"),
                 final.error ? qPrintable(final.error->errorDescription()) : "no error");
        QCOMPARE(modelFolders(), QStringList());
    }

    void hostileListingsWriteNothingOutside_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("parent") << "../escape.json";
        QTest::newRow("grandparent") << "../../escape.json";
        // Climbs out although it does not begin with dots: it enters sub, leaves it again and then
        // goes one level further up, to the same place as "../escape.json".
        QTest::newRow("inner parent") << "sub/../../escape.json";
        QTest::newRow("absolute") << "/tmp/quorlin-escape.json";
        QTest::newRow("dot part") << "./escape.json";
        QTest::newRow("empty part") << "a//escape.json";
        QTest::newRow("control character") << "escape\x01.json";
        // Acceptable as a path by itself. It is refused because the listing then names the same
        // file twice.
        QTest::newRow("twice") << "config.json";
    }
    void hostileListingsWriteNothingOutside()
    {
        QFETCH(QString, path);
        const QString models = CustomModelManager::customModelsDirectory();
        // Sentinels beside the models' folder and above it.
        for (const QString& sentinel : {models + "/escape.json", models + "/../escape.json"}) {
            QFile f(sentinel);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("sentinel");
        }
        // Seen from a folder directly below the models' folder, "../escape.json" lands on the
        // first sentinel and "../../escape.json" on the second. Digests are compared, so an
        // overwritten sentinel counts just as a new file does.
        const QMap<QString, QByteArray> before = treeOf(AppPaths::applicationSupport());
        fakehub::RepoScript hostile;
        hostile.hostilePaths = {path.toStdString()};
        m_hub->fake().setScript("mlx-community/tiny", hostile);

        // Validation refuses the listing with the entry named.
        manager().validateModel("tiny");
        QVERIFY(waitFor([&] { return manager().importState().kind == Kind::failed; }));
        QCOMPARE(manager().importState().error->kind(), CustomModelError::Kind::validationFailed);

        // And the download refuses it on its own, before any request, when handed such a listing.
        m_hub->fake().clearScripts();
        CustomModelInfo info = validated("tiny");
        // The path goes into both the names and the listing, so the import receives a consistent
        // info and has to object to the path itself.
        info.files.append(path);
        info.listing.append({path, 4, {}});
        // Forgets the requests made by the validation, so the check below sees those of the import
        // alone. A target with /resolve/ in it would be a file request sent before the listing was
        // refused.
        m_hub->fake().clearRequests();
        const auto final = import(info);
        QCOMPARE(final.kind, Kind::failed);
        QVERIFY2(final.error->errorDescription().startsWith("Download failed: "),
                 qPrintable(final.error->errorDescription()));
        for (const auto& r : m_hub->fake().requests())
            QVERIFY2(r.target.find("/resolve/") == std::string::npos, r.target.c_str());
        QCOMPARE(treeOf(AppPaths::applicationSupport()), before);
        QVERIFY(!QFile::exists("/tmp/quorlin-escape.json"));
        QCOMPARE(modelFolders(), QStringList());
    }

    void cancellingAtEveryPhaseLeavesNothing_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("script");
        QTest::newRow("at once") << "start"
                                 << "{}";
        QTest::newRow("while files download") << "file"
                                              << "{\"slowChunkBytes\": 16384, \"slowChunkDelayMs\": 20}";
        QTest::newRow("while a body stalls") << "stall"
                                             << "{\"stallAfter\": 1000}";
        QTest::newRow("while verifying") << "verifying"
                                         << "{}";
        QTest::newRow("while installing") << "installing"
                                          << "{}";
    }
    void cancellingAtEveryPhaseLeavesNothing()
    {
        QFETCH(QString, phase);
        QFETCH(QString, script);
        const CustomModelInfo info = validated("tiny");
        m_hub->fake().setScript("mlx-community/tiny", ::script(script.toUtf8().constData()));
        // Holds the worker in the phase under test long enough to be caught there. The pause of
        // 60000 is twice the 30000 given to waitForWorkers, so a cancel that failed to break the
        // pause would fail that wait.
        manager().setPhasePauses(phase == "verifying" ? 60000 : 0, phase == "installing" ? 60000 : 0);
        ConsoleCapture console;
        StateRecorder recorder(manager());
        QVERIFY(manager().importModel(info));
        // Tells when the phase to be cancelled has been reached. "start" is true at once, so the
        // cancel follows directly on importModel. "stall" looks for a .part file in the download
        // folder, which shows that a body is being written; the state alone would not tell.
        const auto reached = [&] {
            const auto& s = manager().importState();
            if (phase == "start")
                return true;
            if (phase == "stall")
                return manager().currentDownloadDestination().has_value() &&
                       QDirIterator(*manager().currentDownloadDestination(), {"*.part"},
                                    QDir::Files | QDir::Hidden, QDirIterator::Subdirectories)
                           .hasNext();
            if (phase == "file")
                return s.status.kind == StatusKind::downloadingFile;
            return s.status.kind == (phase == "verifying" ? StatusKind::verifying : StatusKind::installing);
        };
        QVERIFY(waitFor(reached));
        manager().cancelImport();
        // Has to hold as soon as cancelImport returns, while the worker may still be winding down.
        QCOMPARE(manager().importState(), CustomModelImportState::idle());
        // Taken after the cancel, so its own change to idle is included. A state that the worker
        // published later would raise the count.
        const int statesAtCancel = int(recorder.states.size());
        QVERIFY(manager().waitForWorkers(30000));
        // The first round delivers what the worker had queued, the second what the handling of
        // those events may have queued in turn.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();

        QCOMPARE(int(recorder.states.size()), statesAtCancel); // nothing published after the cancel
        QCOMPARE(manager().importState(), CustomModelImportState::idle());
        QCOMPARE(modelFolders(), QStringList());
        QVERIFY(manager().customModels().isEmpty());
        QCOMPARE(trackerRow("mlx-community/tiny")->status, DownloadItem::DownloadStatus::cancelled);
        QVERIFY(console.contains("[CustomModelManager] Cancel requested"));
        if (phase == "installing")
            QVERIFY(console.contains("[CustomModelManager] Import cancelled during install"));
    }

    // Stops the import through DataWipe instead of cancelImport, at a moment when a .part file
    // exists. The manager must report no running import as soon as the call returns, and nothing
    // may remain once the worker has ended.
    void deleteAllDataCancelsARunningImport()
    {
        const CustomModelInfo info = validated("tiny");
        m_hub->fake().setScript("mlx-community/tiny", ::script(R"({"stallAfter": 1000})"));
        manager().setPhasePauses(0, 0);
        QVERIFY(manager().importModel(info));
        QVERIFY(waitFor([&] {
            return manager().currentDownloadDestination().has_value() &&
                   QDirIterator(*manager().currentDownloadDestination(), {"*.part"},
                                QDir::Files | QDir::Hidden, QDirIterator::Subdirectories)
                       .hasNext();
        }));

        DataWipe::stopRunningWork();
        QVERIFY(!manager().isImporting());
        QVERIFY(manager().waitForWorkers(30000));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(manager().importState(), CustomModelImportState::idle());
        QCOMPARE(modelFolders(), QStringList());
        QVERIFY(manager().customModels().isEmpty());
    }

    void cancelWithoutImportOnlyResets()
    {
        // The tracker can still hold rows from earlier tests, so the list is compared with its
        // former content and not with an empty one.
        const auto rowsBefore = DownloadQueueManager::shared().downloads();
        ConsoleCapture console;
        manager().cancelImport();
        QCoreApplication::processEvents();
        QCOMPARE(console.lines(), QStringList{"[CustomModelManager] Cancel requested"});
        QCOMPARE(manager().importState(), CustomModelImportState::idle());
        QCOMPARE(DownloadQueueManager::shared().downloads(), rowsBefore);
    }

    void aSecondImportIsRefusedWhileOneRuns()
    {
        const CustomModelInfo info = validated("tiny");
        // Keeps the first import busy in the installing phase, so that the second call surely
        // meets a running one.
        manager().setPhasePauses(0, 60000);
        QVERIFY(manager().importModel(info));
        QVERIFY(!manager().importModel(info));
        // The first import must still reach installing, which shows that the refused call did not
        // disturb it. It is then cancelled so the test need not sit out the pause.
        QVERIFY(waitFor([&] { return manager().importState().status.kind == StatusKind::installing; }));
        manager().cancelImport();
        QVERIFY(manager().waitForWorkers(30000));
        QCoreApplication::processEvents();
        QVERIFY(manager().customModels().isEmpty());
    }

    void aFailedSaveIsReportedAndUndone()
    {
        const CustomModelInfo info = validated("tiny");
        const QByteArray stored = UserDefaults::standard().dataValue(CustomModelManager::storageKey);
        AtomicFile::injectFailure(AtomicFile::Step::write, ENOSPC);
        const auto final = import(info);
        // Cleared before the first check, because a failing QCOMPARE returns from the method and
        // would skip the clearing.
        AtomicFile::clearFailure();
        QCOMPARE(final.kind, Kind::failed);
        QVERIFY2(final.error->errorDescription().startsWith("Error: The imported model could not be saved: "),
                 qPrintable(final.error->errorDescription()));
        QVERIFY(manager().customModels().isEmpty());
        QCOMPARE(modelFolders(), QStringList());
        QCOMPARE(trackerRow("mlx-community/tiny")->status, DownloadItem::DownloadStatus::failed);
        // Writes the registry once more, now without the injected failure, and reads it back. If
        // the failed import had left its record in memory, the stored bytes would now differ from
        // those taken at the start.
        manager().saveToDisk();
        UserDefaults::standard().reload();
        QCOMPARE(UserDefaults::standard().dataValue(CustomModelManager::storageKey), stored);
    }

    // Three imported models: used yesterday, never used and downloaded last week and last month.
    void evictionFreesExactlyWhatItNames_data()
    {
        // The three models hold 400 (yesterday), 200 (week) and 100 (month) bytes. The longest
        // unused goes first, and the download date counts for a model that was never used: month,
        // week, yesterday.
        QTest::addColumn<qint64>("shortfall"); // bytes missing before any eviction; < 0: there is room
        QTest::addColumn<QString>("inUse");
        QTest::addColumn<bool>("queryFails");
        QTest::addColumn<QStringList>("evicted");
        QTest::addColumn<bool>("imports");
        QTest::newRow("room already") << qint64(-1) << "" << false << QStringList() << true;
        QTest::newRow("exactly enough free") << qint64(0) << "" << false << QStringList() << true;
        // Removing month frees exactly the 100 missing bytes, which is enough. With 101 missing,
        // week has to go as well, although that frees 300.
        QTest::newRow("one model") << qint64(100) << "" << false << QStringList{"owner/month"} << true;
        QTest::newRow("one byte more")
            << qint64(101) << "" << false << QStringList{"owner/month", "owner/week"} << true;
        QTest::newRow("all three") << qint64(700) << "" << false
                                   << QStringList{"owner/month", "owner/week", "owner/yesterday"} << true;
        QTest::newRow("loaded model kept")
            << qint64(100) << "owner/month" << false << QStringList{"owner/week"} << true;
        // All three models together free 700 bytes, one too few. Nothing may be deleted when the
        // import could not go ahead anyway.
        QTest::newRow("not enough even so") << qint64(701) << "" << false << QStringList() << false;
        // With week in use only 100 + 400 = 500 bytes can be freed, short of the 600 missing, so
        // the other two stay too.
        QTest::newRow("loaded model would be needed")
            << qint64(600) << "owner/week" << false << QStringList() << false;
        QTest::newRow("free space unknown") << qint64(100) << "" << true << QStringList() << false;
    }
    void evictionFreesExactlyWhatItNames()
    {
        QFETCH(qint64, shortfall);
        QFETCH(QString, inUse);
        QFETCH(bool, queryFails);
        QFETCH(QStringList, evicted);
        QFETCH(bool, imports);
        ManualClock clock;
        Clock::install(&clock);
        const QDateTime now = clock.now();
        struct Seed {
            QString name;
            qint64 size;
            QDateTime downloaded;
            std::optional<QDateTime> used;
        };
        // The first model was downloaded longest ago but used yesterday, so an order by download
        // date alone would wrongly put it first.
        const QList<Seed> seeds{{"owner/yesterday", 400, now.addDays(-60), now.addDays(-1)},
                                {"owner/week", 200, now.addDays(-7), {}},
                                {"owner/month", 100, now.addDays(-30), {}}};
        QJsonArray records;
        QHash<QString, QUuid> ids;
        for (const Seed& s : seeds) {
            CustomModel m;
            m.id = QUuid::createUuid();
            m.huggingFaceId = s.name;
            m.displayName = s.name;
            m.type = CustomModel::ModelType::text;
            m.sizeBytes = s.size;
            m.downloadedAt = s.downloaded;
            m.lastUsedAt = s.used;
            records.append(m.toJson());
            ids.insert(s.name, m.id);
            // One byte is enough here. The sizes that eviction reckons with come from the records,
            // and the folder only has to exist so that its removal can be seen.
            writeFile(CustomModelManager::folderOf(m.id).toStdString() + "/model.safetensors", "w");
        }
        UserDefaults::standard().setValue(CustomModelManager::storageKey,
                                          QJsonDocument(records).toJson(QJsonDocument::Compact));
        manager().loadFromDisk();
        const CustomModelInfo info = validated("tiny");
        // With 100 bytes missing, free space starts at the size less 100 and equals the size once
        // month is gone. A shortfall of -1 starts one byte above the size, so nothing has to go.
        const qint64 base = info.sizeBytes - shortfall;
        // Free space grows by exactly the size of each seeded model whose folder is gone.
        m_freeOverride = [&]() -> std::optional<qint64> {
            if (queryFails)
                return std::nullopt;
            qint64 free = base;
            for (const Seed& s : seeds)
                free += QFileInfo::exists(CustomModelManager::folderOf(ids.value(s.name))) ? 0 : s.size;
            return free;
        };
        // An empty inUse matches none of the seeded models, so all of them may be evicted.
        manager().setInUseProvider([&](const CustomModel& m) { return m.huggingFaceId == inUse; });

        QStringList named;
        // Asks for the plan before importing and compares it in order, longest unused first. The
        // import must then delete exactly the models named here.
        for (const CustomModel& m : manager().modelsToEvict(info.sizeBytes))
            named.append(m.huggingFaceId);
        QCOMPARE(named, evicted);
        ConsoleCapture console;
        const auto final = import(info);
        Clock::install(nullptr);
        QCOMPARE(final.kind, imports ? Kind::completed : Kind::failed);
        if (!imports) {
            // The error carries the free bytes from before any eviction, or 0 when the query gave
            // no answer. The tracker row shows a short fixed text without the numbers.
            QCOMPARE(*final.error,
                     CustomModelError::insufficientStorage(info.sizeBytes, queryFails ? 0 : base));
            QCOMPARE(trackerRow("mlx-community/tiny")->error, std::optional<QString>("Insufficient storage"));
        }
        QStringList gone;
        for (const Seed& s : seeds) {
            const bool folder = QFileInfo::exists(CustomModelManager::folderOf(ids.value(s.name)));
            const bool record = manager().model(ids.value(s.name)).has_value();
            // Folder and record have to go together: neither a record without files nor files
            // without a record may remain.
            QCOMPARE(folder, record);
            if (!record) {
                gone.append(s.name);
                QVERIFY(console.contains("[CustomModelManager] Deleting LRU model to make space: " + s.name));
            }
        }
        // The survivors are checked in the order of the seeds, with yesterday first, while evicted
        // lists month first. Sorting both leaves only the question of which models went.
        gone.sort();
        evicted.sort();
        QCOMPARE(gone, evicted);
    }

    void theRealVolumeAnswers()
    {
        manager().setFreeSpaceProvider({});
        const std::optional<qint64> free = manager().freeStorageBytes();
        // Put back before the checks, since a failing one returns from the method and would leave
        // later tests with the real volume.
        manager().setFreeSpaceProvider([this] { return m_freeOverride ? m_freeOverride() : m_free; });
        QVERIFY(free && *free > 0);
        const qint64 expected = QStorageInfo(CustomModelManager::customModelsDirectory()).bytesAvailable();
        // The two readings are taken at different moments and other processes may write in
        // between, so a difference below 256 MiB is accepted.
        QVERIFY(qAbs(*free - expected) < (qint64(256) << 20));
    }
};

QTEST_GUILESS_MAIN(PipelineTest)
#include "PipelineTest.moc"
