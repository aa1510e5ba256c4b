/*
 * Keeps the model catalog in memory, tracks which models are on disk, and downloads, evicts and
 * deletes them within a storage budget. The tracking is a set of ids plus a map of records, each
 * stored in its own JSON file, read at construction and checked against the cache folder. A
 * fetched catalog replaces the list in memory, and a separate pass then reconciles it with the
 * disk. A download is an engine load: its callbacks carry a number and a cancel token, so that
 * late reports of an old download leave the state of a newer one alone.
 */
#include "ModelManager.h"

#include "Core/AI/LLMEngine.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/Download/RepositoryFolder.h"
#include "Core/Network/APIClient.h"
#include "Core/Network/APIModels.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/AtomicFile.h"
#include "Core/Services/Clock.h"
#include "Core/Services/Console.h"

#include <hub/HubClient.h>
#include <hub/HubError.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

#include <QMetaObject>

// These ids hold until a catalog with a recommended section arrives; fetchModelsFromBackend then
// replaces all three. Only the primary id takes part in the choice of the default model.
QString ModelManager::recommendedPrimaryModelId = QStringLiteral("qwen3-4b");
std::optional<QString> ModelManager::recommendedVLMModelId = QStringLiteral("qwen2.5-vl-3b");
std::optional<QString> ModelManager::recommendedImageGenModelId;

ModelManager& ModelManager::shared()
{
    static ModelManager* manager = new ModelManager; // lives for the process
    return *manager;
}

// Loading must come before verifying, which walks the loaded ids. Nothing called from here may use
// shared(): its static is still being initialised, and entering it again is undefined.
ModelManager::ModelManager()
{
    m_lastProgressTime = Clock::current().now();
    loadFromDisk();
    verifyDownloadedModels();
}

// Loading means that neither a catalog nor an error has arrived yet. A later fetch does not turn
// this back to true, because the earlier outcome stays set while it runs.
bool ModelManager::isLoadingCatalog()
{
    const ModelManager& m = shared();
    return !m.m_isLoadedFromBackend && !m.m_backendFetchError;
}

namespace {

// A folder downloaded before the hub client kept its completion marker: complete when it
// holds config.json (the client places it last) and the weights the runtime would read,
// every shard the safetensors index names, or the single weights file.
bool holdsLegacyDownload(const QString& folder)
{
    const QDir dir(folder);
    if (!QFileInfo(dir.filePath(QStringLiteral("config.json"))).isFile())
        return false;
    // Both calls follow symbolic links, so a link counts by its target. An empty file counts as
    // missing.
    auto isWeightsFile = [&dir](const QString& name) {
        const QFileInfo info(dir.filePath(name));
        return info.isFile() && info.size() > 0;
    };
    QFile index(dir.filePath(QStringLiteral("model.safetensors.index.json")));
    // Without an index the weights are not split, so the single file decides.
    if (!index.exists())
        return isWeightsFile(QStringLiteral("model.safetensors"));
    // 16 << 20 is 16,777,216 bytes. A larger index makes the folder count as incomplete instead of
    // being read into memory.
    constexpr qint64 kIndexLimit = qint64(16) << 20;
    if (!index.open(QIODevice::ReadOnly) || index.size() > kIndexLimit)
        return false;
    // Broken JSON, or a weight_map that is missing or no object, falls through these calls as an
    // empty object, which the next check rejects.
    const QJsonObject weightMap = QJsonDocument::fromJson(index.read(kIndexLimit))
                                      .object()
                                      .value(QStringLiteral("weight_map"))
                                      .toObject();
    if (weightMap.isEmpty())
        return false;
    // The values are file names and the keys tensor names. Many tensors share a shard, so the same
    // file may be tested repeatedly.
    for (const QJsonValue& value : weightMap) {
        const QString shard = value.toString();
        // A value that is not a string reads as empty and fails here. Absolute paths and ".."
        // segments are refused because they would test files outside the folder; a name such as
        // "a..b" passes, since whole segments are compared.
        if (shard.isEmpty() || QDir::isAbsolutePath(shard) ||
            shard.split(u'/').contains(QStringLiteral("..")) || !isWeightsFile(shard))
            return false;
    }
    return true;
}

// "qwen3-4b" becomes "Qwen3 4b". The rest of each word is lowered, so "VL" turns into "Vl".
QString capitalisedWords(QString text)
{
    text.replace(u'-', u' ');
    QStringList words = text.split(u' ');
    for (QString& word : words) {
        if (!word.isEmpty())
            word = word.left(1).toUpper() + word.mid(1).toLower();
    }
    return words.join(u' ');
}

// "owner/name" gives "name"; text without a slash comes back whole.
QString repositoryName(const QString& huggingFaceId)
{
    const qsizetype slash = huggingFaceId.lastIndexOf(u'/');
    return slash < 0 ? huggingFaceId : huggingFaceId.mid(slash + 1);
}

// Rebuilds a usable model from a tracking record when the catalog has no chat model. The size of 0
// stands for unknown, and the context length is the same fallback that convertRecord uses.
MLXModel offlineModel(const QString& key, const QString& huggingFaceId)
{
    MLXModel m;
    m.id = key;
    m.name = capitalisedWords(key);
    m.huggingFaceId = huggingFaceId;
    m.description = QStringLiteral("Loaded from offline cache");
    m.sizeGB = 0;
    m.contextLength = 4096;
    m.category = MLXModel::ModelCategory::chat;
    m.capabilities = {QStringLiteral("text-to-text")};
    m.platforms = {QStringLiteral("ios"), QStringLiteral("mac")};
    m.icon = QStringLiteral("cpu");
    m.iconColor = QStringLiteral("blue");
    return m;
}

// Gives defaultModel something to display when there is no model at all. The ids are markers and
// name no real repository.
MLXModel placeholder(bool failed, const std::optional<QString>& fetchError)
{
    MLXModel m;
    m.id = failed ? QStringLiteral("error-no-models") : QStringLiteral("loading-models");
    m.name = failed ? QStringLiteral("Failed to Load") : QStringLiteral("Loading...");
    m.huggingFaceId = failed ? QStringLiteral("error") : QStringLiteral("loading");
    // The fixed failure text appears when a catalog did arrive but offered no chat model, because
    // no fetch error is set then.
    m.description =
        failed
            ? fetchError.value_or(QStringLiteral("Please check your network connection and restart the app."))
            : QStringLiteral("Fetching model catalog...");
    m.sizeGB = 0;
    m.contextLength = 0;
    m.category = MLXModel::ModelCategory::chat;
    m.platforms = {QStringLiteral("ios"), QStringLiteral("mac")};
    m.icon = failed ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("arrow.down.circle");
    m.iconColor = failed ? QStringLiteral("red") : QStringLiteral("gray");
    return m;
}

} // namespace

