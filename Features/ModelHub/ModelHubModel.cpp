/*
 * Turns the state of the catalog, download, image, custom-model and engine singletons into lists
 * and flags for QML, and passes the user's actions back to them. Nothing read from the services is
 * cached: their signals are relayed as one changed signal, after which QML reads the properties
 * again and each getter computes its value afresh. The object's own state is the search text, the
 * selected category and two values handed in by the screen. Catalog models pass through the filter
 * and state predicates into one of three lists, then through cardsOf. Deletes check their rule
 * again, release the engine, delete, and only then announce a lost current model.
 */
#include "ModelHubModel.h"

#include "HubLinks.h"
#include "PhysicalMemory.h"

#include "Core/AI/CustomModelManager.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Services/Console.h"
#include "Shared/JsonConventions.h"

#include <QPointer>

#include <QVariantMap>

namespace {

using C = MLXModel::ModelCategory;
// Compared with a strict less-than, so a machine reporting exactly 16.0 keeps its image models
// while one reporting 15.9 loses them.
constexpr double kImageModelMemoryGiB = 16.0;

bool isImageModel(const MLXModel& model)
{
    return model.category == C::creative;
}

// Finds a download by id in the shared queue. The result is a copy, so it stays valid when the
// queue changes; nullopt means the queue has no entry for that id.
std::optional<DownloadItem> trackerItem(const QString& id)
{
    for (const DownloadItem& item : DownloadQueueManager::shared().downloads()) {
        if (item.id == id)
            return item;
    }
    return std::nullopt;
}

} // namespace

ModelHubModel::ModelHubModel(QObject* parent) : QObject(parent)
{
    ModelManager& catalog = ModelManager::shared();
    // The braced list deduces a single member-pointer type, so the signals in it must share one
    // signature. A signal with other parameters needs its own connect, as must one from another
    // class. Each is connected straight to changed, and without its entry here the cards would
    // keep showing old values until something else emitted.
    for (auto signal : {&ModelManager::catalogChanged, &ModelManager::downloadedModelsChanged,
                        &ModelManager::isDownloadingChanged, &ModelManager::currentDownloadingModelChanged,
                        &ModelManager::downloadProgressChanged, &ModelManager::downloadTextsChanged,
                        &ModelManager::backendFetchErrorChanged})
        connect(&catalog, signal, this, &ModelHubModel::changed);
    connect(&ImageGenerationManager::shared(), &ImageGenerationManager::downloadedModelsChanged, this,
            &ModelHubModel::changed);
    connect(&DownloadQueueManager::shared(), &DownloadQueueManager::downloadsChanged, this,
            &ModelHubModel::changed);
    connect(&CustomModelManager::shared(), &CustomModelManager::customModelsChanged, this,
            &ModelHubModel::changed);
    // The delete and download rules read the engine's load, generation and model.
    LLMEngine& engine = LLMEngine::shared();
    for (auto signal :
         {&LLMEngine::isLoadingChanged, &LLMEngine::isGeneratingChanged, &LLMEngine::modelChanged})
        connect(&engine, signal, this, &ModelHubModel::changed);
}

void ModelHubModel::setSearchText(const QString& text)
{
    // Every property shares the changed signal, so an emit makes QML evaluate all the card lists
    // again. Returning on an equal value avoids that work and keeps a two-way binding from
    // looping.
    if (text == m_searchText)
        return;
    m_searchText = text;
    emit changed();
}

void ModelHubModel::setSelectedCategory(int category)
{
    // An index outside 0 to custom, such as the -1 of the "All" tab, leaves next empty, which
    // means no category filter. The range check must come before the cast, since the number
    // arrives from QML unchecked.
    std::optional<C> next;
    if (category >= 0 && category <= int(C::custom))
        next = C(category);
    if (next == m_selectedCategory)
        return;
    m_selectedCategory = next;
    emit changed();
}

void ModelHubModel::setModelLoading(bool loading)
{
    if (loading == m_isModelLoading)
        return;
    m_isModelLoading = loading;
    emit changed();
}

void ModelHubModel::setCurrentModelId(const QString& id)
{
    if (id == m_currentModelId)
        return;
    m_currentModelId = id;
    emit changed();
}

