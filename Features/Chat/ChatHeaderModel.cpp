/*
 * Supplies the chat header's label, status mark, badge and model menu from the app state, the
 * image service, the language engine and the model stores. The static functions hold the rules and
 * work on plain values; the matching members read the live values and hand them over. Nothing is
 * cached: the sources' change signals all end in changed(), after which the properties are read
 * afresh. A choice travels the other way, checked against the same lists that fill the menu before
 * it reaches the app state.
 */
#include "ChatHeaderModel.h"

#include "Core/AI/CustomModelManager.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"

namespace {

const QString kPlatform = QStringLiteral("mac");

bool isLanguageModel(const MLXModel& model)
{
    return model.category == MLXModel::ModelCategory::chat ||
           model.category == MLXModel::ModelCategory::vision;
}

} // namespace

// Two records say what is downloaded: the id set for chat and vision models, the callback for
// image ones. Models of other categories fail both tests. The callback is checked before it is
// called, because calling an empty std::function throws; without one, image models are left out.
// Catalog order is kept.
QList<MLXModel> ChatHeaderModel::downloadedModels(const QList<MLXModel>& available,
                                                  const QSet<QString>& downloaded,
                                                  const std::function<bool(const QString&)>& imageDownloaded)
{
    QList<MLXModel> models;
    for (const MLXModel& model : available) {
        if (!model.platforms.contains(kPlatform))
            continue;
        if ((isLanguageModel(model) && downloaded.contains(model.id)) ||
            (model.category == MLXModel::ModelCategory::creative && imageDownloaded &&
             imageDownloaded(model.id)))
            models.append(model);
    }
    return models;
}

QList<MLXModel> ChatHeaderModel::downloadedChatModels(const QList<MLXModel>& available,
                                                      const QSet<QString>& downloaded)
{
    QList<MLXModel> models;
    for (const MLXModel& model : available)
        if (model.platforms.contains(kPlatform) && isLanguageModel(model) && downloaded.contains(model.id))
            models.append(model);
    return models;
}

QList<CustomModel> ChatHeaderModel::customModels(const QList<CustomModel>& imported)
{
    QList<CustomModel> models;
    for (const CustomModel& model : imported)
        if (model.type != CustomModel::ModelType::unknown)
            models.append(model);
    return models;
}

QString ChatHeaderModel::modelSelectorTitle(bool loading, bool loaded, const QString& currentModelName)
{
    // Loading wins over loaded, so a switch from one loaded model to another reads "Loading..."
    // rather than the old name.
    if (loading)
        return QStringLiteral("Loading...");
    if (!loaded)
        return QStringLiteral("Select Model");
    return currentModelName;
}

ChatHeaderModel::StatusMark ChatHeaderModel::statusMark(bool loading, bool loaded)
{
    if (loading)
        return StatusMark::spinner;
    return loaded ? StatusMark::none : StatusMark::dot;
}

// Only the download entry is sure to be there. Two catalog models and one import give seven
// entries: two models, divider, section, the import, divider, download; with no models at all the
// list is the download entry alone. A current id without a loaded model checks nothing.
QList<ChatHeaderModel::MenuItem> ChatHeaderModel::menuItems(const QList<MLXModel>& models,
                                                            const QList<CustomModel>& custom,
                                                            const QString& currentModelId, bool loaded)
{
    QList<MenuItem> items;
    for (const MLXModel& model : models)
        items.append({ItemKind::catalogModel, model.name, model.id, loaded && currentModelId == model.id,
                      QStringLiteral("checkmark")});
    if (!custom.isEmpty()) {
        items.append({ItemKind::divider, {}, {}, false, {}});
        items.append({ItemKind::section, QStringLiteral("Custom Models"), {}, false, {}});
        for (const CustomModel& model : custom) {
            // The same text form the app state gives an imported model's id.
            const QString id = model.id.toString(QUuid::WithoutBraces).toUpper();
            // The prefix is part of the app state's id but not of the entry's, so the entry
            // carries the bare UUID text that chooseCustomModel() compares.
            const bool current = loaded && currentModelId == QStringLiteral("custom:") + id;
            items.append(
                {ItemKind::customModel, model.displayName, id, current, QStringLiteral("checkmark")});
        }
    }
    if (!models.isEmpty() || !custom.isEmpty())
        items.append({ItemKind::divider, {}, {}, false, {}});
    items.append({ItemKind::downloadModels,
                  QStringLiteral("Download Models..."),
                  {},
                  false,
                  QStringLiteral("arrow.down.circle")});
    return items;
}

QString ChatHeaderModel::thinkingHelp(bool enabled)
{
    return enabled ? QStringLiteral("Deep thinking enabled") : QStringLiteral("Enable deep thinking");
}

ChatHeaderModel::ChatHeaderModel(QObject* parent) : ChatHeaderModel(ChatEnvironment::installed(), parent) {}