// Tries its candidates in a fixed order: a downloaded chat model for the Mac, the recommended one,
// the first for the Mac, any chat model, and last a cached record. Vision and image models of the
// catalog are never picked.
std::optional<MLXModel> ModelManager::defaultModelOrNil()
{
    const ModelManager& m = shared();
    // Both lists keep the catalog's order, so "first" below means first in the catalog.
    QList<MLXModel> chat;
    QList<MLXModel> platform;
    for (const MLXModel& model : m.m_availableModels) {
        if (model.category != MLXModel::ModelCategory::chat)
            continue;
        chat.append(model);
        if (model.platforms.contains(QStringLiteral("mac")))
            platform.append(model);
    }

    if (!m.m_downloadedModels.isEmpty()) {
        QStringList quoted;
        for (const QString& id : m.m_downloadedModels)
            quoted.append(u'"' + id + u'"');
        Console::line(QStringLiteral("[ModelManager] Downloaded models tracked: [") +
                      quoted.join(QStringLiteral(", ")) + u']');
        // A tracked id may be the catalog id or the last part of the repository id: a tracked
        // "Qwen3-4B" matches "owner/Qwen3-4B". The first match wins, even if the recommended model
        // is downloaded as well.
        for (const MLXModel& model : platform) {
            if (m.m_downloadedModels.contains(model.id) ||
                m.m_downloadedModels.contains(repositoryName(model.huggingFaceId))) {
                Console::line(QStringLiteral("[ModelManager] Using downloaded chat model: ") + model.name);
                return model;
            }
        }
    }

    if (!platform.isEmpty()) {
        for (const MLXModel& model : platform) {
            // The recommended id may be absent from this list, for instance when it names a model
            // for another platform; the first entry is used then.
            if (model.id == recommendedPrimaryModelId) {
                Console::line(QStringLiteral("[ModelManager] Using backend recommended model: ") +
                              model.name);
                return model;
            }
        }
        Console::line(QStringLiteral("[ModelManager] Using first platform chat model: ") +
                      platform.first().name);
        return platform.first();
    }

    if (!chat.isEmpty()) {
        Console::line(QStringLiteral("[ModelManager] Using any chat model: ") + chat.first().name);
        return chat.first();
    }

    // Reached only without a chat model in the catalog, as before the first fetch or after a
    // failed one. The map is walked in key order, so the lowest id with a repository id is taken,
    // not the latest used.
    for (auto it = m.m_downloadedModelInfos.begin(); it != m.m_downloadedModelInfos.end(); ++it) {
        if (it.value().huggingFaceId) {
            Console::line(QStringLiteral("[ModelManager] 📴 OFFLINE MODE: Using cached model info for '") +
                          it.key() + u'\'');
            return offlineModel(it.key(), *it.value().huggingFaceId);
        }
    }

    if (m.m_backendFetchError)
        Console::line(QStringLiteral("[ModelManager] ⚠️ No models available! Backend error: ") +
                      *m.m_backendFetchError);
    return std::nullopt;
}

MLXModel ModelManager::defaultModel()
{
    if (auto model = defaultModelOrNil())
        return *model;
    const ModelManager& m = shared();
    // A loaded catalog without a usable model counts as failed too, since waiting longer would not
    // bring one.
    return placeholder(m.m_isLoadedFromBackend || m.m_backendFetchError.has_value(), m.m_backendFetchError);
}

// ---- catalog ----

namespace {

void logInvalidId(const QString& modelId, const QString& huggingFaceId)
{
    Console::line(QStringLiteral("[ModelManager] ⚠️ Model '") + modelId +
                  QStringLiteral("' has an invalid repository id, left as it is: ") + huggingFaceId);
}

// Category and icon come from the caller, because the catalog list that a record sits in decides
// them, not the record itself.
MLXModel convertRecord(const APIModelInfo& info, MLXModel::ModelCategory category, const QString& icon,
                       const QString& iconColor)
{
    MLXModel m;
    m.id = info.id;
    m.name = info.name;
    m.huggingFaceId = info.huggingFaceId;
    m.description = info.description;
    m.sizeGB = info.sizeGB;
    m.minRAM = info.minRAM;
    m.contextLength = info.contextLength.value_or(4096);
    m.category = category;
    m.capabilities = info.capabilities;
    m.platforms = info.platforms;
    // Only an explicit true is stored. A missing key in isDefault therefore covers both false and
    // not stated.
    if (info.isDefault.value_or(false))
        m.isDefault.insert(QStringLiteral("mac"), true);
    m.icon = icon;
    m.iconColor = iconColor;
    return m;
}

} // namespace

