/*
 * Keeps the registry of imported models and runs validation and import. A validation fetches the
 * repository's details on a worker and posts the outcome back to the main thread; an import then
 * frees space, downloads into a new folder and registers the model. Worker and main thread share
 * an ImportTask, whose cancel flag both sides check. The registry, the import state and the
 * current task are changed in steps on the main thread, so a worker must post such changes instead
 * of making them itself.
 */
#include "CustomModelManager.h"

#include "Core/AI/LLMEngine.h"
#include "Core/AI/RepositoryDownload.h"
#include "Core/AI/RepositoryInput.h"
#include "Core/AI/RepositoryValidation.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/AtomicFile.h"
#include "Core/Services/Clock.h"
#include "Core/Services/Console.h"
#include "Core/Services/UserDefaults.h"
#include "Shared/JsonConventions.h"

#include <hub/CancelToken.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStorageInfo>
#include <QThread>
#include <QUrl>

#include <algorithm>

namespace {

const QString kLog = QStringLiteral("[CustomModelManager] ");

// Queued even when called from the main thread itself: the call returns before the step runs, and
// steps posted by one worker run in the order they were posted. The step runs in the thread the
// context object belongs to.
void onMain(QObject* context, std::function<void()> step)
{
    QMetaObject::invokeMethod(context, std::move(step), Qt::QueuedConnection);
}

// A model that was never used ranks by its download time, so a fresh import is not taken for the
// oldest entry.
QDateTime lastUse(const CustomModel& m)
{
    return m.lastUsedAt.value_or(m.downloadedAt);
}

} // namespace

// One import: its cancel flag, the registry as it stood at the start and the seams it uses.
struct CustomModelManager::ImportTask {
    CustomModelInfo info;
    // Set on the main thread by cancelImport and polled by the worker, which has to stop and clean
    // up by itself.
    hub::CancelToken cancel;
    // Empty until the worker has picked an id. It is written once, before any step that reads it
    // is posted.
    QString folder;
    QList<CustomModel> evictable; // registry entries not in use when the import started
    std::function<std::optional<qint64>()> freeSpace;
    int verifyPauseMs = 300;
    int installPauseMs = 500;
};

CustomModelManager& CustomModelManager::shared()
{
    // Never deleted, so the `this` captured by workers and queued steps stays valid until the
    // process ends.
    static CustomModelManager* manager = new CustomModelManager; // lives for the process
    return *manager;
}

CustomModelManager::CustomModelManager()
{
    // Allows validations to overlap each other and a running import; outdated validation outcomes
    // are dropped by their number.
    m_workers.setMaxThreadCount(4);
    // The registry must be loaded first, because the cleanup filters the loaded list and stores
    // what is left.
    loadFromDisk();
    cleanupOrphanedModels();
}

QString CustomModelManager::customModelsDirectory()
{
    const QString folder = AppPaths::customModels();
    QDir().mkpath(folder); // a failure shows later, when the folder is used
    return folder;
}

// Creates the parent folder as a side effect but not the model's own, so testing the result for
// existence still tells whether the model is on disk.
QString CustomModelManager::folderOf(const QUuid& id)
{
    return QDir(customModelsDirectory()).filePath(JsonConventions::uuidText(id));
}

std::optional<CustomModel> CustomModelManager::model(const QUuid& id) const
{
    for (const CustomModel& m : m_customModels) {
        if (m.id == id)
            return m;
    }
    return std::nullopt;
}

void CustomModelManager::loadFromDisk()
{
    const QVariant stored = UserDefaults::standard().value(storageKey);
    // With nothing stored, the list in memory stays as it is and no change is announced.
    if (!stored.isValid())
        return;
    QByteArray data = UserDefaults::standard().dataValue(storageKey);
    // Falls back to the text form of the stored value when it yields no bytes.
    if (data.isEmpty())
        data = stored.toString().toUtf8();

    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (!doc.isArray()) {
        const QString error = parseError.error != QJsonParseError::NoError
                                  ? parseError.errorString()
                                  : QStringLiteral("not a JSON array");
        Console::line(kLog + QStringLiteral("Failed to load: ") + error);
        // The list becomes empty here, and the next save would overwrite the stored document, so
        // its bytes are copied to a file first.
        keepUnreadableDocument(data);
        m_customModels.clear();
        emit customModelsChanged();
        return;
    }
    // One bad record costs only itself; the document is kept aside before a save drops it.
    QList<CustomModel> models;
    bool skipped = false;
    for (const QJsonValue& item : doc.array()) {
        QString error = QStringLiteral("an entry is not an object");
        const auto m = item.isObject() ? CustomModel::fromJson(item.toObject(), &error) : std::nullopt;
        if (!m) {
            Console::line(kLog + QStringLiteral("Skipped an unreadable record: ") + error);
            skipped = true;
            continue;
        }
        models.append(*m);
    }
    if (skipped)
        keepUnreadableDocument(data);
    m_customModels = models;
    Console::line(kLog + QStringLiteral("Loaded ") + QString::number(models.size()) +
                  QStringLiteral(" custom models"));
    emit customModelsChanged();
}