QList<MLXModel::ModelCategory> ModelHubModel::availableCategories()
{
    // The order here is the order of the tabs after "All". On a machine below the memory limit
    // creative is taken out, so its tab disappears along with the models that matchesFilter hides.
    QList<C> categories{C::chat, C::vision, C::creative, C::custom};
    if (PhysicalMemory::gib() < kImageModelMemoryGiB)
        categories.removeAll(C::creative);
    return categories;
}

QVariantList ModelHubModel::tabs() const
{
    const auto tab = [this](const QString& title, const QString& icon, const QString& subtitle,
                            std::optional<C> category) {
        // Comparing the optionals directly also covers "All": with no selection both sides are
        // empty and therefore equal, so exactly that tab is selected.
        return QVariantMap{{"title", title},
                           {"icon", icon},
                           {"subtitle", subtitle},
                           {"category", category ? int(*category) : -1},
                           {"selected", category == m_selectedCategory}};
    };
    QVariantList tabs{tab("All", "square.grid.2x2.fill", "Browse all", std::nullopt)};
    for (C category : availableCategories()) {
        switch (category) {
        case C::chat:
            tabs.append(tab("Chat", "bubble.left.and.bubble.right.fill", "Text conversation", category));
            break;
        case C::vision:
            tabs.append(tab("Vision", "eye.fill", "Image understanding", category));
            break;
        case C::creative:
            tabs.append(tab("Image Gen", "paintbrush.fill", "Text to image", category));
            break;
        case C::custom:
            tabs.append(tab("Imported", "cube.box.fill", "Your models", category));
            break;
        }
    }
    return tabs;
}

QString ModelHubModel::backendError() const
{
    // An empty string stands for no error.
    return ModelManager::shared().backendFetchError().value_or(QString());
}

bool ModelHubModel::showCustomSection() const
{
    // The negation of the emptiness test in showImportPrompt, with the same category condition, so
    // at most one of the two is shown. With another category selected, such as chat, both are
    // hidden.
    return !CustomModelManager::shared().customModels().isEmpty() &&
           (!m_selectedCategory || *m_selectedCategory == C::custom);
}

QString ModelHubModel::customCountText() const
{
    return QString::number(CustomModelManager::shared().customModelCount()) + QStringLiteral(" models");
}

bool ModelHubModel::showImportPrompt() const
{
    return CustomModelManager::shared().customModels().isEmpty() &&
           (!m_selectedCategory || *m_selectedCategory == C::custom);
}

bool ModelHubModel::showCatalogSections() const
{
    // An empty optional differs from any value, so "All" shows the catalog sections too; only the
    // imported tab hides them.
    return m_selectedCategory != C::custom;
}

bool ModelHubModel::matchesFilter(const MLXModel& model) const
{
    // Tested before the category and the search, so neither can bring an image model back on a
    // machine with too little memory, even if creative is selected from QML.
    if (isImageModel(model) && PhysicalMemory::gib() < kImageModelMemoryGiB)
        return false;
    const bool category = !m_selectedCategory || *m_selectedCategory == model.category;
    if (m_searchText.isEmpty())
        return category;
    // The search looks at the name only, not at the id or description, and narrows the selected
    // category rather than replacing it.
    return category && model.name.contains(m_searchText, Qt::CaseInsensitive);
}

bool ModelHubModel::isModelDownloading(const MLXModel& model) const
{
    // The two kinds have different sources. An image model's state is its entry in the download
    // queue, where merely being listed is not enough: the status must be downloading. A language
    // model is compared with the one current download of ModelManager.
    if (isImageModel(model)) {
        const auto item = trackerItem(model.id);
        return item && item->status == DownloadItem::DownloadStatus::downloading;
    }
    const ModelManager& catalog = ModelManager::shared();
    return catalog.isDownloading() && catalog.currentDownloadingModel() == model.id;
}

bool ModelHubModel::isModelDownloaded(const MLXModel& model) const
{
    return isImageModel(model) ? ImageGenerationManager::shared().downloadedModels().contains(model.id)
                               : ModelManager::shared().downloadedModels().contains(model.id);
}