// Vision models come first, then chat, then image models, and each group keeps its catalog order.
// That order is what defaultModelOrNil relies on when it takes the first match.
QList<MLXModel> ModelManager::convertToMLXModels(const APIModelCatalog& catalog)
{
    QList<MLXModel> out;
    for (const APIModelInfo& info : catalog.models.vlm)
        out.append(convertRecord(info, MLXModel::ModelCategory::vision, QStringLiteral("eye.fill"),
                                 QStringLiteral("purple")));
    Console::line(QStringLiteral("[ModelManager] Loaded %1 VLM models (VLM support: true)")
                      .arg(catalog.models.vlm.size()));
    for (const APIModelInfo& info : catalog.models.textOnly)
        out.append(convertRecord(info, MLXModel::ModelCategory::chat,
                                 QStringLiteral("bubble.left.and.bubble.right.fill"),
                                 QStringLiteral("blue")));
    for (const APIModelInfo& info : catalog.models.imageGen)
        out.append(convertRecord(info, MLXModel::ModelCategory::creative, QStringLiteral("paintbrush.fill"),
                                 QStringLiteral("orange")));
    return out;
}

// `done` may be empty; otherwise it runs once the outcome is stored and the signals are out, on
// failure as on success. A failed fetch keeps the earlier catalog and sets only the error.
void ModelManager::fetchModelsFromBackend(std::function<void()> done)
{
    Console::line(QStringLiteral("[ModelManager] Fetching models from backend..."));
    APIClient::shared().getModelCatalog([done = std::move(done)](Result<APIModelCatalog> result) {
        // The manager is looked up here instead of captured; it is never destroyed, so a late
        // answer still finds it.
        ModelManager& m = shared();
        if (!result.ok()) {
            const QString description = result.error().description();
            Console::line(QStringLiteral("[ModelManager] ❌ Backend fetch FAILED: ") + description);
            m.setBackendFetchError(description);
        } else {
            const APIModelCatalog& catalog = result.value();
            const QList<MLXModel> models = convertToMLXModels(catalog);
            m.m_availableModels = models;
            m.m_isLoadedFromBackend = true;
            // Read before the reset, so that the error signal goes out only when there was an
            // error to clear.
            const bool hadError = m.m_backendFetchError.has_value();
            m.m_backendFetchError.reset();
            // Without this section the earlier recommendations stay. With it, the vision and image
            // ids are replaced even by none.
            if (catalog.recommended) {
                recommendedPrimaryModelId = catalog.recommended->primary;
                recommendedVLMModelId = catalog.recommended->vlm;
                recommendedImageGenModelId = catalog.recommended->imageGen;
                Console::line(QStringLiteral("[ModelManager] Recommended models - Primary: ") +
                              recommendedPrimaryModelId + QStringLiteral(", VLM: ") +
                              recommendedVLMModelId.value_or(QStringLiteral("none")) +
                              QStringLiteral(", ImageGen: ") +
                              recommendedImageGenModelId.value_or(QStringLiteral("none")));
            }
            // Sent after the list, the flag and the recommendations are set, so a slot that asks
            // for the default model sees the new catalog as a whole.
            emit m.catalogChanged();
            if (hadError)
                emit m.backendFetchErrorChanged();
            Console::line(QStringLiteral("[ModelManager] ✅ Loaded %1 models from backend (v%2)")
                              .arg(models.size())
                              .arg(catalog.version));
        }
        if (done)
            done();
    });
}

// Makes the same state change as a successful fetch, but leaves the recommended ids alone.
void ModelManager::applyCatalog(const QList<MLXModel>& models)
{
    m_availableModels = models;
    m_isLoadedFromBackend = true;
    const bool hadError = m_backendFetchError.has_value();
    m_backendFetchError.reset();
    emit catalogChanged();
    if (hadError)
        emit backendFetchErrorChanged();
}

// Signals on every call, even for an unchanged text, and leaves the catalog as it is.
void ModelManager::setBackendFetchError(const std::optional<QString>& error)
{
    m_backendFetchError = error;
    emit backendFetchErrorChanged();
}

// Replaces the tracking in memory only: nothing is checked against the cache, and the files change
// with the next save.
void ModelManager::setDownloadedModels(const QSet<QString>& ids,
                                       const QMap<QString, DownloadedModelInfo>& infos)
{
    m_downloadedModels = ids;
    m_downloadedModelInfos = infos;
    emit downloadedModelsChanged();
}

// The pointer leads into m_availableModels and is valid only until that list changes, so callers
// use it at once or copy the model. Null means the id is not in the catalog.
const MLXModel* ModelManager::catalogEntry(const QString& id) const
{
    for (const MLXModel& m : m_availableModels) {
        if (m.id == id)
            return &m;
    }
    return nullptr;
}