// The file name carries the UTC time to the second, which keeps copies from different occasions
// apart. A failed write is only logged, and loading goes on.
void CustomModelManager::keepUnreadableDocument(const QByteArray& data)
{
    if (data.isEmpty())
        return;
    const QString path =
        QDir(AppPaths::applicationSupport())
            .filePath(storageKey + QLatin1Char('-') +
                      Clock::current().now().toUTC().toString(QStringLiteral("yyyyMMddHHmmss")) +
                      QStringLiteral(".unreadable.json"));
    if (const auto failure = AtomicFile::write(path, data))
        Console::line(kLog + QStringLiteral("Could not keep the unreadable registry aside: ") + *failure);
    else
        Console::line(kLog + QStringLiteral("Kept the unreadable registry at: ") + path);
}

// Drops records whose folder is gone, for example when an eviction removed the folder but the
// process ended before the record was. Folders without a record are not touched.
void CustomModelManager::cleanupOrphanedModels()
{
    QList<CustomModel> kept;
    for (const CustomModel& m : m_customModels) {
        if (QFileInfo::exists(folderOf(m.id)))
            kept.append(m);
    }
    if (kept.size() == m_customModels.size())
        return;
    Console::line(kLog + QStringLiteral("Cleaned up ") +
                  QString::number(m_customModels.size() - kept.size()) + QStringLiteral(" orphaned entries"));
    m_customModels = kept;
    saveToDisk();
    emit customModelsChanged();
}

// Writes the whole registry as one compact JSON array, then asks the store for a problem, since
// setValue's own result is not used. The list in memory is unchanged on failure, so a caller that
// needs both to agree must roll back itself, as the import does.
bool CustomModelManager::saveToDisk()
{
    QJsonArray array;
    for (const CustomModel& m : m_customModels)
        array.append(m.toJson());
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setValue(storageKey, QJsonDocument(array).toJson(QJsonDocument::Compact));
    const QString problem = defaults.problem();
    if (!problem.isEmpty()) {
        Console::line(kLog + QStringLiteral("Failed to save: ") + problem);
        return false;
    }
    return true;
}

void CustomModelManager::removeFolder(const QString& folder)
{
    QDir(folder).removeRecursively(); // failures are ignored: the record goes all the same
}

void CustomModelManager::deleteModel(const CustomModel& model)
{
    removeFolder(folderOf(model.id));
    m_customModels.removeIf([&model](const CustomModel& m) { return m.id == model.id; });
    saveToDisk();
    Console::line(kLog + QStringLiteral("Deleted: ") + model.huggingFaceId);
    emit customModelsChanged();
}

void CustomModelManager::updateLoadStatus(const QUuid& id, CustomModel::LoadStatus status,
                                          const std::optional<QString>& error)
{
    for (CustomModel& m : m_customModels) {
        if (m.id != id)
            continue;
        m.loadStatus = status;
        m.errorMessage = error;
        // Only a load that worked counts as a use; a failed attempt does not move the model back
        // in the eviction order.
        if (status == CustomModel::LoadStatus::working)
            m.lastUsedAt = Clock::current().now();
        saveToDisk();
        emit customModelsChanged();
        return;
    }
}

std::optional<qint64> CustomModelManager::freeStorageBytes() const
{
    // An installed provider replaces the real query entirely, including its "unknown" answer.
    return m_freeSpace ? m_freeSpace() : realFreeBytes();
}

