// The image service's downloads: a catalog image model's whole Hub repository into the
// weights cache, its progress texts, cancel, and what a finished download records.

#include "ImageGenerationManager.h"

#include "Core/Download/DownloadQueueManager.h"
#include "Core/Download/RepositoryFolder.h"
#include "Core/Network/SystemInfo.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/Clock.h"
#include "Core/Services/Console.h"

#include <hub/CancelToken.h>
#include <hub/HubClient.h>
#include <hub/HubError.h>

#include <QMetaObject>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

// Shared by m_downloads, m_downloadTask, the pool job and the queued calls, so it lives until the
// last of them lets go, even after a newer download of the same model has taken its place in the
// map. While the job runs, only the token and removeFolder are changed from another thread.
struct ImageGenerationManager::Download {
    ImageGenModel model;
    std::function<void(double)> onProgress;
    DownloadDone done;
    hub::CancelToken cancel;
    // Set before the token by a cancel: the worker removes the folder once it has stopped writing.
    std::atomic<bool> removeFolder{false};
    // Main thread only.
    bool cancelled = false;
    // Tells finishDownload that cancelRunning has already marked the tracker's entry as cancelled.
    bool trackerMarked = false;
};

// Filled by the pool job and copied into the queued finishDownload call. A folder and `cancelled`
// can both be set, when the cancel came after the last file; finishDownload then treats the
// download as cancelled.
struct ImageGenerationManager::DownloadOutcome {
    std::optional<QString> folder; // the finished repository's folder
    QString error;
    bool cancelled = false;
    bool folderRemoved = false;
};

namespace {

const QString kCancelledText = QStringLiteral("The download was cancelled.");

// Hands out a reference, so the setter can assign through it. An empty function means the real
// figure is read.
std::function<quint64()>& memoryProvider()
{
    static std::function<quint64()> installed;
    return installed;
}

// The hub package's message without its component prefix: the user reads it.
QString messageOf(const hub::HubError& error)
{
    QString text = QString::fromStdString(error.what());
    if (text.startsWith(QLatin1String("[hub] ")))
        text.remove(0, 6);
    return text;
}

// One lock per repository: a download of a repository waits until a cancelled one has stopped
// and taken its folder away, so the two never write, or remove, the same files.
std::shared_ptr<std::mutex> repositoryLock(const QString& huggingFaceId)
{
    // `guard` protects the map only; the repository's own mutex is locked by the caller. The map
    // holds weak pointers, so a mutex lasts as long as some job holds it, and the next job after
    // that gets a fresh one.
    static std::mutex guard;
    static std::map<QString, std::weak_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    std::shared_ptr<std::mutex> held = locks[huggingFaceId].lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        locks[huggingFaceId] = held;
    }
    return held;
}

// The pointer leads into the list behind availableModels(), so use it at once and don't keep it
// across syncModelsFromBackend().
const ImageGenModel* catalogEntry(const QString& id)
{
    for (const ImageGenModel& m : ImageGenerationManager::availableModels()) {
        if (m.id == id)
            return &m;
    }
    return nullptr;
}

// Only the status `downloading` counts: an entry that is listed but has ended does not block a new
// download.
bool trackerIsDownloading(const QString& id)
{
    for (const DownloadItem& item : DownloadQueueManager::shared().downloads()) {
        if (item.id == id && item.status == DownloadItem::DownloadStatus::downloading)
            return true;
    }
    return false;
}

} // namespace

ImageGenerationManager::~ImageGenerationManager()
{
    // The jobs capture `this`, so they must be over before any member goes. Cancelling every token
    // first keeps the wait short. The results they queue are dropped with this object, so `done`
    // is not called for them.
    for (const auto& download : std::as_const(m_downloads))
        download->cancel.cancel();
    m_downloadPool.waitForDone();
}

void ImageGenerationManager::setPhysicalMemoryProvider(std::function<quint64()> provider)
{
    memoryProvider() = std::move(provider);
}

double ImageGenerationManager::physicalMemoryGiB()
{
    // The divisor is 1024 cubed: 8589934592 bytes give 8.0.
    const quint64 bytes = memoryProvider() ? memoryProvider()() : SystemInfo::physicalMemoryBytes();
    return double(bytes) / 1073741824.0;
}

QString ImageGenerationManager::speedText(double megabytesPerSecond)
{
    // Below 1 MB per second the text changes to whole kilobytes: 0.5 gives "512 KB/s".
    if (megabytesPerSecond >= 1)
        return QString::asprintf("%.1f MB/s", megabytesPerSecond);
    return QString::asprintf("%.0f KB/s", megabytesPerSecond * 1024);
}