// Reconciles in both directions. With a and b tracked, b and c in the cache and all three known as
// chat models, a is dropped and c is added. It takes repository ids from the catalog, so it can
// also judge tracked ids that have no record. Ids that the catalog lacks stay tracked.
void ModelManager::verifyDownloadedModelsWithCatalog()
{
    Console::line(QStringLiteral("[ModelManager] Verifying models with catalog..."));
    Console::line(QStringLiteral("[ModelManager] Cache base: ") + modelCacheBase());

    // Both loops decide against this snapshot, and the changes follow after them. The set is thus
    // not altered while it is walked, and an id found stale is not rediscovered in the same pass.
    const QSet<QString> before = m_downloadedModels;
    QStringList stale;
    for (const QString& id : before) {
        const MLXModel* entry = catalogEntry(id);
        if (!entry)
            continue;
        if (!RepositoryFolder::isValidId(entry->huggingFaceId)) {
            logInvalidId(id, entry->huggingFaceId);
            continue;
        }
        if (isPresentInCache(entry->huggingFaceId)) {
            // A record without a repository id gets it from the catalog; one already stored is not
            // overwritten.
            auto record = m_downloadedModelInfos.find(id);
            if (record != m_downloadedModelInfos.end() && !record->huggingFaceId)
                record->huggingFaceId = entry->huggingFaceId;
        } else {
            Console::line(QStringLiteral("[ModelManager] ⚠️ Model '") + id + QStringLiteral("' (") +
                          entry->huggingFaceId + QStringLiteral(") not found in cache"));
            stale.append(id);
        }
    }

    QList<std::pair<QString, QString>> discovered;
    for (const MLXModel& model : m_availableModels) {
        // Only chat and vision models are looked for; an image model is not added to the tracking
        // this way.
        if (model.category != MLXModel::ModelCategory::chat &&
            model.category != MLXModel::ModelCategory::vision)
            continue;
        // The cheap tests come first, and the disk is touched only for untracked models with a
        // valid id.
        if (before.contains(model.id) || !RepositoryFolder::isValidId(model.huggingFaceId) ||
            !isPresentInCache(model.huggingFaceId))
            continue;
        Console::line(QStringLiteral("[ModelManager] 🔍 Discovered cached model: ") + model.name +
                      QStringLiteral(" (") + model.id + u')');
        discovered.append({model.id, model.huggingFaceId});
    }

    if (!stale.isEmpty()) {
        for (const QString& id : stale) {
            m_downloadedModels.remove(id);
            m_downloadedModelInfos.remove(id);
        }
        Console::line(QStringLiteral("[ModelManager] Cleaned up %1 stale model entries").arg(stale.size()));
    }
    if (!discovered.isEmpty()) {
        const QDateTime now = Clock::current().now();
        for (const auto& [id, hubId] : discovered) {
            m_downloadedModels.insert(id);
            // A record that outlived its id (a damaged id list) keeps its dates.
            auto record = m_downloadedModelInfos.find(id);
            // A new record starts with the current time as its last use, so a model just
            // discovered stands at the end of the eviction order.
            if (record == m_downloadedModelInfos.end())
                m_downloadedModelInfos.insert(id, DownloadedModelInfo{id, hubId, now, now, 1});
            else if (!record->huggingFaceId)
                record->huggingFaceId = hubId;
        }
        Console::line(
            QStringLiteral("[ModelManager] ✅ Added %1 discovered models to tracking").arg(discovered.size()));
    }
    // The files are rewritten and the signal sent only when an entry was dropped or added.
    if (!stale.isEmpty() || !discovered.isEmpty()) {
        saveDownloadedModels();
        saveModelInfos();
        emit downloadedModelsChanged();
    }
}

// ---- bookkeeping files ----

QString ModelManager::modelCacheBase()
{
    return AppPaths::weightsCache();
}

QString ModelManager::downloadedModelsPath()
{
    return QDir(AppPaths::applicationSupport()).filePath(QStringLiteral("downloaded_models.json"));
}

QString ModelManager::modelInfosPath()
{
    return QDir(AppPaths::applicationSupport()).filePath(QStringLiteral("model_infos.json"));
}

namespace {

// Reads one bookkeeping file through `parse`; returns why it could not be read, if so.
QString loadBookkeeping(const QString& path, const std::function<bool(const QJsonDocument&)>& parse)
{
    // The keptAside case is only logged. The returned text is empty unless the file was
    // unreadable, and mayWrite later refuses to save over a file for which it is not.
    const AtomicFile::RecordsRead read = AtomicFile::readRecords(path, parse);
    if (!read.keptAside.isEmpty())
        Console::line(QStringLiteral("[ModelManager] Cannot use ") + path + QStringLiteral(": ") +
                      read.keptAside);
    if (!read.unreadable.isEmpty())
        Console::line(QStringLiteral("[ModelManager] Cannot read ") + path + QStringLiteral(": ") +
                      read.unreadable + QStringLiteral(". It is left as it is for this run."));
    return read.unreadable;
}

// Whether the file may be written; logs why not when it could not be read at load.
bool mayWrite(const QString& path, const QString& unreadable)
{
    if (unreadable.isEmpty())
        return true;
    // Its records were never read: writing would replace them with what this run knows.
    Console::line(QStringLiteral("[ModelManager] Not saved: ") + path +
                  QStringLiteral(" could not be read (") + unreadable + u')');
    return false;
}

} // namespace

// Changes in memory that were not saved are lost, since loadFromDisk clears first. The signal is
// sent even if the result is the same.
void ModelManager::reloadFromDisk()
{
    loadFromDisk();
    verifyDownloadedModels();
    emit downloadedModelsChanged();
}

void ModelManager::loadFromDisk()
{
    // Cleared up front, so that a file that is refused or cannot be read leaves an empty set, not
    // the entries of an earlier load.
    m_downloadedModels.clear();
    m_downloadedModelInfos.clear();
    // Each file keeps its own reason, so one unreadable file does not block saving the other.
    m_downloadedModelsUnreadable = loadBookkeeping(downloadedModelsPath(), [this](const QJsonDocument& doc) {
        if (!doc.isArray())
            return false;
        QSet<QString> ids;
        for (const QJsonValue& v : doc.array()) {
            // One entry that is no string rejects the whole list. The member is assigned only
            // after the loop, so no half-read list is kept; duplicates collapse in the set.
            if (!v.isString())
                return false;
            ids.insert(v.toString());
        }
        m_downloadedModels = ids;
        return true;
    });
    m_modelInfosUnreadable = loadBookkeeping(modelInfosPath(), [this](const QJsonDocument& doc) {
        if (!doc.isObject())
            return false;
        QMap<QString, DownloadedModelInfo> infos;
        const QJsonObject object = doc.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            const auto info =
                it.value().isObject() ? DownloadedModelInfo::fromJson(it.value().toObject()) : std::nullopt;
            // As with the ids, a single bad record refuses the file as a whole.
            if (!info)
                return false;
            infos.insert(it.key(), *info);
        }
        m_downloadedModelInfos = infos;
        return true;
    });
}