std::optional<qint64> CustomModelManager::realFreeBytes()
{
    // The volume the imported models are written to.
    const QStorageInfo volume(customModelsDirectory());
    if (!volume.isValid() || !volume.isReady()) {
        Console::line(kLog + QStringLiteral("Failed to get storage: ") + customModelsDirectory() +
                      QStringLiteral(" is on no readable volume"));
        return std::nullopt;
    }
    return volume.bytesAvailable();
}

void CustomModelManager::setFreeSpaceProvider(std::function<std::optional<qint64>()> provider)
{
    m_freeSpace = std::move(provider);
}

void CustomModelManager::setInUseProvider(std::function<bool(const CustomModel&)> provider)
{
    m_inUse = std::move(provider);
}

// Takes the oldest candidates until the room suffices. With 2 free, 10 required and sizes 3, 4 and
// 5 from oldest to newest, the room grows 2, 5, 9, 14 and all three are planned. With 15 required,
// 14 is still too little and the plan is empty, so nothing is deleted in vain.
QList<CustomModel> CustomModelManager::evictionPlan(QList<CustomModel> candidates,
                                                    std::optional<qint64> freeBytes, qint64 requiredBytes)
{
    // A failed query must not cost the user a model.
    if (!freeBytes || *freeBytes >= requiredBytes)
        return {};
    // Sorts the by-value copy, leaving the caller's list alone. Being stable, it keeps registry
    // order among models with equal times.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CustomModel& a, const CustomModel& b) { return lastUse(a) < lastUse(b); });
    QList<CustomModel> plan;
    qint64 room = *freeBytes;
    for (const CustomModel& m : candidates) {
        if (room >= requiredBytes)
            break;
        plan.append(m);
        // A negative recorded size counts as 0, so it cannot reduce the room already gained.
        room += std::max<qint64>(m.sizeBytes, 0);
    }
    return room >= requiredBytes ? plan : QList<CustomModel>();
}

QList<CustomModel> CustomModelManager::modelsToEvict(qint64 requiredBytes) const
{
    QList<CustomModel> candidates;
    for (const CustomModel& m : m_customModels) {
        const bool inUse = m_inUse ? m_inUse(m) : LLMEngine::shared().currentModelId() == m.huggingFaceId;
        if (!inUse)
            candidates.append(m);
    }
    return evictionPlan(candidates, freeStorageBytes(), requiredBytes);
}

void CustomModelManager::setImportState(const CustomModelImportState& state)
{
    // Setting an equal state emits nothing, so listeners hear only of real changes.
    if (m_importState == state)
        return;
    m_importState = state;
    emit importStateChanged();
}

void CustomModelManager::resetImportState()
{
    setImportState(CustomModelImportState::idle());
}

// Affects only imports started later, because importModel copies both values into its task.
void CustomModelManager::setPhasePauses(int verifyMs, int installMs)
{
    m_verifyPauseMs = verifyMs;
    m_installPauseMs = installMs;
}

bool CustomModelManager::waitForWorkers(int msecs)
{
    // Covers the pool's threads only. Steps they posted to the main thread may still be waiting
    // for the event loop when this returns.
    return m_workers.waitForDone(msecs);
}