QString ImageGenerationManager::remainingText(double seconds)
{
    // An infinite, undefined or negative estimate gives an empty text.
    if (!std::isfinite(seconds) || seconds < 0)
        return {};
    // Whole parts stay doubles: a huge estimate never becomes an integer that overflows.
    const auto whole = [](double value) { return QString::number(std::trunc(value), 'f', 0); };
    if (seconds < 60)
        return QString::asprintf("%.0fs left", seconds);
    // 125 seconds give "2m 5s left".
    if (seconds < 3600)
        return whole(seconds / 60) + QStringLiteral("m ") + whole(std::fmod(seconds, 60.0)) +
               QStringLiteral("s left");
    // From an hour on the seconds are dropped: 7500 gives "2h 5m left".
    return whole(seconds / 3600) + QStringLiteral("h ") + whole(std::fmod(seconds, 3600.0) / 60) +
           QStringLiteral("m left");
}

void ImageGenerationManager::updateDownloadStats(double progress)
{
    // Speed is the share gained since the last sample times the model's size. For a 4 GB model
    // that goes from 0.25 to 0.5 in 64 seconds: 0.25 * 4096 / 64 = 16 MB/s, and the other 2048 MB
    // need 128 seconds, "2m 8s left".
    const QDateTime now = Clock::current().now();
    const double elapsed = m_lastProgressTime.msecsTo(now) / 1000.0;
    // The last sample stays in place here, so the interval grows over several quick reports until
    // it reaches half a second.
    if (elapsed < 0.5)
        return;
    const double delta = progress - m_lastProgressValue;
    if (delta > 0) {
        const double sizeMB = m_currentModelSizeGB * 1024;
        const double speed = delta * sizeMB / elapsed;
        // Without a known size there is no speed to show: both texts stay as they were.
        if (std::isfinite(speed) && speed > 0) {
            m_downloadSpeed = speedText(speed);
            m_downloadRemaining = remainingText((1 - progress) * sizeMB / speed);
        }
    }
    // The baseline moves even when progress stood still, so the next speed covers the latest
    // interval only; the old texts stay until then.
    m_lastProgressTime = now;
    m_lastProgressValue = progress;
    emit downloadStateChanged();
}

void ImageGenerationManager::downloadModel(const ImageGenModel& model, std::function<void(double)> onProgress,
                                           DownloadDone done)
{
    // The tracker learns of a new download a moment later: this service's own runs count too.
    const auto running = m_downloads.constFind(model.id);
    // A cancelled run may still be in m_downloads while its worker stops. It does not block a new
    // start: the new job waits for it at the repository lock.
    const bool downloading =
        trackerIsDownloading(model.id) || (running != m_downloads.constEnd() && !(*running)->cancelled);
    std::optional<ImageGenError> refusal;
    // The first reason that applies is the one reported, and a refusal leaves the download fields
    // and the tracker untouched.
    if (downloading)
        refusal = ImageGenError::alreadyDownloading();
    else if (m_isLoading)
        refusal = ImageGenError::modelLoading();
    else if (m_isGenerating)
        refusal = ImageGenError::alreadyGenerating();
    else if (physicalMemoryGiB() < double(model.minRAMGB))
        refusal = ImageGenError::insufficientRAM(int(model.minRAMGB));
    if (refusal) {
        // Queued, so `done` runs after downloadModel has returned, as it does for a download that
        // was started.
        QMetaObject::invokeMethod(
            this,
            [done = std::move(done), refusal] {
                if (done)
                    done(DownloadFailure{refusal->errorDescription(), refusal, false});
            },
            Qt::QueuedConnection);
        return;
    }

    // The fields move to this model even if another model is still downloading. That one goes on
    // and reports to its own callback and to the tracker.
    m_isDownloading = true;
    m_currentDownloadingModel = model.id;
    m_downloadProgress = 0;
    setErrorMessage(std::nullopt);
    m_downloadSpeed.clear();
    m_downloadRemaining.clear();
    // The first speed sample is measured from here, with progress 0.
    m_lastProgressTime = Clock::current().now();
    m_lastProgressValue = 0;
    m_currentModelSizeGB = model.sizeGB;
    emit downloadStateChanged();
    DownloadQueueManager::shared().addDownload(model.id, model.name, model.huggingFaceId,
                                               DownloadItem::DownloadType::imageGen);

    auto download = std::make_shared<Download>();
    download->model = model;
    download->onProgress = std::move(onProgress);
    download->done = std::move(done);
    // Replaces a cancelled run of the same model, if one is left. That run later finds another
    // pointer under its id and leaves the new one's entries alone.
    m_downloads.insert(model.id, download);
    m_downloadTask = download;
    startDownload(download);
}