// Works without a catalog, so it can run at startup: only ids whose record holds a repository id
// are judged. The others stay until verifyDownloadedModelsWithCatalog can look them up.
void ModelManager::verifyDownloadedModels()
{
    Console::line(QStringLiteral("[ModelManager] Verifying downloaded models at init..."));
    Console::line(QStringLiteral("[ModelManager] Cache base: ") + modelCacheBase());
    QStringList stale;
    // as_const keeps the loop from detaching the set. Stale ids are collected first because
    // removing them here would disturb the iteration.
    for (const QString& id : std::as_const(m_downloadedModels)) {
        const auto record = m_downloadedModelInfos.constFind(id);
        if (record == m_downloadedModelInfos.constEnd() || !record->huggingFaceId)
            continue;
        if (!RepositoryFolder::isValidId(*record->huggingFaceId)) {
            // Not ours to judge from the disk: the record stays, and nothing touches a path.
            logInvalidId(id, *record->huggingFaceId);
            continue;
        }
        if (!isPresentInCache(*record->huggingFaceId)) {
            Console::line(QStringLiteral("[ModelManager] ⚠️ Model '") + id + QStringLiteral("' (") +
                          *record->huggingFaceId + QStringLiteral(") not found in cache"));
            stale.append(id);
        }
    }
    if (stale.isEmpty())
        return;
    for (const QString& id : stale) {
        m_downloadedModels.remove(id);
        m_downloadedModelInfos.remove(id);
    }
    // No signal is sent from here: reloadFromDisk sends one itself, and during construction nobody
    // can be connected yet.
    saveDownloadedModels();
    saveModelInfos();
    Console::line(QStringLiteral("[ModelManager] Cleaned up %1 stale model entries").arg(stale.size()));
}

void ModelManager::saveDownloadedModels()
{
    if (!mayWrite(downloadedModelsPath(), m_downloadedModelsUnreadable))
        return;
    QStringList ids(m_downloadedModels.begin(), m_downloadedModels.end());
    // A QSet has no fixed order; sorting makes the same ids give the same bytes. A failed write is
    // only logged, and the set in memory stays as it is.
    ids.sort();
    const QByteArray bytes = QJsonDocument(QJsonArray::fromStringList(ids)).toJson(QJsonDocument::Compact);
    if (const auto error = AtomicFile::write(downloadedModelsPath(), bytes))
        Console::line(QStringLiteral("[ModelManager] Failed to save downloaded models: ") + *error);
}

void ModelManager::saveModelInfos()
{
    if (!mayWrite(modelInfosPath(), m_modelInfosUnreadable))
        return;
    QJsonObject object;
    // The map's key becomes the JSON key, which loadFromDisk reads back as the model id.
    for (auto it = m_downloadedModelInfos.begin(); it != m_downloadedModelInfos.end(); ++it)
        object.insert(it.key(), it.value().toJson());
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (const auto error = AtomicFile::write(modelInfosPath(), bytes))
        Console::line(QStringLiteral("[ModelManager] Failed to save model infos: ") + *error);
}

// Asks for the completion marker first and falls back to holdsLegacyDownload when there is none. A
// hub error ends the lookup with false, without trying the fallback.
bool ModelManager::isPresentInCache(const QString& huggingFaceId) const
{
    // Resolving the folder first keeps an invalid id from reaching the hub client or the disk.
    const auto folder = RepositoryFolder::inside(modelCacheBase(), huggingFaceId);
    if (!folder) {
        Console::line(QStringLiteral("[ModelManager] ⚠️ Invalid repository id, not looked up: ") +
                      huggingFaceId);
        return false;
    }
    // Only a finished download counts: the hub client's marker says every file the engine
    // fetches is there. A folder that a refused or failed load left behind has no such marker.
    try {
        const hub::HubClient client(fs::path(modelCacheBase().toStdString()));
        if (client.completeLocalSnapshot(huggingFaceId.toStdString(), "main", LLMEngine::hubFilePatterns()))
            return true;
    } catch (const hub::HubError& error) {
        Console::line(QStringLiteral("[ModelManager] Cannot tell whether %1 is downloaded: %2")
                          .arg(huggingFaceId, QString::fromUtf8(error.what())));
        return false;
    }
    return holdsLegacyDownload(*folder);
}

// Removes files only; the tracking is deleteModel's work. The outcome is logged and not returned,
// so callers cannot tell whether the removal worked.
void ModelManager::deleteModelCache(const QString& huggingFaceId, FolderRemoval removal)
{
    const auto folder = RepositoryFolder::inside(modelCacheBase(), huggingFaceId);
    if (!folder) {
        Console::line(QStringLiteral("[ModelManager] Failed to delete cache: invalid repository id '") +
                      huggingFaceId + u'\'');
        return;
    }
    const QFileInfo info(*folder);
    // exists() follows links and is false for one whose target is gone. The second test lets such
    // a link be removed too.
    if (!info.exists() && !info.isSymLink()) {
        Console::line(QStringLiteral("[ModelManager] Cache not found for: ") + huggingFaceId +
                      QStringLiteral(" at ") + *folder);
        return;
    }
    // Holds copies of the id and path, because a background removal may call it after this method
    // has returned.
    auto report = [huggingFaceId, path = *folder](bool removed) {
        if (removed)
            Console::line(QStringLiteral("[ModelManager] Deleted cache for: ") + huggingFaceId);
        else
            Console::line(QStringLiteral("[ModelManager] Failed to delete cache: could not remove ") + path);
    };
    // The link test has to come first: isDir follows links, so a link to a folder would otherwise
    // reach the recursive removal and empty its target.
    if (info.isSymLink() || !info.isDir())
        report(QFile::remove(*folder)); // a link is removed, never what it points to
    else if (removal == FolderRemoval::inBackground)
        FolderDisposal::shared().dispose(*folder, report);
    else
        report(QDir(*folder).removeRecursively());
}

// ---- storage budget ----

double ModelManager::currentStorageUsedGB() const
{
    // Adds up the sizes given by the catalog, not what is measured on disk. Tracked models of 2.5
    // and 4 GB plus one that the catalog lacks give 6.5, and before a catalog is loaded the sum is
    // 0.
    double used = 0;
    for (const QString& id : m_downloadedModels) {
        if (const MLXModel* entry = catalogEntry(id))
            used += entry->sizeGB;
    }
    return used;
}