void CustomModelManager::validateModel(const QString& text)
{
    // Each call takes a new number, even one that fails right away, so an earlier validation still
    // running can no longer publish. If calls 1 and 2 overlap, the outcome of 1 finds the counter
    // at 2 and is dropped.
    const quint64 number = ++m_validationNumber;
    setImportState(CustomModelImportState::validating());
    const QString hubBase = RepositoryInput::hubBaseUrl();
    const auto id = RepositoryInput::parseHuggingFaceInput(text, QUrl(hubBase));
    if (!id) {
        setImportState(CustomModelImportState::failed(CustomModelError::invalidInput()));
        return;
    }
    for (const CustomModel& m : m_customModels) {
        // The comparison ignores case, so "Owner/Model" is refused when "owner/model" is already
        // registered.
        if (m.huggingFaceId.toLower() == id->toLower()) {
            setImportState(CustomModelImportState::failed(CustomModelError::alreadyExists()));
            return;
        }
    }
    // Copied on the main thread, so the worker never reads m_freeSpace while a setter might be
    // replacing it.
    const auto freeSpace = m_freeSpace ? m_freeSpace : realFreeBytes;
    m_workers.start([this, number, hubBase, id = *id, freeSpace] {
        auto outcome = RepositoryValidation::fetchModelInfo(hubBase, id, nullptr);
        const std::optional<qint64> free = freeSpace();
        onMain(this, [this, number, outcome, free] {
            if (number != m_validationNumber)
                return; // a newer validation owns the state
            if (const auto* error = std::get_if<CustomModelError>(&outcome)) {
                setImportState(CustomModelImportState::failed(*error));
                return;
            }
            const CustomModelInfo& info = std::get<CustomModelInfo>(outcome);
            // The first failing check decides the error: format, then architecture, then storage.
            // Unknown free space counts as 0 here and so fails for a repository of any positive
            // size.
            if (!info.isMLXFormat) {
                setImportState(CustomModelImportState::failed(CustomModelError::notMLXFormat()));
            } else if (!info.isArchitectureSupported) {
                setImportState(CustomModelImportState::failed(CustomModelError::unsupportedArchitecture(
                    info.modelType.value_or(QStringLiteral("unknown")))));
            } else if (free.value_or(0) < info.sizeBytes) {
                setImportState(CustomModelImportState::failed(
                    CustomModelError::insufficientStorage(info.sizeBytes, free.value_or(0))));
            } else {
                setImportState(CustomModelImportState::validated(info));
                // True only for a validation begun by retryImport; otherwise the state rests at
                // validated until importModel is called.
                if (number == m_autoImportValidation)
                    importModel(info);
            }
        });
    });
}

bool CustomModelManager::importModel(const CustomModelInfo& info)
{
    if (m_importTask) {
        Console::line(kLog + QStringLiteral("Import refused: another import is running"));
        return false;
    }
    // Everything the worker needs is copied into the task here, so it does not have to read the
    // manager's fields from another thread.
    auto task = std::make_shared<ImportTask>();
    task->info = info;
    task->freeSpace = m_freeSpace ? m_freeSpace : realFreeBytes;
    task->verifyPauseMs = m_verifyPauseMs;
    task->installPauseMs = m_installPauseMs;
    for (const CustomModel& m : m_customModels) {
        // Use is judged once, on the main thread, and the worker gets only the resulting copies.
        const bool inUse = m_inUse ? m_inUse(m) : LLMEngine::shared().currentModelId() == m.huggingFaceId;
        if (!inUse)
            task->evictable.append(m);
    }

    m_currentDownloadId = info.huggingFaceId;
    setImportState(CustomModelImportState::downloading(info.displayName, 0,
                                                       CustomModelImportState::DownloadStatus::preparing()));
    DownloadQueueManager::shared().addDownload(info.huggingFaceId,
                                               info.displayName + QStringLiteral(" (Custom)"),
                                               info.huggingFaceId, DownloadItem::DownloadType::custom);
    // From here on isImporting() is true and a second importModel is refused. The worker's lambda
    // holds its own reference, so the task outlives a cancel that clears this member.
    m_importTask = task;
    emit importRunningChanged();
    m_workers.start([this, task] { performImport(task); });
    return true;
}

void CustomModelManager::publish(const std::shared_ptr<ImportTask>& task, std::function<void()> step)
{
    // Checked on the main thread, where cancelImport runs: nothing of a cancelled import shows.
    onMain(this, [this, task, step = std::move(step)] {
        // The flag catches a cancelled import; the identity check catches one that has already
        // finished or been replaced. A skipped step is lost without a trace, so cleanup that must
        // happen in any case does not belong in it.
        if (!task->cancel.isCancelled() && m_importTask == task)
            step();
    });
}

// Runs on the main thread in the same step that sets the final state. Clearing the task is what
// allows the next import to start.
void CustomModelManager::finishImport(const std::shared_ptr<ImportTask>& task)
{
    m_currentDownloadId.reset();
    m_currentDownloadDestination.reset();
    if (m_importTask == task) {
        m_importTask.reset();
        emit importRunningChanged();
    }
}

