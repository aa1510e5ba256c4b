/*
 * Runs image-model downloads without a window and compares four views of each: the image service's
 * fields, the download tracker's rows, the files on disk and the console lines. The service and
 * the tracker are process-wide singletons, so cleanup() resets them after each test and data row.
 * Finished collects what a download reports to its caller, waitFor waits for a condition, and
 * drain() lets queued tracker changes arrive. The service's own fields change during the call,
 * while the rows may follow later, which is why rows are read after a wait or a drain. Tests that
 * complete a download also delete the model again.
 */
#include "ConsoleCapture.h"
#include "Core/AI/ModelManager.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/Clock.h"
#include "Features/Download/DownloadQueueModel.h"
#include "Features/Settings/DataWipe.h"
#include "ImportFixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace ImportFixtures;
using Failure = ImageGenerationManager::DownloadFailure;
using Status = DownloadItem::DownloadStatus;

namespace {

// Held in 64 bits because the memory sizes built from it, such as 16 * kGiB, exceed 32 bits.
constexpr quint64 kGiB = quint64(1) << 30;
constexpr size_t kWeightBytes = 1 << 20;

ImageGenerationManager& images()
{
    return ImageGenerationManager::shared();
}

DownloadQueueManager& tracker()
{
    return DownloadQueueManager::shared();
}

// An empty minRAM means that the model has no memory minimum. The name is the id in capitals, so
// log lines and rows show which of the two was used: "sd-tiny" becomes "SD-TINY".
MLXModel imageEntry(const QString& id, const QString& hubId, std::optional<qint64> minRAM,
                    double sizeGB = 0.01)
{
    MLXModel m;
    m.id = id;
    m.name = id.toUpper();
    m.huggingFaceId = hubId;
    m.sizeGB = sizeGB;
    m.minRAM = minRAM;
    m.category = MLXModel::ModelCategory::creative;
    m.capabilities = {"text-to-image"};
    m.platforms = {"mac"};
    return m;
}

// Reads the list the image service built from the catalog, so syncModelsFromBackend() must have
// run. An unknown id gives a default-constructed model, not an error.
ImageGenModel catalogModel(const QString& id)
{
    for (const ImageGenModel& m : ImageGenerationManager::availableModels()) {
        if (m.id == id)
            return m;
    }
    return {};
}

// Returns a copy taken at the moment of the call, so a later change needs a new call. It is empty
// when the tracker has no such row; check that before reading a field.
std::optional<DownloadItem> row(const QString& id)
{
    for (const DownloadItem& item : tracker().downloads()) {
        if (item.id == id)
            return item;
    }
    return std::nullopt;
}

// Lets queued work run without waiting for any condition. Several passes give events that were
// posted during an earlier pass their turn too.
void drain()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

QString folderOf(const QString& hubId)
{
    return QDir(AppPaths::weightsCache()).filePath(hubId);
}

// An unreadable file gives the same empty result as an empty one, so a missing record file simply
// contains no ids.
QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether either bookkeeping file names the model.
bool recordedOnDisk(const QString& id)
{
    // The quotes keep the match to whole strings: "stall" in quotes is not found inside
    // "pics/stall".
    const QByteArray quoted = '"' + id.toUtf8() + '"';
    return fileText(ImageGenerationManager::downloadedModelsPath()).contains(quoted) ||
           fileText(ImageGenerationManager::downloadedModelInfosPath()).contains(quoted);
}

// One download's end as its caller sees it.
struct Finished {
    // Set last by the done callback, so whoever sees it true can read failure as well. Afterwards
    // an empty failure means success.
    bool ended = false;
    std::optional<Failure> failure;
    QList<double> progress;

    // The callbacks hold a pointer to this object, so it must neither move nor go away while a
    // download can still call them. That is why the tests wait for ended before they return.
    ImageGenerationManager::DownloadDone done()
    {
        return [this](std::optional<Failure> f) {
            failure = f;
            ended = true;
        };
    }
    std::function<void(double)> onProgress()
    {
        return [this](double fraction) { progress.append(fraction); };
    }
};

} // namespace