QString ModelManager::storageBudgetStatus() const
{
    const double used = currentStorageUsedGB();
    // From 1 GB on, the amount is shown in GB with one decimal; below that in MB at 1024 to the
    // GB, so 0.5 is shown as "512 MB".
    if (used >= 1)
        return QString::asprintf("%.1f / %.0f GB", used, storageBudgetGB);
    return QString::asprintf("%.0f MB / %.0f GB", used * 1024, storageBudgetGB);
}

// Moves the model to the end of the eviction order by renewing its last use. An id without a
// record gets one with a count of 1, but is not added to the downloaded ids.
void ModelManager::recordModelUse(const QString& modelId)
{
    const QDateTime now = Clock::current().now();
    auto record = m_downloadedModelInfos.find(modelId);
    if (record != m_downloadedModelInfos.end()) {
        record->lastUsedAt = now;
        record->useCount += 1;
    } else {
        // Stays empty when the catalog does not know the model.
        std::optional<QString> hubId;
        if (const MLXModel* entry = catalogEntry(modelId))
            hubId = entry->huggingFaceId;
        m_downloadedModelInfos.insert(modelId, DownloadedModelInfo{modelId, hubId, now, now, 1});
    }
    saveModelInfos();
    emit downloadedModelsChanged();
}

// Names the least recently used models whose sizes cover the shortfall, and deletes nothing. With
// a budget of 50, 45 used and a new model of 12, 5 is free and 7 is needed; the oldest two, of 3
// and 5 GB, bring that to 4 and then -1, so both are returned. If the records run out first, the
// list covers less than needed.
QList<MLXModel> ModelManager::modelsToEvict(double newModelSizeGB) const
{
    // Negative when the budget is already exceeded: 52 used of 50 gives -2, so a model of 3 GB
    // needs 5.
    const double freeGB = storageBudgetGB - currentStorageUsedGB();
    if (newModelSizeGB <= freeGB)
        return {};
    double needed = newModelSizeGB - freeGB;
    QList<DownloadedModelInfo> records = m_downloadedModelInfos.values();
    // A stable sort keeps records with equal times in key order, so the same records give the same
    // choice.
    std::stable_sort(records.begin(), records.end(),
                     [](const DownloadedModelInfo& a, const DownloadedModelInfo& b) {
                         return a.lastUsedAt < b.lastUsedAt;
                     });
    QList<MLXModel> out;
    for (const DownloadedModelInfo& record : records) {
        if (needed <= 0)
            break;
        const MLXModel* entry = catalogEntry(record.modelId);
        // Without a catalog entry the size is unknown, and the model was not counted as used space
        // either.
        if (!entry)
            continue;
        out.append(*entry);
        needed -= entry->sizeGB;
    }
    return out;
}

QList<MLXModel> ModelManager::evictModelsForSpace(double neededGB)
{
    // The list is settled before the first deletion, because each one changes both the used space
    // and the records it is computed from. It holds copies, so it can be returned after the
    // records are gone.
    const QList<MLXModel> victims = modelsToEvict(neededGB);
    for (const MLXModel& model : victims) {
        deleteModel(model.id);
        Console::line(QStringLiteral("[ModelManager] Evicted: ") + model.name + QStringLiteral(" (") +
                      decimalText(model.sizeGB) + QStringLiteral(" GB)"));
    }
    return victims;
}

// The steps depend on their order: the repository id is read before the record that may hold it is
// removed, the engine lets go of the model before its folder is deleted, and the signal comes
// after both saves.
void ModelManager::deleteModel(const QString& modelId, FolderRemoval removal)
{
    std::optional<QString> hubId;
    // The record goes before the catalog, as it holds the id that was stored for this model even
    // if the catalog now gives another or none.
    if (const auto record = m_downloadedModelInfos.constFind(modelId);
        record != m_downloadedModelInfos.constEnd() && record->huggingFaceId)
        hubId = record->huggingFaceId;
    else if (const MLXModel* entry = catalogEntry(modelId))
        hubId = entry->huggingFaceId;

    LLMEngine& engine = LLMEngine::shared();
    // The engine knows its model by repository id, so the catalog id would not match here.
    if (hubId && engine.currentModelId() == *hubId)
        engine.unloadModel();

    // The tracking goes in any case, even when no repository id is known or the folder cannot be
    // removed.
    m_downloadedModels.remove(modelId);
    m_downloadedModelInfos.remove(modelId);
    if (hubId)
        deleteModelCache(*hubId, removal);
    else
        Console::line(
            QStringLiteral("[ModelManager] ⚠️ Cannot delete cache - huggingFaceId not found for: ") +
            modelId);
    saveDownloadedModels();
    saveModelInfos();
    emit downloadedModelsChanged();
    Console::line(QStringLiteral("[ModelManager] Deleted model: ") + modelId);
}

// ---- download ----

QString ModelManager::decimalText(double value)
{
    // Takes the shortest text that reads back as the same number and makes sure it looks like a
    // decimal: 4 gives "4.0" and 2.3 stays "2.3". Exponent forms, infinities and NaN are left
    // without the suffix.
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(u'.') && !text.contains(u'e') && std::isfinite(value))
        text += QStringLiteral(".0");
    return text;
}

// Uses decimal units: 2,500,000 gives "2.5 MB/s" and 45,300 gives "45 KB/s". Below 1000 the text
// is empty.
QString ModelManager::speedText(double bytesPerSecond)
{
    if (bytesPerSecond >= 1000000)
        return QString::asprintf("%.1f MB/s", bytesPerSecond / 1000000);
    if (bytesPerSecond >= 1000)
        return QString::asprintf("%.0f KB/s", bytesPerSecond / 1000);
    return QString();
}