// Returns false only when the free space is unknown. True does not promise enough room: an empty
// plan also means that deleting every candidate would not suffice, so the caller measures again.
bool CustomModelManager::makeSpaceIfNeeded(const std::shared_ptr<ImportTask>& task)
{
    const qint64 required = task->info.sizeBytes;
    const std::optional<qint64> free = task->freeSpace();
    if (!free) {
        Console::line(kLog + QStringLiteral("Free space unknown: nothing is deleted"));
        return false;
    }
    const QList<CustomModel> plan = evictionPlan(task->evictable, free, required);
    if (plan.isEmpty())
        return true;
    // Collects only models whose folder removal was attempted. A cancel halfway through three
    // evictions thus drops the records already dealt with and keeps the rest.
    QList<QUuid> evicted;
    for (const CustomModel& m : plan) {
        if (task->cancel.isCancelled())
            break;
        Console::line(kLog + QStringLiteral("Deleting LRU model to make space: ") + m.huggingFaceId);
        removeFolder(folderOf(m.id));
        evicted.append(m.id);
    }
    // Posted without the cancel check of publish(), because the folders are already being removed
    // and their records must go even if the import is cancelled.
    onMain(this, [this, evicted] {
        m_customModels.removeIf([&evicted](const CustomModel& m) { return evicted.contains(m.id); });
        saveToDisk();
        emit customModelsChanged();
    });
    return true;
}

// Runs on a worker from start to end. Each exit either posts a final state through publish() or,
// after a cancel, just tidies up, since cancelImport has already reset the state and informed the
// queue.
void CustomModelManager::performImport(const std::shared_ptr<ImportTask>& task)
{
    const CustomModelInfo& info = task->info;
    const QString modelName = info.displayName;
    const bool freeKnown = makeSpaceIfNeeded(task);
    if (task->cancel.isCancelled()) {
        Console::line(kLog + QStringLiteral("Import cancelled during space cleanup"));
        return;
    }
    // Measured again after the evictions, as the sum of recorded sizes is only an estimate of what
    // they freed.
    const std::optional<qint64> free = freeKnown ? task->freeSpace() : std::nullopt;
    if (free.value_or(0) < info.sizeBytes) {
        const qint64 available = free.value_or(0);
        publish(task, [this, task, available] {
            setImportState(CustomModelImportState::failed(
                CustomModelError::insufficientStorage(task->info.sizeBytes, available)));
            finishImport(task);
            DownloadQueueManager::shared().markFailed(task->info.huggingFaceId,
                                                      QStringLiteral("Insufficient storage"));
        });
        return;
    }

    // A new id for each attempt gives each one its own folder, so a retry cannot collide with the
    // removal of an earlier attempt's files.
    const QUuid id = QUuid::createUuid();
    task->folder = folderOf(id);
    onMain(this, [this, task] {
        if (m_importTask == task && !task->cancel.isCancelled())
            m_currentDownloadDestination = task->folder;
    });

    std::optional<CustomModelError> failure;
    // A cancel also takes this branch to skip the download; the message then reaches only the log,
    // because the cancelled case is handled first below.
    if (task->cancel.isCancelled() || !QDir().mkpath(task->folder)) {
        failure = CustomModelError::downloadFailed(QStringLiteral("cannot create the model's folder"));
    } else {
        RepositoryDownload::Request request;
        request.hubBase = RepositoryInput::hubBaseUrl();
        request.modelId = info.huggingFaceId;
        request.modelName = modelName;
        request.files = info.listing;
        request.folder = task->folder;
        // A plain pointer into the task, which this function keeps alive for the whole run.
        request.cancel = &task->cancel;
        request.freeSpace = task->freeSpace;
        request.verifyPauseMs = task->verifyPauseMs;
        request.publish = [this, task, modelName](double progress,
                                                  const CustomModelImportState::DownloadStatus& status) {
            publish(task, [this, task, modelName, progress, status] {
                setImportState(CustomModelImportState::downloading(modelName, progress, status));
                // The queue is updated only while files download, the phase whose status carries
                // speed and remaining time.
                if (status.kind == CustomModelImportState::DownloadStatus::Kind::downloadingFile)
                    DownloadQueueManager::shared().updateProgress(task->info.huggingFaceId, progress,
                                                                  status.speed, status.remaining);
            });
        };
        failure = RepositoryDownload::run(request);
    }

    if (failure) {
        if (task->cancel.isCancelled()) {
            Console::line(kLog + QStringLiteral("Import cancelled with error: ") +
                          failure->errorDescription());
            removeFolder(task->folder);
            return;
        }
        // The folder goes before the failure is published, so it is removed even if a cancel makes
        // publish() drop the step.
        removeFolder(task->folder);
        const CustomModelError error = *failure;
        publish(task, [this, task, error] {
            setImportState(CustomModelImportState::failed(error));
            finishImport(task);
            DownloadQueueManager::shared().markFailed(task->info.huggingFaceId, error.errorDescription());
        });
        return;
    }
    if (task->cancel.isCancelled()) {
        Console::line(kLog + QStringLiteral("Import cancelled after download"));
        removeFolder(task->folder);
        return;
    }

    publish(task, [this, modelName] {
        setImportState(CustomModelImportState::downloading(
            modelName, 0.95, CustomModelImportState::DownloadStatus::installing()));
    });
    CustomModel record;
    record.id = id;
    record.huggingFaceId = info.huggingFaceId;
    record.displayName = info.displayName + QStringLiteral(" (Custom)");
    record.type = info.detectedType;
    record.sizeBytes = info.sizeBytes;
    record.downloadedAt = Clock::current().now();
    record.loadStatus = CustomModel::LoadStatus::unknown;
    record.capabilities = CustomModel::detectCapabilities(info.detectedType, info.huggingFaceId);
    // Waits in slices of 10 ms so that a cancel is noticed quickly; the default 500 ms takes 50
    // slices, and a pause of 0 skips the loop.
    for (int waited = 0; waited < task->installPauseMs && !task->cancel.isCancelled(); waited += 10)
        QThread::msleep(10);

    // Registering happens on the main thread, where a cancel is decided, so the two cannot cross.
    onMain(this, [this, task, record] {
        if (task->cancel.isCancelled() || m_importTask != task) {
            Console::line(kLog + QStringLiteral("Import cancelled during install"));
            removeFolder(task->folder);
            return;
        }
        // Added before saving because saveToDisk writes the list itself. The change is announced
        // only after the save succeeded, so listeners never see a record that is rolled back.
        m_customModels.append(record);
        if (!saveToDisk()) {
            // Not reported as complete: the registry and the disk go back to how they were.
            m_customModels.removeIf([&record](const CustomModel& m) { return m.id == record.id; });
            removeFolder(task->folder);
            const CustomModelError error =
                CustomModelError::unknown(QStringLiteral("The imported model could not be saved: ") +
                                          UserDefaults::standard().problem());
            setImportState(CustomModelImportState::failed(error));
            finishImport(task);
            DownloadQueueManager::shared().markFailed(task->info.huggingFaceId, error.errorDescription());
            return;
        }
        emit customModelsChanged();
        setImportState(CustomModelImportState::completed(record));
        finishImport(task);
        DownloadQueueManager::shared().markCompleted(task->info.huggingFaceId);
        Console::line(kLog + QStringLiteral("Successfully imported: ") + task->info.huggingFaceId);
    });
}