QList<MLXModel> ModelHubModel::downloadingModels() const
{
    QList<MLXModel> models;
    for (const MLXModel& m : ModelManager::shared().availableModels()) {
        // The three lists use the same platform and filter tests and differ only in state.
        // Downloading wins over downloaded, so a model that is both appears here and not in
        // downloadedModels, and no model is in two lists at once.
        if (m.platforms.contains(QStringLiteral("mac")) && matchesFilter(m) && isModelDownloading(m))
            models.append(m);
    }
    return models;
}

QList<MLXModel> ModelHubModel::downloadedModels() const
{
    QList<MLXModel> models;
    for (const MLXModel& m : ModelManager::shared().availableModels()) {
        if (m.platforms.contains(QStringLiteral("mac")) && isModelDownloaded(m) && !isModelDownloading(m) &&
            matchesFilter(m))
            models.append(m);
    }
    return models;
}

QList<MLXModel> ModelHubModel::availableModels() const
{
    QList<MLXModel> models;
    for (const MLXModel& m : ModelManager::shared().availableModels()) {
        if (m.platforms.contains(QStringLiteral("mac")) && !isModelDownloaded(m) && !isModelDownloading(m) &&
            matchesFilter(m))
            models.append(m);
    }
    return models;
}

// Builds the maps QML draws, keeping the order of the models given. Progress comes from the
// download queue for image models and from ModelManager for the others; the button's state is then
// derived from those values in the same way for both kinds.
QVariantList ModelHubModel::cardsOf(const QList<MLXModel>& models) const
{
    const ModelManager& catalog = ModelManager::shared();
    QVariantList cards;
    for (const MLXModel& m : models) {
        QVariantMap card{{"id", m.id},
                         {"name", m.name},
                         {"huggingFaceId", m.huggingFaceId},
                         {"isDownloaded", isModelDownloaded(m)}};
        if (isImageModel(m)) {
            const auto item = trackerItem(m.id);
            card.insert("isDownloading", item && item->status == DownloadItem::DownloadStatus::downloading);
            // Without a queue entry the progress is 0 and the texts are empty, so the card still
            // has every key.
            card.insert("downloadProgress", item ? item->progress : 0.0);
            card.insert("downloadSpeed", item ? item->speed : QString());
            card.insert("downloadRemaining", item ? item->remaining : QString());
        } else {
            card.insert("isDownloading", catalog.currentDownloadingModel() == m.id);
            card.insert("downloadProgress", catalog.downloadProgress());
            card.insert("downloadSpeed", catalog.downloadSpeed());
            card.insert("downloadRemaining", catalog.downloadRemaining());
        }
        // Read back from the map so that the shared code below works on whichever source filled
        // it.
        const bool downloading = card.value("isDownloading").toBool();
        const bool downloaded = card.value("isDownloaded").toBool();
        const bool blocked = actionsBlocked(downloading);
        card.insert("icon", m.icon.value_or(QStringLiteral("cpu")));
        card.insert("iconColor", m.iconColor.value_or(QStringLiteral("blue")));
        card.insert("sizeText", m.sizeString());
        card.insert("quantization", m.quantization().value_or(QString()));
        card.insert("contextLength",
                    isImageModel(m) ? QString() : m.contextLengthString().value_or(QString()));
        card.insert("description", m.description.value_or(QString()));
        // The cast truncates, so 0.999 becomes "99%" and "100%" appears only once the progress
        // reaches 1.0.
        card.insert("percentText",
                    QString::number(static_cast<long long>(card.value("downloadProgress").toDouble() * 100)) +
                        "%");
        card.insert("blocked", blocked);
        card.insert("action", downloaded ? "delete" : downloading ? "cancel" : "download");
        card.insert("actionSymbol", downloaded ? "trash" : downloading ? "xmark" : "arrow.down");
        // Deleting also waits while this model downloads, loads or generates.
        card.insert("actionEnabled", downloaded ? !blocked && canDelete(m) : downloading ? true : !blocked);
        card.insert("deleteEnabled", canDelete(m));
        card.insert("deleteMessage", QStringLiteral("This will remove ") + m.name +
                                         QStringLiteral(" and free up ") + m.sizeString() +
                                         QStringLiteral(" of storage."));
        cards.append(card);
    }
    return cards;
}

QVariantList ModelHubModel::downloadingCards() const
{
    return cardsOf(downloadingModels());
}

