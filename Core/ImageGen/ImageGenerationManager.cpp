/*
 * Tracks which image models are on disk and which one is current, and answers load and generate
 * requests. syncModelsFromBackend fills the process-wide catalog; discoverCachedModels compares
 * that catalog with the weights cache, so it finds nothing before a sync. Two JSON files keep the
 * tracked ids and their repository ids, and a file that could not be read at load is not written
 * until a reload reads it. Load and generate requests settle their outcome at once but deliver it
 * through a queued call.
 */
#include "ImageGenerationManager.h"

#include "Core/AI/ModelManager.h"
#include "Core/Download/RepositoryFolder.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/AtomicFile.h"
#include "Core/Services/Clock.h"
#include "Core/Services/Console.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

namespace {

// One list for the whole process, empty until syncModelsFromBackend replaces its contents.
QList<ImageGenModel>& catalog()
{
    static QList<ImageGenModel> models;
    return models;
}

// Used for the sync log line only; capabilities other than these two are ignored.
QString capabilityLabel(const QStringList& capabilities)
{
    const bool generate = capabilities.contains(QStringLiteral("text-to-image"));
    const bool edit = capabilities.contains(QStringLiteral("image-to-image"));
    if (generate && edit)
        return QStringLiteral("Generate & Edit");
    if (generate)
        return QStringLiteral("Generate Only");
    return QStringLiteral("Unknown");
}

// The bookkeeping files that could not be read at the last load, with the cause: never
// written over while they stay here.
QHash<QString, QString>& unreadableFiles()
{
    static QHash<QString, QString> files;
    return files;
}

// The parser returns false when the document has the wrong shape. A keptAside text is only logged
// and does not block later saves; an unreadable one is recorded under its path, which makes
// writeJson refuse that file.
void loadBookkeeping(const QString& path, const std::function<bool(const QJsonDocument&)>& parse)
{
    const AtomicFile::RecordsRead read = AtomicFile::readRecords(path, parse);
    if (!read.keptAside.isEmpty())
        Console::line(QStringLiteral("[ImageGen] Cannot use ") + path + QStringLiteral(": ") +
                      read.keptAside);
    if (read.unreadable.isEmpty())
        return;
    Console::line(QStringLiteral("[ImageGen] Cannot read ") + path + QStringLiteral(": ") + read.unreadable +
                  QStringLiteral(". It is left as it is for this run."));
    unreadableFiles().insert(path, read.unreadable);
}

// Replaces the whole file at once: a crash or a full disk never leaves half a file. One
// that could not be read at load is left alone: its records were never seen.
QString writeJson(const QString& path, const QJsonDocument& doc)
{
    if (const auto cause = unreadableFiles().constFind(path); cause != unreadableFiles().constEnd())
        return path + QStringLiteral(" could not be read (") + *cause + QStringLiteral("); left as it is");
    // The optional from the write carries an error text; none becomes the empty string that the
    // save methods take as success.
    return AtomicFile::write(path, doc.toJson(QJsonDocument::Compact)).value_or(QString());
}

} // namespace

ImageGenerationManager& ImageGenerationManager::shared()
{
    static ImageGenerationManager* manager = new ImageGenerationManager; // lives for the process
    return *manager;
}

// The bookkeeping is loaded here, so the tracked ids are there before the first caller gets the
// object. The signal sent by this first load reaches nobody, as nothing can be connected yet.
ImageGenerationManager::ImageGenerationManager()
{
    m_lastProgressTime = Clock::current().now();
    m_downloadPool.setMaxThreadCount(4);
    reloadBookkeeping();
}

// Holds a JSON array of the tracked model ids.
QString ImageGenerationManager::downloadedModelsPath()
{
    return QDir(AppPaths::applicationSupport()).filePath(QStringLiteral("downloaded_image_models.json"));
}

// Holds a JSON object that maps each model id to its repository id, so a model's folder can be
// found without the catalog.
QString ImageGenerationManager::downloadedModelInfosPath()
{
    return QDir(AppPaths::applicationSupport()).filePath(QStringLiteral("downloaded_image_model_infos.json"));
}