void CustomModelManager::retryImport(const QString& repositoryId)
{
    // Ignored while an import runs, so its displayed state is not overwritten by a new validation.
    if (m_importTask)
        return;
    validateModel(repositoryId);
    // Can be set after the call because the outcome arrives as a queued step, which cannot run
    // before this function returns to the event loop.
    m_autoImportValidation = m_validationNumber;
}

// Returns without waiting for the worker. Flag and task are cleared together on the main thread,
// so progress steps already queued find the import cancelled and do nothing.
void CustomModelManager::cancelImport()
{
    Console::line(kLog + QStringLiteral("Cancel requested"));
    // Remembered before the task is cleared, as the folder decision below depends on it.
    const bool workerCleansUp = m_importTask != nullptr;
    if (m_importTask) {
        m_importTask->cancel.cancel();
        m_importTask.reset();
        emit importRunningChanged();
    }
    if (m_currentDownloadId)
        DownloadQueueManager::shared().markCancelled(*m_currentDownloadId);
    if (m_currentDownloadDestination) {
        Console::line(kLog + QStringLiteral("Cleaning up partial download at: ") +
                      *m_currentDownloadDestination);
        // A running import removes its own folder once it sees the cancel; removing it here
        // as well would race with that removal (and with its renames) and can leave the
        // folder behind.
        if (!workerCleansUp)
            removeFolder(*m_currentDownloadDestination);
    }
    m_currentDownloadId.reset();
    m_currentDownloadDestination.reset();
    setImportState(CustomModelImportState::idle());
}