QVariantList ModelHubModel::downloadedCards() const
{
    return cardsOf(downloadedModels());
}

QVariantList ModelHubModel::availableCards() const
{
    return cardsOf(availableModels());
}

QVariantList ModelHubModel::customCards() const
{
    QVariantList cards;
    for (const CustomModel& m : CustomModelManager::shared().customModels()) {
        // Three outcomes follow from the status: working gets the check mark, broken the
        // exclamation mark, and any other status an empty symbol. The error text is passed on only
        // for a broken model, so a message left on another one is not shown.
        const bool broken = m.loadStatus == CustomModel::LoadStatus::broken;
        const QString uuid = JsonConventions::uuidText(m.id);
        cards.append(QVariantMap{{"uuid", uuid},
                                 {"displayName", m.displayName},
                                 {"sizeText", m.formattedSize()},
                                 {"huggingFaceId", m.huggingFaceId},
                                 {"statusSymbol", m.loadStatus == CustomModel::LoadStatus::working
                                                      ? "checkmark.circle.fill"
                                                  : broken ? "exclamationmark.circle.fill"
                                                           : ""},
                                 {"broken", broken},
                                 {"errorText", broken ? m.errorMessage.value_or(QString()) : QString()},
                                 {"deleteEnabled", canDeleteCustomModel(uuid)},
                                 {"deleteMessage", QStringLiteral("This will remove ") + m.displayName +
                                                       QStringLiteral(" and free up ") + m.formattedSize() +
                                                       QStringLiteral(" of storage.")}});
    }
    return cards;
}

bool ModelHubModel::actionsBlocked(bool isDownloading) const
{
    // Must come before the busy tests: a running download keeps its cancel button even while an
    // engine loads or generates.
    if (isDownloading)
        return false;
    const LLMEngine& engine = LLMEngine::shared();
    const ImageGenerationManager& images = ImageGenerationManager::shared();
    return engine.isLoading() || engine.isGenerating() || images.isLoading() || images.isGenerating() ||
           m_isModelLoading;
}

QString ModelHubModel::evictionMessage(const QList<MLXModel>& evicted, const MLXModel& model)
{
    if (evicted.size() == 1)
        return "'" + evicted.first().name + "' will be removed to make space for '" + model.name + "'.";
    double total = 0;
    QStringList names;
    for (const MLXModel& m : evicted) {
        total += m.sizeGB;
        names.append(m.name);
    }
    return QString::number(evicted.size()) + QString::asprintf(" models will be removed (%.1f GB): ", total) +
           names.join(QStringLiteral(", "));
}

QString ModelHubModel::requestDownload(const QString& modelId)
{
    // An id that is not in the catalog falls through to the empty result without starting
    // anything.
    for (const MLXModel& m : ModelManager::shared().availableModels()) {
        if (m.id != modelId)
            continue;
        if (!isImageModel(m)) {
            // The storage question is asked for language models only. A non-empty answer returns
            // the message and stops here, and the screen continues through confirmDownload, which
            // does not ask again.
            const QList<MLXModel> evicted = ModelManager::shared().modelsToEvict(m.sizeGB);
            if (!evicted.isEmpty())
                return evictionMessage(evicted, m);
        }
        confirmDownload(modelId);
        return {};
    }
    return {};
}

void ModelHubModel::confirmDownload(const QString& modelId)
{
    for (const MLXModel& m : ModelManager::shared().availableModels()) {
        if (m.id != modelId)
            continue;
        if (isImageModel(m)) {
            emit downloadFailed(QStringLiteral("Image models cannot be downloaded on this platform yet."));
            return;
        }
        // The callback can run after the screen and this object are gone. The QPointer then reads
        // null, so the failure is still logged but no signal is emitted on a destroyed object.
        QPointer<ModelHubModel> self(this);
        ModelManager::shared().downloadModel(
            m, true, {}, [self](const QList<MLXModel>&, std::optional<ModelError> error) {
                // A cancellation also arrives as an error, but it is the user's own choice and
                // must not raise the failure alert.
                if (!error || error->isCancellation())
                    return;
                Console::line(QStringLiteral("[ModelCard] ❌ Download failed: ") + error->errorDescription());
                if (self)
                    emit self->downloadFailed(error->errorDescription());
            });
        return;
    }
}