// Starts from empty state and forgets which files were unreadable, so each reload gives them
// another chance. A file that yields no records leaves its collection empty.
void ImageGenerationManager::reloadBookkeeping()
{
    m_downloadedModels.clear();
    m_downloadedModelInfos.clear();
    unreadableFiles().clear();
    loadBookkeeping(downloadedModelsPath(), [this](const QJsonDocument& doc) {
        if (!doc.isArray())
            return false;
        // Ids are gathered in a local set and handed over only when the whole array has passed. A
        // single entry that is not a string rejects the file, so a partly read list never reaches
        // the member.
        QSet<QString> ids;
        for (const QJsonValue& v : doc.array()) {
            if (!v.isString())
                return false;
            ids.insert(v.toString());
        }
        m_downloadedModels = ids;
        return true;
    });
    // Read independently of the first file, so one can load while the other fails. deleteModel
    // allows for an id without a recorded repository by falling back to the catalog.
    loadBookkeeping(downloadedModelInfosPath(), [this](const QJsonDocument& doc) {
        if (!doc.isObject())
            return false;
        QMap<QString, QString> infos;
        const QJsonObject object = doc.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().isString())
                return false;
            infos.insert(it.key(), it.value().toString());
        }
        m_downloadedModelInfos = infos;
        return true;
    });
    emit downloadedModelsChanged();
}

const QList<ImageGenModel>& ImageGenerationManager::availableModels()
{
    return catalog();
}

// Takes only the creative entries of the model list and replaces the whole catalog, so models that
// are gone there vanish here too. The tracked downloads are not touched.
void ImageGenerationManager::syncModelsFromBackend()
{
    QList<ImageGenModel> models;
    for (const MLXModel& entry : ModelManager::shared().availableModels()) {
        if (entry.category != MLXModel::ModelCategory::creative)
            continue;
        ImageGenModel m;
        m.id = entry.id;
        m.name = entry.name;
        m.huggingFaceId = entry.huggingFaceId;
        m.description = entry.description;
        m.sizeGB = entry.sizeGB;
        m.capabilities = entry.capabilities;
        m.minRAMGB = entry.minRAM.value_or(8);
        // With no recommended id set, no model is marked as default.
        m.isDefault =
            ModelManager::recommendedImageGenModelId && *ModelManager::recommendedImageGenModelId == entry.id;
        models.append(m);
    }
    // Assigned in one step after the loop. The list object stays the same, so references from
    // availableModels() remain good, but iterators and references to single models do not.
    catalog() = models;

    QStringList described;
    for (const ImageGenModel& m : models)
        described.append(m.name + QStringLiteral(" (") + capabilityLabel(m.capabilities) + u')');
    Console::line(QStringLiteral("[ImageGen] Synced ") + QString::number(models.size()) +
                  QStringLiteral(" models from backend: [") + described.join(QStringLiteral(", ")) + u']');
    emit shared().availableModelsChanged();
}

// Either entry is enough, and only its presence is tested, not its content or whether the other
// files are there.
bool ImageGenerationManager::modelExistsInCache(const QString& huggingFaceId)
{
    const auto folder = RepositoryFolder::inside(AppPaths::weightsCache(), huggingFaceId);
    if (!folder)
        return false; // an id that is not owner/name never names a folder
    const QDir dir(*folder);
    return QFileInfo::exists(dir.filePath(QStringLiteral("unet"))) ||
           QFileInfo::exists(dir.filePath(QStringLiteral("config.json")));
}

// Only adds: a tracked model whose folder is gone stays tracked. When nothing new is found, no
// file is written and no signal is sent.
void ImageGenerationManager::discoverCachedModels()
{
    Console::line(QStringLiteral("[ImageGen] Discovering cached models..."));
    Console::line(QStringLiteral("[ImageGen] Cache base: ") + AppPaths::weightsCache());
    QStringList found;
    // The check against found keeps an id that the catalog lists twice from being counted twice.
    for (const ImageGenModel& m : availableModels()) {
        if (m_downloadedModels.contains(m.id) || found.contains(m.id) || !modelExistsInCache(m.huggingFaceId))
            continue;
        Console::line(QStringLiteral("[ImageGen] 🔍 Discovered cached model: ") + m.name +
                      QStringLiteral(" (") + m.id + u')');
        found.append(m.id);
    }
    if (found.isEmpty())
        return;
    for (const QString& id : found) {
        m_downloadedModels.insert(id);
        // Records the repository id too, so that deleteModel can still find the folder after the
        // model has left the catalog.
        for (const ImageGenModel& m : availableModels()) {
            if (m.id == id) {
                m_downloadedModelInfos.insert(id, m.huggingFaceId);
                break;
            }
        }
    }
    saveDownloadedModels();
    saveDownloadedModelInfos();
    Console::line(QStringLiteral("[ImageGen] ✅ Added ") + QString::number(found.size()) +
                  QStringLiteral(" discovered models to tracking"));
    emit downloadedModelsChanged();
}