void ImageGenerationManager::startDownload(const std::shared_ptr<Download>& download)
{
    // Read before the job starts and captured by value, so the worker uses the folder that was
    // valid at the start.
    const QString base = AppPaths::weightsCache();
    m_downloadPool.start([this, download, base] {
        const QString hubId = download->model.huggingFaceId;
        DownloadOutcome outcome;
        {
            // Declared before the guard, so the mutex is still alive when the guard unlocks it.
            const std::shared_ptr<std::mutex> lock = repositoryLock(hubId);
            std::lock_guard held(*lock);
            Console::line(QStringLiteral("[ImageGen] Downloading model: ") + hubId);
            try {
                // The wait for the lock can be long. A download cancelled meanwhile ends here,
                // before it fetches anything, and takes the same way out as one stopped midway.
                if (download->cancel.isCancelled())
                    throw hub::HubError(hub::HubErrorKind::Cancelled, "download cancelled");
                hub::HubClientOptions options;
                options.downloadBase = fs::path(base.toStdString());
                const hub::HubClient client(options);
                // No file patterns: every file of the repository. Nothing of it is ever run.
                const fs::path folder = client.snapshot(
                    hubId.toStdString(), "main", {},
                    [this, download](const hub::DownloadProgress& progress) {
                        // Only the number is captured: the progress object is a reference that
                        // need not outlive this callback.
                        const double fraction = progress.fraction();
                        QMetaObject::invokeMethod(
                            this, [this, download, fraction] { applyProgress(download, fraction); },
                            Qt::QueuedConnection);
                    },
                    &download->cancel);
                outcome.folder = QString::fromStdString(folder.string());
            } catch (const hub::HubError& error) {
                outcome.error = messageOf(error);
            } catch (const std::exception& error) {
                outcome.error = QString::fromUtf8(error.what());
            }
            // The token decides, not the kind of error, so a cancel that arrives just after the
            // snapshot finished still counts.
            if (download->cancel.isCancelled()) {
                outcome.cancelled = true;
                // Nothing writes into the folder any more, and no other download of this
                // repository may start before it is gone.
                if (download->removeFolder.load()) {
                    deleteModelCache(hubId);
                    outcome.folderRemoved = true;
                    Console::line(QStringLiteral("[ImageGen] Cleaned up partial download for: ") +
                                  download->model.name);
                }
            }
        }
        // The lock is released by now, so a waiting download of the same repository can begin
        // before finishDownload runs.
        QMetaObject::invokeMethod(
            this, [this, download, outcome] { finishDownload(download, outcome); }, Qt::QueuedConnection);
    });
}

void ImageGenerationManager::applyProgress(const std::shared_ptr<Download>& download, double fraction)
{
    const QString& id = download->model.id;
    if (download->cancelled || m_downloads.value(id) != download)
        return; // a late report of a cancelled or replaced download
    // The service's fields follow the most recently started download.
    const bool followed = m_downloadTask == download && m_currentDownloadingModel == id;
    // False for an older download that runs beside a newer one. Its fraction still reaches its
    // callback and the tracker, but without speed and time texts, since those belong to the newer
    // one.
    if (followed) {
        m_downloadProgress = fraction;
        emit downloadStateChanged();
        updateDownloadStats(fraction);
    }
    if (download->onProgress)
        download->onProgress(fraction);
    DownloadQueueManager::shared().updateProgress(id, fraction, followed ? m_downloadSpeed : QString(),
                                                  followed ? m_downloadRemaining : QString());
}