// 45 gives "45s left", 125 gives "2m 5s left" and 3725 gives "1h 2m left", with the odd seconds
// cut off. The value must be finite, since converting an infinite one to an integer is undefined.
QString ModelManager::remainingText(double seconds)
{
    if (seconds < 60)
        return QString::asprintf("%.0fs left", seconds);
    if (seconds < 3600) {
        const qint64 whole = qint64(seconds);
        return QStringLiteral("%1m %2s left").arg(whole / 60).arg(qint64(std::fmod(seconds, 60.0)));
    }
    const qint64 hours = qint64(seconds / 3600);
    const qint64 minutes = qint64(std::fmod(seconds, 3600.0) / 60);
    return QStringLiteral("%1h %2m left").arg(hours).arg(minutes);
}

// Like the four setters after it, this returns early when nothing changes, so listeners are not
// woken for repeated values. The new value is stored before the signal, and slots can read it
// straight away.
void ModelManager::setDownloading(bool downloading)
{
    if (m_isDownloading == downloading)
        return;
    m_isDownloading = downloading;
    emit isDownloadingChanged();
}

void ModelManager::setDownloadProgress(double progress)
{
    if (m_downloadProgress == progress)
        return;
    m_downloadProgress = progress;
    emit downloadProgressChanged();
}

// Both texts share one signal and are set together, so a listener does not see a new speed beside
// an old remaining time.
void ModelManager::setDownloadTexts(const QString& speed, const QString& remaining)
{
    if (m_downloadSpeed == speed && m_downloadRemaining == remaining)
        return;
    m_downloadSpeed = speed;
    m_downloadRemaining = remaining;
    emit downloadTextsChanged();
}

void ModelManager::setErrorMessage(const std::optional<QString>& message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}

void ModelManager::setCurrentDownloadingModel(const std::optional<QString>& id)
{
    if (m_currentDownloadingModel == id)
        return;
    m_currentDownloadingModel = id;
    emit currentDownloadingModelChanged();
}

// Every report moves the progress, but speed and time are renewed only from samples at least half
// a second apart. A 4 GB model going from 0.25 to 0.5 in 64 seconds moves 1,073,741,824 bytes, or
// 16,777,216 per second: "16.8 MB/s", and with half still to come, 128 seconds or "2m 8s left".
void ModelManager::updateDownloadProgress(double progress, double modelSizeGB)
{
    const QDateTime now = Clock::current().now();
    const double elapsed = m_lastProgressTime.msecsTo(now) / 1000.0;
    const double delta = progress - m_lastProgressValue;
    setDownloadProgress(progress);
    // Returning before the baseline moves lets quick reports add up to one longer sample. A
    // fraction that repeats or falls back gives no speed.
    if (elapsed < 0.5 || delta <= 0)
        return;
    // The factor is 1024 cubed, so sizes are binary here, while speedText divides by powers of
    // ten.
    const double totalBytes = modelSizeGB * 1073741824.0;
    const double bytesPerSecond = delta * totalBytes / elapsed;
    QString remaining = m_downloadRemaining;
    // A model of size 0 has speed 0, and the test avoids dividing by it. At the end of the
    // download the last remaining text is kept.
    if (bytesPerSecond > 0 && progress < 1)
        remaining = remainingText((1 - progress) * totalBytes / bytesPerSecond);
    setDownloadTexts(speedText(bytesPerSecond), remaining);
    m_lastProgressTime = now;
    m_lastProgressValue = progress;
}

