#include "ModelManager.h"

#include "Core/Services/Console.h"

#include <QMetaObject>

QString ModelManager::recommendedPrimaryModelId = QStringLiteral("qwen3-4b");
std::optional<QString> ModelManager::recommendedVLMModelId = QStringLiteral("qwen2.5-vl-3b");
std::optional<QString> ModelManager::recommendedImageGenModelId;

ModelManager& ModelManager::shared()
{
    static ModelManager* manager = new ModelManager; // lives for the process
    return *manager;
}

ModelManager::ModelManager() = default;

bool ModelManager::isLoadingCatalog()
{
    const ModelManager& m = shared();
    return !m.m_isLoadedFromBackend && !m.m_backendFetchError;
}

namespace {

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

QString repositoryName(const QString& huggingFaceId)
{
    const qsizetype slash = huggingFaceId.lastIndexOf(u'/');
    return slash < 0 ? huggingFaceId : huggingFaceId.mid(slash + 1);
}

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

MLXModel placeholder(bool failed, const std::optional<QString>& fetchError)
{
    MLXModel m;
    m.id = failed ? QStringLiteral("error-no-models") : QStringLiteral("loading-models");
    m.name = failed ? QStringLiteral("Failed to Load") : QStringLiteral("Loading...");
    m.huggingFaceId = failed ? QStringLiteral("error") : QStringLiteral("loading");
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

std::optional<MLXModel> ModelManager::defaultModelOrNil()
{
    const ModelManager& m = shared();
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
    return placeholder(m.m_isLoadedFromBackend || m.m_backendFetchError.has_value(), m.m_backendFetchError);
}

void ModelManager::fetchModelsFromBackend(std::function<void()> done)
{
    // The backend link has not been built yet: the catalog stays as it is.
    Console::line(
        QStringLiteral("[ModelManager] Catalog fetch not available in this build; catalog unchanged"));
    QMetaObject::invokeMethod(
        &shared(),
        [done = std::move(done)] {
            if (done)
                done();
        },
        Qt::QueuedConnection);
}

void ModelManager::verifyDownloadedModelsWithCatalog()
{
    Console::line(QStringLiteral(
        "[ModelManager] Catalog reconciliation not available in this build; bookkeeping unchanged"));
}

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

void ModelManager::setBackendFetchError(const std::optional<QString>& error)
{
    m_backendFetchError = error;
    emit backendFetchErrorChanged();
}

void ModelManager::setDownloadedModels(const QSet<QString>& ids,
                                       const QMap<QString, DownloadedModelInfo>& infos)
{
    m_downloadedModels = ids;
    m_downloadedModelInfos = infos;
    emit downloadedModelsChanged();
}