// Removes the repository's folder from the weights cache. The id is checked by RepositoryFolder
// first, as it becomes part of a path that is deleted recursively. Failures are logged and not
// returned.
void ImageGenerationManager::deleteModelCache(const QString& huggingFaceId, FolderRemoval removal)
{
    const auto folder = RepositoryFolder::inside(AppPaths::weightsCache(), huggingFaceId);
    if (!folder) {
        Console::line(QStringLiteral("[ImageGen] Failed to delete cache: invalid repository id '") +
                      huggingFaceId + u'\'');
        return;
    }
    const QFileInfo info(*folder);
    // exists() follows links and is false for one whose target is gone; the isSymLink test lets
    // such a link be removed as well.
    if (!info.exists() && !info.isSymLink()) {
        Console::line(QStringLiteral("[ImageGen] Cache not found for: ") + huggingFaceId +
                      QStringLiteral(" at ") + *folder);
        return;
    }
    // Holds its own copies of the id and the path, because a background removal may report after
    // this method has returned.
    auto report = [huggingFaceId, path = *folder](bool removed) {
        if (removed)
            Console::line(QStringLiteral("[ImageGen] Deleted cache for: ") + huggingFaceId);
        else
            Console::line(QStringLiteral("[ImageGen] Failed to delete cache: could not remove ") + path);
    };
    if (info.isSymLink() || !info.isDir())
        report(QFile::remove(*folder)); // a link is removed, never what it points to
    else if (removal == FolderRemoval::inBackground)
        FolderDisposal::shared().dispose(*folder, report);
    else
        report(QDir(*folder).removeRecursively());
}

// Forgets the model first and removes its files afterwards, so it is no longer tracked even if the
// removal fails. In that case a later discoverCachedModels can pick the folder up again, if the
// catalog still lists the model.
void ImageGenerationManager::deleteModel(const QString& modelId, FolderRemoval removal)
{
    // Looked up before the entry is removed from m_downloadedModelInfos below, or the recorded id
    // would be lost. The recorded id comes before the catalog's, as it is the one noted for this
    // download.
    std::optional<QString> hubId;
    if (const auto known = m_downloadedModelInfos.constFind(modelId);
        known != m_downloadedModelInfos.constEnd())
        hubId = *known;
    else
        for (const ImageGenModel& m : availableModels()) {
            if (m.id == modelId) {
                hubId = m.huggingFaceId;
                break;
            }
        }
    // Otherwise generate would go on choosing the deleted model when no id is passed.
    if (m_currentModelId == modelId)
        m_currentModelId.reset();
    m_downloadedModels.remove(modelId);
    m_downloadedModelInfos.remove(modelId);
    saveDownloadedModels();
    saveDownloadedModelInfos();
    if (hubId)
        deleteModelCache(*hubId, removal);
    else
        Console::line(
            QStringLiteral("[ImageGen] ⚠️ Cannot delete cache - huggingFaceId not found for: ") +
            modelId);
    emit downloadedModelsChanged();
    Console::line(QStringLiteral("[ImageGen] Deleted model: ") + modelId);
}

// QSet has no fixed order, so the ids may be written in a different order each time; readers must
// not rely on it. A failed save is only logged, and the set in memory stays as it is.
void ImageGenerationManager::saveDownloadedModels()
{
    QJsonArray array;
    for (const QString& id : m_downloadedModels)
        array.append(id);
    const QString error = writeJson(downloadedModelsPath(), QJsonDocument(array));
    if (!error.isEmpty())
        Console::line(QStringLiteral("[ImageGen] Failed to save downloaded models: ") + error);
}

// Written apart from the id list, so callers that change both must call both save methods.
void ImageGenerationManager::saveDownloadedModelInfos()
{
    QJsonObject object;
    for (auto it = m_downloadedModelInfos.begin(); it != m_downloadedModelInfos.end(); ++it)
        object.insert(it.key(), it.value());
    const QString error = writeJson(downloadedModelInfosPath(), QJsonDocument(object));
    if (!error.isEmpty())
        Console::line(QStringLiteral("[ImageGen] Failed to save model infos: ") + error);
}

// ---- requests ----

void ImageGenerationManager::setGeneratingForConversationId(const std::optional<QUuid>& id)
{
    // Two empty optionals compare equal, so clearing an id that is already clear sends no signal.
    if (m_generatingForConversationId == id)
        return;
    m_generatingForConversationId = id;
    emit generatingForConversationIdChanged();
}

void ImageGenerationManager::setIsGenerating(bool generating)
{
    if (m_isGenerating == generating)
        return;
    m_isGenerating = generating;
    emit isGeneratingChanged();
}

// While the flag is set, loadModel and loadCustomModel refuse to switch to another model.
void ImageGenerationManager::setIsLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}