// The environment is copied, so a later ChatEnvironment::install() does not reach a header that
// already exists. The pointers in it are borrowed and must outlive the header.
ChatHeaderModel::ChatHeaderModel(const ChatEnvironment& environment, QObject* parent)
    : QObject(parent), m_env(environment)
{
    if (m_env.appState)
        connect(m_env.appState, &ChatAppState::changed, this, &ChatHeaderModel::changed);
    if (m_env.images)
        connect(m_env.images, &ChatImageService::changed, this, &ChatHeaderModel::changed);
    // One loop variable can hold these signals only while they share a signature; one with other
    // parameters needs its own connect().
    for (auto signal : {&LLMEngine::isGeneratingChanged, &LLMEngine::isLoadingChanged})
        connect(&LLMEngine::shared(), signal, this, &ChatHeaderModel::changed);
    for (auto signal : {&ModelManager::downloadedModelsChanged, &ModelManager::catalogChanged})
        connect(&ModelManager::shared(), signal, this, &ChatHeaderModel::changed);
    connect(&CustomModelManager::shared(), &CustomModelManager::customModelsChanged, this,
            &ChatHeaderModel::changed);
}

QString ChatHeaderModel::modelSelectorTitle() const
{
    if (!m_env.appState)
        return modelSelectorTitle(false, false, {});
    return modelSelectorTitle(m_env.appState->isModelLoading(), m_env.appState->isModelLoaded(),
                              m_env.appState->currentModelName());
}

ChatHeaderModel::StatusMark ChatHeaderModel::statusMark() const
{
    return m_env.appState ? statusMark(m_env.appState->isModelLoading(), m_env.appState->isModelLoaded())
                          : StatusMark::dot;
}

bool ChatHeaderModel::isModelLoaded() const
{
    return m_env.appState && m_env.appState->isModelLoaded();
}

bool ChatHeaderModel::isMenuEnabled() const
{
    const LLMEngine& engine = LLMEngine::shared();
    const bool imagesBusy = m_env.images && (m_env.images->isLoading() || m_env.images->isGenerating());
    // The app state's loading flag is asked as well as the engine's, since setModelLoading() can
    // raise it separately. A missing service counts as idle.
    const bool loading = m_env.appState && m_env.appState->isModelLoading();
    return !engine.isLoading() && !engine.isGenerating() && !imagesBusy && !loading;
}

bool ChatHeaderModel::showsOfflineBadge() const
{
    return m_env.appState && m_env.appState->isOfflineMode();
}

bool ChatHeaderModel::showsThinkingToggle() const
{
    // Without an app state the toggle is offered, unlike the offline badge, which then stays
    // hidden.
    return !m_env.appState || (!m_env.appState->isImageGenMode() && !m_env.appState->isVLMMode());
}

QList<MLXModel> ChatHeaderModel::offeredModels() const
{
    const ModelManager& catalog = ModelManager::shared();
    ChatImageService* images = m_env.images;
    // With no image service the lambda answers false, so no image model is offered.
    return downloadedModels(catalog.availableModels(), catalog.downloadedModels(),
                            [images](const QString& id) { return images && images->hasDownloadedModel(id); });
}

QList<ChatHeaderModel::MenuItem> ChatHeaderModel::menuItems() const
{
    return menuItems(offeredModels(), customModels(CustomModelManager::shared().customModels()),
                     m_env.appState ? m_env.appState->currentModelId() : QString(), isModelLoaded());
}

QVariantList ChatHeaderModel::menuItemValues() const
{
    QVariantList values;
    for (const MenuItem& item : menuItems())
        values.append(QVariantMap{{QStringLiteral("kind"), int(item.kind)},
                                  {QStringLiteral("title"), item.title},
                                  {QStringLiteral("id"), item.id},
                                  {QStringLiteral("checked"), item.checked},
                                  {QStringLiteral("symbol"), item.symbol}});
    return values;
}

void ChatHeaderModel::chooseModel(const QString& id)
{
    // Asked again here because QML can call this at any time, even when work began after the menu
    // was opened.
    if (!m_env.appState || !isMenuEnabled())
        return;
    // The loop owns its list, so model changes set off by selectModel() cannot disturb it, and the
    // return ends it at the first match. An id that is not offered falls through without effect.
    for (const MLXModel& model : offeredModels())
        if (model.id == id)
            return m_env.appState->selectModel(id);
}

void ChatHeaderModel::chooseCustomModel(const QString& id)
{
    if (!m_env.appState || !isMenuEnabled())
        return;
    // QUuid writes lower-case digits while the menu's ids are upper case, hence the comparison
    // without case.
    for (const CustomModel& model : customModels(CustomModelManager::shared().customModels()))
        if (model.id.toString(QUuid::WithoutBraces).compare(id, Qt::CaseInsensitive) == 0)
            return m_env.appState->selectCustomModel(model);
}