// Image-model downloads through the image service against the fake Hub: the checks before a
// download and their order, what a finished, failed or cancelled download records, delete, the
// download panel's retry, and the speed and time-left texts.
class ImageDownloadTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Hub> m_hub;

    // Walks over a copy because removeDownload() changes the list it would otherwise be iterating.
    void clearTracker()
    {
        for (const DownloadItem& item : QList<DownloadItem>(tracker().downloads()))
            tracker().removeDownload(item.id);
        drain();
    }

private slots:
    // The repositories are written before any download can ask for them, and the catalog is
    // applied before the sync that turns it into the image service's list. With 32 GiB reported,
    // the 16 GB minimum of "sd-tiny" is met unless a test lowers the memory.
    void initTestCase()
    {
        m_hub = std::make_unique<Hub>();
        for (const char* repo : {"pics/sd-tiny", "pics/stall", "pics/broken"})
            writeImageRepo(m_hub->repo(repo), kWeightBytes);
        ImageGenerationManager::setPhysicalMemoryProvider([] { return 32 * kGiB; });
        // "stall" is listed as 1 GB although its files are small, so the speed texts can be worked
        // out in round numbers: half of it is 512 MB.
        ModelManager::shared().applyCatalog({imageEntry("sd-tiny", "pics/sd-tiny", 16),
                                             imageEntry("stall", "pics/stall", std::nullopt, 1.0),
                                             imageEntry("broken", "pics/broken", std::nullopt)});
        ImageGenerationManager::syncModelsFromBackend();
    }

    // Runs after failed tests too, so a download or flag left behind cannot make the next test's
    // download be refused.
    void cleanup()
    {
        // Drops the ManualClock that one test installs, which is a local variable of that test.
        Clock::install(nullptr);
        m_hub->fake().clearScripts();
        images().forceResetState();
        images().setIsLoading(false);
        images().setIsGenerating(false);
        ImageGenerationManager::setPhysicalMemoryProvider([] { return 32 * kGiB; });
        clearTracker();
    }

    // Each row leaves the conditions of all later checks failing as well, so the text that comes
    // back shows which check ran first. The last row has nothing but the memory left to refuse.
    void checksRefuseInOrderAndChangeNothing_data()
    {
        QTest::addColumn<bool>("trackerDownloading");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<bool>("generating");
        QTest::addColumn<quint64>("memory");
        QTest::addColumn<QString>("expected");
        // The minimum of "sd-tiny" in bytes, 17179869184. The rows use one byte less, and the next
        // test uses exactly this value and passes.
        const quint64 edge = 16 * kGiB;
        QTest::newRow("downloading before all")
            << true << true << true << edge - 1 << "A download is already in progress.";
        QTest::newRow("loading before generating")
            << false << true << true << edge - 1 << "Please wait - a model is currently loading.";
        QTest::newRow("generating before memory")
            << false << false << true << edge - 1 << "An image is already being generated.";
        QTest::newRow("one byte below the minimum")
            << false << false << false << edge - 1 << "This model requires 16GB+ RAM.";
    }

    void checksRefuseInOrderAndChangeNothing()
    {
        QFETCH(bool, trackerDownloading);
        QFETCH(bool, loading);
        QFETCH(bool, generating);
        QFETCH(quint64, memory);
        QFETCH(QString, expected);
        ImageGenerationManager::setPhysicalMemoryProvider([memory] { return memory; });
        // The service itself is idle here: a tracker row for an image model is enough to make it
        // refuse.
        if (trackerDownloading) {
            tracker().addDownload("sd-tiny", "SD-TINY", "pics/sd-tiny", DownloadItem::DownloadType::imageGen);
            drain();
        }
        images().setIsLoading(loading);
        images().setIsGenerating(generating);
        // Counted after the setup, which may have added a row itself, so the later comparison
        // shows whether the refused call added another.
        const int rows = tracker().downloads().size();

        ConsoleCapture console;
        Finished finished;
        images().downloadModel(catalogModel("sd-tiny"), {}, finished.done());
        QVERIFY(waitFor([&] { return finished.ended; }));
        // The refusal flag sets a download that was turned away before it started apart from one
        // that failed or was cancelled on the way.
        QVERIFY(finished.failure && finished.failure->refusal);
        QCOMPARE(finished.failure->description, expected);
        QVERIFY(!finished.failure->cancelled);
        drain();
        QVERIFY(!images().isDownloading());
        QVERIFY(!images().currentDownloadingModel());
        QCOMPARE(tracker().downloads().size(), rows);
        QVERIFY(console.lines().isEmpty());
        // Together with the silent console and the unchanged row count, this shows that the checks
        // come before any work: not even a folder has been made.
        QVERIFY(!QFileInfo::exists(folderOf("pics/sd-tiny")));
    }

    void aDownloadRecordsTheModelAndFollowsTheTrackerAndDelete()
    {
        // Exactly the minimum passes; a failed row of the same model does not block.
        ImageGenerationManager::setPhysicalMemoryProvider([] { return 16 * kGiB; });
        // Leaves a row with the same id behind in the failed state, the way an earlier attempt
        // would.
        tracker().addDownload("sd-tiny", "SD-TINY", "pics/sd-tiny", DownloadItem::DownloadType::imageGen);
        tracker().markFailed("sd-tiny", "earlier");
        drain();
        fakehub::RepoScript throttle;
        // At 65536 bytes every 20 ms, one MiB takes sixteen chunks, about 320 ms, so the row can
        // be seen in its downloading state before the end.
        throttle.slowChunkBytes = 65536;
        throttle.slowChunkDelayMs = 20;
        m_hub->fake().setScript("pics/sd-tiny", throttle);

        ConsoleCapture console;
        Finished finished;
        images().downloadModel(catalogModel("sd-tiny"), finished.onProgress(), finished.done());
        // Checked with no wait in between: the service marks itself busy inside downloadModel(),
        // so a second call right after it would already find a download in progress.
        QVERIFY(images().isDownloading());
        QCOMPARE(images().currentDownloadingModel(), QString("sd-tiny"));
        QVERIFY(waitFor([] { return row("sd-tiny") && row("sd-tiny")->status == Status::downloading; }));
        QCOMPARE(row("sd-tiny")->type, DownloadItem::DownloadType::imageGen);
        // The row's modelId holds the hub path, while its id is the catalog id. Mixing them up
        // would break lookups by id.
        QCOMPARE(row("sd-tiny")->modelId, QString("pics/sd-tiny"));
        QVERIFY(waitFor([&] { return finished.ended; }));
        // The message reads the failure only if there is one, because the optional is empty after
        // a success.
        QVERIFY2(!finished.failure, qPrintable(finished.failure ? finished.failure->description : ""));

        // Progress came on the way, in order, inside 0...1.
        QVERIFY(!finished.progress.isEmpty());
        // Equal neighbours are allowed, so a repeated fraction is fine but a step back is not. As
        // the list is sorted, checking its first and last values covers the whole range.
        QVERIFY(std::is_sorted(finished.progress.begin(), finished.progress.end()));
        QVERIFY(finished.progress.first() >= 0 && finished.progress.last() <= 1);
        // Recorded in memory and in both files, the row completed, the fields at rest.
        QVERIFY(images().downloadedModels().contains("sd-tiny"));
        // The two records differ in shape: a list of ids, and a map from id to hub path. Both are
        // checked in memory and then in their files, as an array and an object.
        QCOMPARE(images().downloadedModelInfos().value("sd-tiny"), QString("pics/sd-tiny"));
        QVERIFY(QJsonDocument::fromJson(fileText(ImageGenerationManager::downloadedModelsPath()))
                    .array()
                    .contains(QJsonValue("sd-tiny")));
        QCOMPARE(QJsonDocument::fromJson(fileText(ImageGenerationManager::downloadedModelInfosPath()))
                     .object()
                     .value("sd-tiny")
                     .toString(),
                 QString("pics/sd-tiny"));
        // The caller's done callback can come before the row has changed, hence the wait.
        QVERIFY(waitFor([] { return row("sd-tiny")->status == Status::completed; }));
        QCOMPARE(row("sd-tiny")->progress, 1.0);
        QVERIFY(!images().isDownloading());
        QCOMPARE(images().downloadProgress(), 1.0);
        QVERIFY(!images().currentDownloadingModel());
        QVERIFY(QFileInfo(folderOf("pics/sd-tiny") + "/unet/diffusion_pytorch_model.safetensors").isFile());
        QVERIFY(QFileInfo(folderOf("pics/sd-tiny") + "/model_index.json").isFile());
        const QStringList lines = console.lines();
        const int start = lines.indexOf("[ImageGen] Downloading model: pics/sd-tiny");
        const int done = lines.indexOf("[ImageGen] ✅ Model downloaded to: " + folderOf("pics/sd-tiny"));
        const int ready = lines.indexOf("[ImageGen] Model ready: SD-TINY");
        // indexOf() gives -1 for a missing line, so this one chain proves that all three lines
        // exist and come in this order.
        QVERIFY(start >= 0 && start < done && done < ready);

        // Delete: the folder and both records go; a neighbour in the cache stays.
        writeFile(fs::path(folderOf("pics/keep").toStdString()) / "sentinel", "x");
        console.clear();
        // Deleting finishes within the call, so the folder, the records and the log can be checked
        // at once.
        images().deleteModel("sd-tiny");
        QVERIFY(!QFileInfo::exists(folderOf("pics/sd-tiny")));
        QVERIFY(QFileInfo(folderOf("pics/keep") + "/sentinel").isFile());
        QVERIFY(!images().downloadedModels().contains("sd-tiny"));
        QVERIFY(!recordedOnDisk("sd-tiny"));
        QCOMPARE(console.lines(), (QStringList{"[ImageGen] Deleted cache for: pics/sd-tiny",
                                               "[ImageGen] Deleted model: sd-tiny"}));

        // An id neither recorded nor listed: no folder to look for, both files still saved.
        QFile::remove(ImageGenerationManager::downloadedModelsPath());
        console.clear();
        images().deleteModel("nowhere");
        QCOMPARE(console.lines(),
                 (QStringList{"[ImageGen] ⚠️ Cannot delete cache - huggingFaceId not found for: nowhere",
                              "[ImageGen] Deleted model: nowhere"}));
        // The file was removed just before the call, so its presence now proves that deleteModel()
        // saved it even though there was nothing to delete.
        QVERIFY(QFileInfo::exists(ImageGenerationManager::downloadedModelsPath()));
    }

    // Covers the case where the service must not report itself idle, because the tracker still has
    // an active download of another kind.
    void aCompletionLeavesTheFieldsWhileAnotherDownloadRuns()
    {
        // A row of type llm does not block an image download, unlike the imageGen row in the
        // refusal test.
        tracker().addDownload("llm-x", "LLM X", "org/llm-x", DownloadItem::DownloadType::llm);
        drain();
        Finished finished;
        images().downloadModel(catalogModel("sd-tiny"), {}, finished.done());
        QVERIFY(waitFor([&] { return finished.ended; }));
        QVERIFY(!finished.failure);
        QVERIFY(images().downloadedModels().contains("sd-tiny"));
        // The image model is already recorded, yet the busy fields keep their values. cleanup()
        // resets them through forceResetState().
        QVERIFY(images().isDownloading());
        QCOMPARE(images().currentDownloadingModel(), QString("sd-tiny"));
        images().deleteModel("sd-tiny");
    }

    void aFailedDownloadIsMarkedWithItsTextAndRetriesFromThePanel()
    {
        // One file of the repository answers 404 while the rest are served, so the download starts
        // normally and fails on the way.
        m_hub->fake().setScript("pics/broken",
                                fakehub::RepoScript::fromJson(nlohmann::json::parse(
                                    R"({"fileStatus": {"vae/diffusion_pytorch_model.safetensors": 404}})")));
        ConsoleCapture console;
        Finished finished;
        images().downloadModel(catalogModel("broken"), {}, finished.done());
        QVERIFY(waitFor([&] { return finished.ended; }));
        QVERIFY(finished.failure && !finished.failure->cancelled && !finished.failure->refusal);
        const QString text = finished.failure->description;
        QVERIFY2(text.contains("diffusion_pytorch_model.safetensors"), qPrintable(text));
        // The text is meant for people: it names the file that failed but must not begin with the
        // internal "[hub]" tag. The service, the row and the console then have to carry this same
        // text.
        QVERIFY(!text.startsWith("[hub]"));
        QCOMPARE(images().errorMessage(), text);
        QVERIFY(waitFor([] { return row("broken") && row("broken")->status == Status::failed; }));
        QCOMPARE(row("broken")->error, text);
        QVERIFY(console.contains("[ImageGen] ❌ Download failed: " + text));
        QVERIFY(!images().downloadedModels().contains("broken"));
        QVERIFY(!recordedOnDisk("broken"));
        QVERIFY(!images().isDownloading());

        // The panel's failed row starts it again through the image service.
        m_hub->fake().clearScripts();
        // Built after the failure, so its first contents already include the row. cleanup()
        // emptied the tracker before this test, which makes "broken" row 0.
        DownloadQueueModel panel;
        QCOMPARE(panel.data(panel.index(0), DownloadQueueModel::StatusRole).toString(), QString("failed"));
        QVERIFY(panel.data(panel.index(0), DownloadQueueModel::CanRetryRole).toBool());
        // The script is cleared by now, so the retry can succeed. It gets no callback from the
        // test, so the result is read from the service's records and the row.
        panel.retry(0);
        QVERIFY(waitFor([] { return images().downloadedModels().contains("broken"); }));
        QVERIFY(waitFor([] { return row("broken")->status == Status::completed; }));
        QVERIFY(!images().errorMessage());
        images().deleteModel("broken");

        // A failed row of a model the image catalog no longer lists offers no retry.
        tracker().addDownload("gone", "Gone", "pics/gone", DownloadItem::DownloadType::imageGen);
        tracker().markFailed("gone", "x");
        drain();
        DownloadQueueModel later;
        // Confirms that row 0 is the "gone" row before its retry flag is read; otherwise the check
        // could be looking at the row for "broken".
        QCOMPARE(later.data(later.index(0), DownloadQueueModel::NameRole).toString(), QString("Gone"));
        QVERIFY(!later.data(later.index(0), DownloadQueueModel::CanRetryRole).toBool());
    }

    // A cancel has two parts: the fields reset during the call, while the transfer ends and
    // removes its folder some time later. The test starts a second download of the same model
    // between the two.
    void cancelRemovesThePartialFolderAndANewDownloadKeepsItsOwn()
    {
        fakehub::RepoScript stall;
        // Half of the file is 524288 bytes, reached after 32 chunks. The transfer then hangs, so
        // it cannot finish before the cancel.
        stall.stallAfter = kWeightBytes / 2;
        stall.slowChunkBytes = 16384;
        stall.slowChunkDelayMs = 20;
        m_hub->fake().setScript("pics/stall", stall);
        writeFile(fs::path(folderOf("pics/keep").toStdString()) / "sentinel", "x");

        ConsoleCapture console;
        Finished first;
        images().downloadModel(catalogModel("stall"), first.onProgress(), first.done());
        // Progress above zero shows that data has arrived, so there is a partial folder for the
        // cancel to remove.
        QVERIFY(waitFor([&] { return !first.progress.isEmpty() && first.progress.last() > 0; }));
        QVERIFY(QFileInfo::exists(folderOf("pics/stall")));

        images().cancelDownload();
        // No event loop runs between the cancel and these checks, so the fields have to be reset
        // by the call itself. The row is checked after drain() instead.
        QVERIFY(!images().isDownloading());
        QCOMPARE(images().downloadProgress(), 0.0);
        QVERIFY(!images().currentDownloadingModel());
        QVERIFY(images().downloadSpeed().isEmpty() && images().downloadRemaining().isEmpty());
        // A cancel is not a failure, so it leaves no error text behind for the user.
        QVERIFY(!images().errorMessage());
        QVERIFY(console.contains("[ImageGen] Cancelling download..."));
        QVERIFY(console.contains("[ImageGen] Download cancelled"));
        drain();
        QCOMPARE(row("stall")->status, Status::cancelled);

        // Started again at once: it waits until the cancelled one has taken its folder away,
        // then downloads into a folder of its own.
        m_hub->fake().clearScripts();
        // A separate Finished for each download, since both are pending at once and each must
        // report its own end.
        Finished second;
        images().downloadModel(catalogModel("stall"), {}, second.done());
        QVERIFY(images().isDownloading());
        // The first download ends after the second has been requested; its late cleanup is exactly
        // what could harm the new one.
        QVERIFY(waitFor([&] { return first.ended; }));
        QVERIFY(first.failure && first.failure->cancelled);
        QVERIFY(console.contains("[ImageGen] Cleaned up partial download for: STALL"));
        QVERIFY(console.contains("[ImageGen] Deleted cache for: pics/stall"));
        // The cancelled one's end leaves the new download's fields and row alone.
        QVERIFY(images().isDownloading());
        QCOMPARE(images().currentDownloadingModel(), QString("stall"));
        QVERIFY(waitFor([&] { return second.ended; }));
        QVERIFY2(!second.failure, qPrintable(second.failure ? second.failure->description : ""));
        QVERIFY(images().downloadedModels().contains("stall"));
        // Had the first download's cleanup run after the second began writing, this file would be
        // missing even though the second reported success.
        QVERIFY(QFileInfo(folderOf("pics/stall") + "/unet/diffusion_pytorch_model.safetensors").isFile());
        QVERIFY(waitFor([] { return row("stall")->status == Status::completed; }));
        QVERIFY(QFileInfo(folderOf("pics/keep") + "/sentinel").isFile());
        images().deleteModel("stall");

        // A cancel with nothing downloading does nothing and says nothing.
        console.clear();
        // Both downloads are over by now, so this call finds nothing to stop.
        images().cancelDownload();
        QVERIFY(console.lines().isEmpty());
    }

    // The wipe has to stop the transfer and not just clear the records, or a running download
    // would write its files back into the cache.
    void deleteAllDataStopsARunningDownload()
    {
        fakehub::RepoScript stall;
        stall.stallAfter = kWeightBytes / 2;
        stall.slowChunkBytes = 16384;
        stall.slowChunkDelayMs = 20;
        m_hub->fake().setScript("pics/stall", stall);
        Finished finished;
        images().downloadModel(catalogModel("stall"), finished.onProgress(), finished.done());
        QVERIFY(waitFor([&] { return !finished.progress.isEmpty() && finished.progress.last() > 0; }));
        // The service is idle as soon as this returns, but the folder is checked after the end
        // callback, since the transfer still needs time to let go of it.
        DataWipe::stopRunningWork();
        QVERIFY(!images().isDownloading());
        QVERIFY(waitFor([&] { return finished.ended; }));
        QVERIFY(finished.failure && finished.failure->cancelled);
        QVERIFY(!QFileInfo::exists(folderOf("pics/stall")));
        QVERIFY(!images().downloadedModels().contains("stall"));
    }

    // Each row pairs a speed with a time to save rows; the two are formatted separately and do not
    // affect each other.
    void speedAndTimeLeftTexts_data()
    {
        QTest::addColumn<double>("megabytesPerSecond");
        QTest::addColumn<QString>("speed");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("remaining");
        // Below 1 MB/s the speed is shown in whole KB: 0.8 * 1024 is 819.2, so "819 KB/s". From
        // 1.0 on it is shown in MB with one decimal.
        QTest::newRow("slow") << 0.8 << "819 KB/s" << 0.0 << "0s left";
        QTest::newRow("one MB") << 1.0 << "1.0 MB/s" << 59.4 << "59s left";
        QTest::newRow("minutes") << 12.34 << "12.3 MB/s" << 90.0 << "1m 30s left";
        // Part seconds are cut off, not rounded: 3599.9 becomes 3599, which is 59 * 60 + 59.
        // Rounding up would have given a full hour.
        QTest::newRow("just under an hour") << 0.001 << "1 KB/s" << 3599.9 << "59m 59s left";
        // From an hour on the seconds are dropped: 3725 is 3600 + 120 + 5, shown as "1h 2m left".
        QTest::newRow("hours") << 250.0 << "250.0 MB/s" << 3725.0 << "1h 2m left";
        // Infinity and not-a-number cannot be turned into whole seconds, so both give an empty
        // text instead of a meaningless time.
        QTest::newRow("no finite estimate")
            << 2.0 << "2.0 MB/s" << std::numeric_limits<double>::infinity() << "";
        QTest::newRow("not a number") << 2.0 << "2.0 MB/s" << std::nan("") << "";
    }

    void speedAndTimeLeftTexts()
    {
        QFETCH(double, megabytesPerSecond);
        QFETCH(QString, speed);
        QFETCH(double, seconds);
        QFETCH(QString, remaining);
        QCOMPARE(ImageGenerationManager::speedText(megabytesPerSecond), speed);
        QCOMPARE(ImageGenerationManager::remainingText(seconds), remaining);
    }

    void theTextsAreSampledEveryHalfSecond()
    {
        // A model of 1 GB that stops sending half-way; time moves only when the test says so.
        ManualClock clock;
        // Installed before the download starts, so that the first sample's time comes from this
        // clock and not from the real one.
        Clock::install(&clock);
        fakehub::RepoScript stall;
        stall.stallAfter = kWeightBytes / 2;
        stall.slowChunkBytes = 16384;
        stall.slowChunkDelayMs = 20;
        m_hub->fake().setScript("pics/stall", stall);
        Finished finished;
        images().downloadModel(catalogModel("stall"), finished.onProgress(), finished.done());
        QVERIFY(waitFor([&] { return !finished.progress.isEmpty() && finished.progress.last() > 0; }));
        // Reports within the first half second leave both texts empty.
        QVERIFY(images().downloadSpeed().isEmpty() && images().downloadRemaining().isEmpty());
        // The row shows progress but no speed, so the row receives progress even when no new
        // sample has been taken.
        QVERIFY(waitFor([] { return row("stall") && row("stall")->progress > 0; }));
        QVERIFY(row("stall")->speed.isEmpty());

        using std::chrono::milliseconds;
        clock.advance(milliseconds(1000));
        // The reports so far took no sample, so this one is measured from the start: 0.5 * 1024 MB
        // in one second is 512 MB/s. The other 512 MB at that speed leave one second.
        images().updateDownloadStats(0.5); // 512 MB in a second
        QCOMPARE(images().downloadSpeed(), QString("512.0 MB/s"));
        QCOMPARE(images().downloadRemaining(), QString("1s left"));
        clock.advance(milliseconds(250));
        // Only 250 ms have passed since the last sample. Had this one counted, 256 MB in a quarter
        // second would have shown 1024.0 MB/s.
        images().updateDownloadStats(0.75); // too soon: nothing changes
        QCOMPARE(images().downloadSpeed(), QString("512.0 MB/s"));
        clock.advance(milliseconds(750));
        // A full second has passed, but progress is still 0.5, so there is no speed to work out.
        // The time of the sample moves on all the same, which the next step depends on.
        images().updateDownloadStats(0.5); // no gain: texts stay, the sample moves
        QCOMPARE(images().downloadSpeed(), QString("512.0 MB/s"));
        clock.advance(milliseconds(2000));
        // 0.25 * 1024 MB over two seconds is 128 MB/s, and the 256 MB left take two more. Measured
        // from the sample before, the span would be three seconds and the speed 85.3 MB/s.
        images().updateDownloadStats(0.75); // 256 MB in the two seconds since the last sample
        QCOMPARE(images().downloadSpeed(), QString("128.0 MB/s"));
        QCOMPARE(images().downloadRemaining(), QString("2s left"));

        // The stalled transfer would not end by itself, and its callbacks point at the local
        // finished, so it is cancelled and waited for before the test returns.
        images().cancelDownload();
        QVERIFY(waitFor([&] { return finished.ended; }));
        QVERIFY(!QFileInfo::exists(folderOf("pics/stall")));
    }
};

// Needs an event loop but no window, so a core application without GUI support is enough and the
// test runs without a display.
QTEST_GUILESS_MAIN(ImageDownloadTest)
#include "ImageDownloadTest.moc"