void ModelHubModel::openModelPage(const QString& huggingFaceId)
{
    HubLinks::open(HubLinks::modelPage(huggingFaceId));
}

bool ModelHubModel::engineHolds(const QString& huggingFaceId) const
{
    return LLMEngine::shared().currentModelId() == huggingFaceId;
}

bool ModelHubModel::canDelete(const MLXModel& model) const
{
    const LLMEngine& engine = LLMEngine::shared();
    // Loading blocks the delete of any language model, not just the one being loaded. Image models
    // skip that test and are held back by their own download.
    if (isModelDownloading(model) || (!isImageModel(model) && engine.isLoading()))
        return false;
    // Generation blocks only the model the engine holds; others can be deleted meanwhile. The
    // engine knows models by Hugging Face id, not by catalog id.
    return !(engineHolds(model.huggingFaceId) && engine.isGenerating());
}

bool ModelHubModel::canDeleteCustomModel(const QString& uuid) const
{
    // Text that is not a UUID and a UUID without a model both end as an empty optional, so the
    // answer is false rather than a failure.
    const auto id = JsonConventions::uuidFromText(uuid);
    const auto model = id ? CustomModelManager::shared().model(*id) : std::nullopt;
    if (!model)
        return false;
    const LLMEngine& engine = LLMEngine::shared();
    return !engine.isLoading() && !(engineHolds(model->huggingFaceId) && engine.isGenerating());
}

void ModelHubModel::deleteCatalogModel(const QString& modelId)
{
    // Held as a copy, so it does not depend on the catalog's list while the delete changes it.
    std::optional<MLXModel> model;
    for (const MLXModel& m : ModelManager::shared().availableModels()) {
        if (m.id == modelId)
            model = m;
    }
    // The card's button state may be out of date by the time the user confirms, so the rule is
    // checked again at the moment of deletion.
    if (!model || !canDelete(*model))
        return;
    // Taken before the delete, because the signals it sets off may lead the screen to hand in a
    // different current id.
    const bool wasCurrent = m_currentModelId == modelId;
    if (isImageModel(*model))
        return; // the image service offers no delete on this platform yet
    // The engine lets go of the model before it is deleted, so it does not keep running on one
    // that has been removed.
    if (engineHolds(model->huggingFaceId)) {
        LLMEngine::shared().stopGeneration();
        LLMEngine::shared().unloadModel();
    }
    ModelManager::shared().deleteModel(modelId);
    // Emitted last, so a listener that switches to the default model finds the delete call already
    // made.
    if (wasCurrent)
        emit currentModelDeleted(ModelManager::defaultModel().id);
}

void ModelHubModel::cancelCatalogDownload(const QString& modelId)
{
    Q_UNUSED(modelId); // the service cancels the one download it runs
    ModelManager::shared().cancelDownload();
}

void ModelHubModel::deleteCustomModel(const QString& uuid)
{
    if (!canDeleteCustomModel(uuid))
        return;
    // Both dereferences rely on the check above, which returns false unless the text parses and
    // the model exists. The copy outlives the entry that deleteModel removes.
    const CustomModel model = *CustomModelManager::shared().model(*JsonConventions::uuidFromText(uuid));
    // The current id of an imported model carries a "custom:" prefix. The UUID is formatted again
    // from the model's own id, so the comparison does not depend on how the caller spelled it.
    const bool wasCurrent =
        m_currentModelId == QStringLiteral("custom:") + JsonConventions::uuidText(model.id);
    if (wasCurrent && engineHolds(model.huggingFaceId)) {
        LLMEngine::shared().stopGeneration();
        LLMEngine::shared().unloadModel();
    }
    CustomModelManager::shared().deleteModel(model);
    if (wasCurrent)
        emit currentModelDeleted(ModelManager::defaultModel().id);
}

void ModelHubModel::retryCatalog()
{
    // The image catalog's sync is handed over as the fetch's callback, so it follows the fetch
    // instead of running beside it.
    ModelManager::fetchModelsFromBackend([] { ImageGenerationManager::syncModelsFromBackend(); });
}

void ModelHubModel::openMLXCommunity()
{
    HubLinks::open(HubLinks::organisationPage());
}