void ImageGenerationManager::finishDownload(const std::shared_ptr<Download>& download,
                                            const DownloadOutcome& outcome)
{
    const ImageGenModel& model = download->model;
    // False when a newer download of the same model has replaced this one. The map entry and the
    // tracker's entry then belong to the newer one.
    const bool latest = m_downloads.value(model.id) == download;
    if (latest)
        m_downloads.remove(model.id);
    if (m_downloadTask == download)
        m_downloadTask.reset();
    DownloadQueueManager& tracker = DownloadQueueManager::shared();
    // The second flag catches a cancel made after the worker had last looked at the token but
    // before this call ran.
    const bool cancelled = outcome.cancelled || download->cancelled;

    if (!cancelled && outcome.folder) {
        Console::line(QStringLiteral("[ImageGen] ✅ Model downloaded to: ") + *outcome.folder);
        m_downloadedModels.insert(model.id);
        m_downloadedModelInfos.insert(model.id, model.huggingFaceId);
        saveDownloadedModels();
        saveDownloadedModelInfos();
        emit downloadedModelsChanged();
        if (latest)
            tracker.markCompleted(model.id);
        if (!m_downloads.contains(model.id))
            resetDownloadState(model.id, 1.0);
        Console::line(QStringLiteral("[ImageGen] Model ready: ") + model.name);
        if (download->done)
            download->done(std::nullopt);
        return;
    }

    const QString error = cancelled ? kCancelledText : outcome.error;
    Console::line(QStringLiteral("[ImageGen] ❌ Download failed: ") + error);
    if (cancelled) {
        // Finished just as it was cancelled: its folder goes now, unless a new download of
        // the model has taken it over.
        if (download->removeFolder.load() && !outcome.folderRemoved && !m_downloads.contains(model.id))
            deleteModelCache(model.huggingFaceId, FolderRemoval::inBackground);
        // Reached when cancelRunning left the tracker alone, for a model outside the catalog or
        // one already recorded as downloaded.
        if (latest && !download->trackerMarked)
            tracker.markCancelled(model.id);
    } else {
        setErrorMessage(error);
        if (latest)
            tracker.markFailed(model.id, error);
    }
    // A new download of the same model, started after this one was cancelled, keeps its fields.
    if (!m_downloads.contains(model.id))
        resetDownloadState(model.id, 0);
    // Called last, so the callback finds the map, the tracker and the fields already settled.
    if (download->done)
        download->done(DownloadFailure{error, std::nullopt, cancelled});
}

void ImageGenerationManager::resetDownloadState(const QString& modelId, double finalProgress)
{
    // After cancelDownload() no model is followed, so the late end of that download stops here and
    // its fields are not reset twice.
    if (m_currentDownloadingModel != modelId)
        return;
    for (const DownloadItem& item : DownloadQueueManager::shared().downloads()) {
        if (item.id != modelId && item.status == DownloadItem::DownloadStatus::downloading)
            return;
    }
    m_isDownloading = false;
    m_downloadProgress = finalProgress;
    m_currentDownloadingModel.reset();
    m_downloadSpeed.clear();
    m_downloadRemaining.clear();
    emit downloadStateChanged();
}

// Only asks the worker to stop and does not wait. The entry stays in m_downloads, and `done` is
// called, once finishDownload runs.
void ImageGenerationManager::cancelRunning(const std::shared_ptr<Download>& download)
{
    const ImageGenModel& model = download->model;
    download->cancelled = true;
    // Only a catalog model's partial folder goes; a model recorded as downloaded keeps its files.
    if (catalogEntry(model.id) && !m_downloadedModels.contains(model.id)) {
        download->removeFolder.store(true);
        download->trackerMarked = true;
        DownloadQueueManager::shared().markCancelled(model.id);
    }
    download->cancel.cancel();
}

void ImageGenerationManager::cancelDownload()
{
    if (!m_isDownloading)
        return;
    Console::line(QStringLiteral("[ImageGen] Cancelling download..."));
    // Taking the task out of the member means a second cancel can't reach it again, while the
    // local pointer keeps it alive.
    if (const std::shared_ptr<Download> task = std::exchange(m_downloadTask, nullptr);
        task && !task->cancelled)
        cancelRunning(task);
    else if (m_currentDownloadingModel && catalogEntry(*m_currentDownloadingModel) &&
             !m_downloads.contains(*m_currentDownloadingModel) &&
             !m_downloadedModels.contains(*m_currentDownloadingModel)) {
        // Nothing runs for it any more: what is left of it can go at once.
        deleteModelCache(catalogEntry(*m_currentDownloadingModel)->huggingFaceId);
        DownloadQueueManager::shared().markCancelled(*m_currentDownloadingModel);
    }
    // The fields go to rest at once, before the worker has stopped.
    m_isDownloading = false;
    m_downloadProgress = 0;
    m_currentDownloadingModel.reset();
    m_downloadSpeed.clear();
    m_downloadRemaining.clear();
    emit downloadStateChanged();
    setErrorMessage(std::nullopt);
    Console::line(QStringLiteral("[ImageGen] Download cancelled"));
}

void ImageGenerationManager::cancelDownload(const QString& modelId)
{
    const std::shared_ptr<Download> download = m_downloads.value(modelId);
    // With no live run under this id, or when it is the most recent one, the general cancel does
    // the work, but only if the fields still follow this model.
    if (!download || download->cancelled || download == m_downloadTask) {
        if (m_currentDownloadingModel == modelId)
            cancelDownload();
        return;
    }
    // An earlier download that the service's fields no longer follow: they stay as they are.
    Console::line(QStringLiteral("[ImageGen] Cancelling download..."));
    cancelRunning(download);
    Console::line(QStringLiteral("[ImageGen] Download cancelled"));
}

void ImageGenerationManager::setErrorMessage(const std::optional<QString>& message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}
