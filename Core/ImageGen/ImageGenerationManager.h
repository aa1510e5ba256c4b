#pragma once

#include "Core/ImageGen/ImageGenModel.h"
#include "Core/ImageGen/ImageGenTypes.h"
#include "Core/Services/FolderDisposal.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <variant>

// The image generation service: the image-model catalog, which image models
// are on disk, and the busy flags. One process-wide instance; its state
// changes on the main thread.
class ImageGenerationManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)

public:
    static ImageGenerationManager& shared();

    bool isLoading() const { return m_isLoading; }
    bool isGenerating() const { return m_isGenerating; }
    const QSet<QString>& downloadedModels() const { return m_downloadedModels; }
    // Image-model id to Hub repository id.
    const QMap<QString, QString>& downloadedModelInfos() const { return m_downloadedModelInfos; }

    // The image-model catalog; empty until the first sync.
    static const QList<ImageGenModel>& availableModels();
    // Rebuilds availableModels() from the image models of the language-model catalog.
    static void syncModelsFromBackend();
    // Records as downloaded the catalog image models already in the weights cache.
    void discoverCachedModels();
    // Forgets a downloaded image model and removes its folder from the weights cache.
    void deleteModel(const QString& modelId, FolderRemoval removal = FolderRemoval::now);

    // The two bookkeeping files in the application-support folder.
    static QString downloadedModelsPath();
    static QString downloadedModelInfosPath();

    // Re-reads both bookkeeping files (tests write them directly).
    void reloadBookkeeping();

    // The conversation whose image is being made; set and cleared by the chat.
    std::optional<QUuid> generatingForConversationId() const { return m_generatingForConversationId; }
    void setGeneratingForConversationId(const std::optional<QUuid>& id);
    // The model generate() uses when given none ("custom:" and a UUID for an imported one).
    std::optional<QString> currentModelId() const { return m_currentModelId; }

    using LoadDone = std::function<void(std::optional<ImageGenError>)>;
    using GenerateDone = std::function<void(std::variant<ImageGenResult, ImageGenError>)>;
    // Makes a downloaded catalog image model current. `done` runs on the main thread.
    void loadModel(const QString& modelId, LoadDone done);
    // Makes an imported image model current; its folder must exist.
    void loadCustomModel(const QUuid& id, const QString& displayName, LoadDone done);
    // No image pipeline runs on this platform yet: a request that finds its model ends
    // with notImplemented. `done` runs on the main thread.
    void generate(const QString& prompt, const std::optional<QString>& negativePrompt, int steps,
                  double guidanceScale, std::optional<quint32> seed, const std::optional<QString>& modelId,
                  std::function<void(const ImageGenProgress&)> onProgress, GenerateDone done);
    void cancelGeneration();
    void forceResetState();

signals:
    void isLoadingChanged();
    void isGeneratingChanged();
    void generatingForConversationIdChanged();
    void downloadedModelsChanged();
    void availableModelsChanged();

private:
    ImageGenerationManager();

    // An image model is present when its folder holds "unet" or "config.json".
    static bool modelExistsInCache(const QString& huggingFaceId);
    void saveDownloadedModels();
    void saveDownloadedModelInfos();

    void setIsGenerating(bool generating);
    void setIsLoading(bool loading);

    bool m_isLoading = false;
    std::optional<QUuid> m_generatingForConversationId;
    std::optional<QString> m_currentModelId;
    bool m_cancelRequested = false;
    bool m_isGenerating = false;
    QSet<QString> m_downloadedModels;
    QMap<QString, QString> m_downloadedModelInfos;
};