// Fetches the model by having the engine load it. All refusals except the storage limit come
// before any eviction, and that one evicts nothing either, so a refused download costs no other
// model. `done` receives the evicted models on success, or an error.
void ModelManager::downloadModel(const MLXModel& model, bool autoEvict,
                                 std::function<void(double)> onProgress, DownloadCompletion done)
{
    Console::line(QStringLiteral("[ModelManager] downloadModel called for: ") + model.name);
    Console::line(QStringLiteral("[ModelManager] HuggingFace ID: ") + model.huggingFaceId);
    Console::line(QStringLiteral("[ModelManager] Model size: ") + decimalText(model.sizeGB) +
                  QStringLiteral(" GB"));
    Console::line(QStringLiteral("[ModelManager] Storage: ") + storageBudgetStatus());

    // Queued, so that an early outcome reaches the caller from the event loop and not while
    // downloadModel is still running.
    auto finish = [this, done](QList<MLXModel> evicted, std::optional<ModelError> error) {
        QMetaObject::invokeMethod(
            this,
            [done, evicted, error] {
                if (done)
                    done(evicted, error);
            },
            Qt::QueuedConnection);
    };
    const LLMEngine& engine = LLMEngine::shared();
    if (m_isDownloading) {
        Console::line(QStringLiteral("[ModelManager] ERROR: Already downloading"));
        return finish({}, ModelError::alreadyDownloading());
    }
    // The download is itself an engine load, so it cannot start while the engine is loading or
    // generating.
    if (engine.isLoading()) {
        Console::line(QStringLiteral("[ModelManager] ERROR: Model is currently loading"));
        return finish({}, ModelError::modelLoading());
    }
    if (engine.isGenerating()) {
        Console::line(QStringLiteral("[ModelManager] ERROR: Generation in progress"));
        return finish({}, ModelError::generationInProgress());
    }
    // Counts as success and as a use of the model; no load is started.
    if (m_downloadedModels.contains(model.id)) {
        Console::line(QStringLiteral("[ModelManager] Model already downloaded"));
        recordModelUse(model.id);
        return finish({}, std::nullopt);
    }
    if (!RepositoryFolder::isValidId(model.huggingFaceId)) {
        Console::line(QStringLiteral("[ModelManager] ERROR: Invalid repository id: ") + model.huggingFaceId);
        return finish({}, ModelError::downloadFailed(
                              QStringLiteral("'%1' is not a valid repository id.").arg(model.huggingFaceId)));
    }
    // Evicting everything would not make room for such a model. One exactly as large as the budget
    // passes.
    if (model.sizeGB > storageBudgetGB) {
        Console::line(QStringLiteral("[ModelManager] ERROR: Model too large for storage budget"));
        return finish({}, ModelError::modelTooLarge(model.sizeGB, storageBudgetGB));
    }
    QList<MLXModel> evicted;
    if (currentStorageUsedGB() + model.sizeGB > storageBudgetGB) {
        // The error carries the models that would have to go, so the caller can ask first and call
        // again with autoEvict set.
        if (!autoEvict)
            return finish({}, ModelError::storageLimit(modelsToEvict(model.sizeGB)));
        evicted = evictModelsForSpace(model.sizeGB);
        Console::line(
            QStringLiteral("[ModelManager] Auto-evicted %1 model(s) to free space").arg(evicted.size()));
    }

    // This state has to be in place before loadModel is called, because the progress callback
    // drops its reports while m_isDownloading is false.
    setDownloading(true);
    setDownloadProgress(0);
    setCurrentDownloadingModel(model.id);
    setErrorMessage(std::nullopt);
    setDownloadTexts(QString(), QString());
    // Starts the speed measurement afresh; otherwise the first sample would be taken against the
    // previous download.
    m_lastProgressTime = Clock::current().now();
    m_lastProgressValue = 0;
    DownloadQueueManager::shared().addDownload(model.id, model.name, model.huggingFaceId,
                                               DownloadItem::DownloadType::llm);

    Console::line(QStringLiteral("[ModelManager] Calling LLMEngine.loadModel..."));
    // Shared by the engine, this object and the completion. cancelDownload can drop its own
    // reference, and the completion still sees that the load was cancelled.
    auto cancel = std::make_shared<LoadCancelToken>();
    m_downloadTask = cancel;
    // Each callback keeps the number of its own download: once download 2 has begun, reports
    // carrying 1 no longer match.
    const quint64 number = ++m_downloadNumber;

    auto progress = [this, model, onProgress, number](double fraction) {
        Console::line(QStringLiteral("[ModelManager] Progress: %1%").arg(int(fraction * 100)));
        // Hands the report to this object's thread, so the members are touched there, whichever
        // thread the engine reports from.
        QMetaObject::invokeMethod(
            this,
            [this, model, onProgress, number, fraction] {
                // The second test is needed between downloads: after a cancel the number stays the
                // same until the next one starts.
                if (number != m_downloadNumber || !m_isDownloading)
                    return; // a cancelled download's late report
                updateDownloadProgress(fraction, model.sizeGB);
                if (onProgress)
                    onProgress(fraction);
                // Runs after updateDownloadProgress, so the queue gets the texts renewed by this
                // report.
                DownloadQueueManager::shared().updateProgress(model.id, fraction, m_downloadSpeed,
                                                              m_downloadRemaining);
            },
            Qt::QueuedConnection);
    };

    LLMEngine::shared().loadModel(
        model.huggingFaceId, progress,
        [this, model, evicted, done, cancel, number](std::optional<LLMError> error) {
            // False once cancelDownload has dropped the token or a newer download has begun. The
            // shared download fields then belong to someone else and are left alone below.
            const bool current = number == m_downloadNumber && m_downloadTask == cancel;
            const bool cancelled = cancel->isCancelled();
            // Tested before the cancel flag: a load that finished in spite of a cancel has its
            // files, so the model is recorded and kept.
            if (!error) {
                m_downloadedModels.insert(model.id);
                const QDateTime now = Clock::current().now();
                // Replaces any older record, so dates and use count start again.
                m_downloadedModelInfos.insert(
                    model.id, DownloadedModelInfo{model.id, model.huggingFaceId, now, now, 1});
                if (current) {
                    setDownloading(false);
                    setDownloadProgress(1.0);
                    setCurrentDownloadingModel(std::nullopt);
                    m_downloadTask.reset();
                }
                saveDownloadedModels();
                saveModelInfos();
                emit downloadedModelsChanged();
                DownloadQueueManager::shared().markCompleted(model.id);
                if (done)
                    done(evicted, std::nullopt);
                return;
            }
            if (current) {
                setDownloading(false);
                setCurrentDownloadingModel(std::nullopt);
                m_downloadTask.reset();
            }
            // The token decides, not the kind of error, so whatever error ends a cancelled load is
            // reported as a cancellation.
            if (cancelled) {
                DownloadQueueManager::shared().markCancelled(model.id);
                // The load has ended, so nothing writes into the folder any more; a model
                // recorded as downloaded keeps its files.
                if (!m_downloadedModels.contains(model.id)) {
                    deleteModelCache(model.huggingFaceId);
                    Console::line(QStringLiteral("[ModelManager] Cleaned up partial download for: ") +
                                  model.name);
                }
                if (done)
                    done({}, ModelError::loadFailed(LLMError::cancelled()));
                return;
            }
            // `error` holds a value here, as the success branch has returned. Unlike a cancel, a
            // plain failure leaves the partly filled folder in place.
            const QString description = error->errorDescription();
            if (current)
                setErrorMessage(description);
            DownloadQueueManager::shared().markFailed(model.id, description);
            if (done)
                done({}, ModelError::loadFailed(*error));
        },
        cancel);
}

// Only asks the load to stop and returns at once. The visible state is reset right away, while the
// engine may still be busy; the completion passed to loadModel does the rest when the load ends.
void ModelManager::cancelDownload()
{
    if (!m_isDownloading)
        return;
    Console::line(QStringLiteral("[ModelManager] Cancelling download..."));
    // The token must be cancelled before the reference is dropped, since it is this object's only
    // way to reach the running load.
    if (m_downloadTask)
        m_downloadTask->cancel();
    m_downloadTask.reset();
    // The folder goes once the load has ended (its completion above), not while it still writes.
    if (m_currentDownloadingModel)
        DownloadQueueManager::shared().markCancelled(*m_currentDownloadingModel);
    setDownloading(false);
    setDownloadProgress(0);
    // Cleared only after the queue entry has been marked above, which needs this id.
    setCurrentDownloadingModel(std::nullopt);
    setDownloadTexts(QString(), QString());
    setErrorMessage(std::nullopt);
    Console::line(QStringLiteral("[ModelManager] Download cancelled"));
}