// The checks run in order and the first that fails gives the error: an id that is not tracked is
// "not downloaded" even while another load runs. A tracked id that the catalog no longer lists
// gives "Model not found". On success the current model is already set when done runs.
void ImageGenerationManager::loadModel(const QString& modelId, LoadDone done)
{
    std::optional<ImageGenError> error;
    const auto& models = availableModels();
    const bool known =
        std::any_of(models.begin(), models.end(), [&](const ImageGenModel& m) { return m.id == modelId; });
    if (!m_downloadedModels.contains(modelId))
        error = ImageGenError::modelNotDownloaded();
    else if (m_isLoading)
        error = ImageGenError::alreadyLoading();
    else if (!known)
        error = ImageGenError::generationFailed(QStringLiteral("Model not found: ") + modelId);
    else
        m_currentModelId = modelId;
    // Queued so that done never runs inside this call; the caller can finish its own setup first.
    // It needs a running event loop on this object's thread.
    QMetaObject::invokeMethod(
        this, [done = std::move(done), error] { done(error); }, Qt::QueuedConnection);
}

// The id and the folder spell the same UUID differently: QUuid writes lower case, which the
// "custom:" id keeps, while the folder name is upper case. On a case-sensitive file system the
// difference matters.
void ImageGenerationManager::loadCustomModel(const QUuid& id, const QString& displayName, LoadDone done)
{
    const QString customId = QStringLiteral("custom:") + id.toString(QUuid::WithoutBraces);
    const QString folder =
        QDir(AppPaths::customModels()).filePath(id.toString(QUuid::WithoutBraces).toUpper());
    std::optional<ImageGenError> error;
    // Tested first, so asking again for the current model succeeds even while m_isLoading is set.
    if (m_currentModelId == customId)
        Console::line(QStringLiteral("[ImageGen] Custom model already loaded: ") + displayName);
    else if (m_isLoading)
        error = ImageGenError::alreadyLoading();
    else if (!QFileInfo(folder).isDir())
        error = ImageGenError::generationFailed(QStringLiteral("Model directory not found: ") + folder);
    else
        m_currentModelId = customId;
    QMetaObject::invokeMethod(
        this, [done = std::move(done), error] { done(error); }, Qt::QueuedConnection);
}

// The model is chosen in three steps: the id passed in, else the current model, else one of the
// tracked ones. The checks below then decide which error done receives.
void ImageGenerationManager::generate(const QString& prompt, const std::optional<QString>& negativePrompt,
                                      int steps, double guidanceScale, std::optional<quint32> seed,
                                      const std::optional<QString>& modelId,
                                      std::function<void(const ImageGenProgress&)> onProgress,
                                      GenerateDone done)
{
    Q_UNUSED(prompt)
    Q_UNUSED(negativePrompt)
    Q_UNUSED(steps)
    Q_UNUSED(guidanceScale)
    Q_UNUSED(seed)
    Q_UNUSED(onProgress)
    std::optional<QString> model = modelId ? modelId : m_currentModelId;
    // The first element of a QSet is an arbitrary one, so with several tracked models the pick may
    // differ between runs.
    if (!model && !m_downloadedModels.isEmpty())
        model = *m_downloadedModels.begin();
    ImageGenError error = ImageGenError::notImplemented();
    // A running generation is reported before a missing model.
    if (m_isGenerating)
        error = ImageGenError::alreadyGenerating();
    else if (!model || !m_downloadedModels.contains(*model))
        error = ImageGenError::modelNotDownloaded();
    m_cancelRequested = false;
    QMetaObject::invokeMethod(
        this, [done = std::move(done), error] { done(error); }, Qt::QueuedConnection);
}

// The cancel flag is set before the call returns, while the generating state and the conversation
// id are cleared by a queued call, so their signals come from this object's thread.
void ImageGenerationManager::cancelGeneration()
{
    Console::line(QStringLiteral("[ImageGen] Cancelling generation..."));
    m_cancelRequested = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            setIsGenerating(false);
            setGeneratingForConversationId(std::nullopt);
        },
        Qt::QueuedConnection);
}

// Unlike cancelGeneration, the state is reset directly, before the call returns. The setters send
// signals only for values that change. The current model and the tracked downloads are kept.
void ImageGenerationManager::forceResetState()
{
    Console::line(QStringLiteral("[ImageGen] Force resetting state"));
    setIsGenerating(false);
    setIsLoading(false);
    // The download fields only: a running download goes on.
    if (m_isDownloading || m_downloadProgress != 0 || m_currentDownloadingModel) {
        // These three fields share one signal: it is sent once for all of them, and not at all
        // when they are already idle.
        m_isDownloading = false;
        m_downloadProgress = 0;
        m_currentDownloadingModel.reset();
        emit downloadStateChanged();
    }
    setErrorMessage(std::nullopt);
    m_cancelRequested = false;
    setGeneratingForConversationId(std::nullopt);
}
