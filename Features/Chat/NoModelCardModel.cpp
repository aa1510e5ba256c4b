/*
 * Combines the text model catalog, the image model services and a cached default model into the
 * card's texts and slot. Catalog signals renew the cached default before the card announces a
 * change; image signals affect only the variant, so they are passed straight on. Symbol, color,
 * title and message all hang on the same test, which keeps them consistent with one another.
 */
#include "NoModelCardModel.h"

#include "Core/AI/ModelManager.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Shared/SymbolIcons.h"

NoModelCardModel::Slot NoModelCardModel::slotFor(bool loadedFromBackend, bool hasDefaultModel,
                                                 bool hasFetchError)
{
    // A loaded catalog with a default wins even over a fetch error. A default known before the
    // catalog has loaded is not shown: without an error that case gives loading, and so does a
    // loaded catalog with no default.
    if (loadedFromBackend && hasDefaultModel)
        return Slot::recommendedModel;
    return hasFetchError ? Slot::failed : Slot::loading;
}

QString NoModelCardModel::modelSymbol(const std::optional<QString>& icon)
{
    // An icon name for which the table has no glyph is treated like a missing one.
    if (icon && !SymbolIcons::glyph(*icon).isEmpty())
        return *icon;
    return QStringLiteral("cpu");
}

QString NoModelCardModel::modelDetail(const MLXModel& model)
{
    return model.sizeString() + QStringLiteral(" • Fast and efficient");
}

NoModelCardModel::NoModelCardModel(QObject* parent) : NoModelCardModel(ChatEnvironment::installed(), parent)
{
}

NoModelCardModel::NoModelCardModel(const ChatEnvironment& environment, QObject* parent)
    : QObject(parent), m_env(environment)
{
    ModelManager& catalog = ModelManager::shared();
    for (auto signal : {&ModelManager::catalogChanged, &ModelManager::downloadedModelsChanged,
                        &ModelManager::backendFetchErrorChanged})
        connect(&catalog, signal, this, &NoModelCardModel::refresh);
    // The environment may carry no image service; hasOnlyImageGenModels() then asks the shared
    // manager, so that manager's signal is needed as well.
    if (m_env.images)
        connect(m_env.images, &ChatImageService::changed, this, &NoModelCardModel::changed);
    connect(&ImageGenerationManager::shared(), &ImageGenerationManager::downloadedModelsChanged, this,
            &NoModelCardModel::changed);
    // Set directly instead of through refresh(), since nobody can be listening to this object yet.
    m_default = ModelManager::defaultModelOrNil();
}

void NoModelCardModel::refresh()
{
    m_default = ModelManager::defaultModelOrNil();
    emit changed();
}

bool NoModelCardModel::hasOnlyImageGenModels() const
{
    const bool images = m_env.images ? m_env.images->hasAnyDownloadedModel()
                                     : !ImageGenerationManager::shared().downloadedModels().isEmpty();
    // With neither kind of model the result is false, and the card shows its general download
    // texts.
    return ModelManager::shared().downloadedModels().isEmpty() && images;
}

QString NoModelCardModel::symbol() const
{
    return hasOnlyImageGenModels() ? QStringLiteral("bubble.left.and.bubble.right")
                                   : QStringLiteral("arrow.down.circle");
}

QString NoModelCardModel::colorToken() const
{
    return hasOnlyImageGenModels() ? QStringLiteral("systemOrange") : QStringLiteral("accent");
}

QString NoModelCardModel::title() const
{
    return hasOnlyImageGenModels() ? QStringLiteral("Chat Model Required")
                                   : QStringLiteral("Download a Model");
}

QString NoModelCardModel::message() const
{
    return hasOnlyImageGenModels()
               ? QStringLiteral("You have image generation models, but chat requires a text model.\n"
                                "Download a chat model to start conversations.")
               : QStringLiteral("To start chatting, you need to download an AI model.\n"
                                "Models run 100% on-device for privacy.");
}

NoModelCardModel::Slot NoModelCardModel::slot() const
{
    const ModelManager& catalog = ModelManager::shared();
    // Load state and error are read live, while the default comes from the cache that refresh()
    // renews on catalog signals.
    return slotFor(catalog.isLoadedFromBackend(), m_default.has_value(),
                   catalog.backendFetchError().has_value());
}

void NoModelCardModel::retry()
{
    // The callback captures nothing of the card, so it stays valid if the card is destroyed while
    // the fetch runs.
    ModelManager::fetchModelsFromBackend([] { ImageGenerationManager::syncModelsFromBackend(); });
}
