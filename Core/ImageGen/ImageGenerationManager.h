#pragma once

#include "Core/ImageGen/ImageGenModel.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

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

    // The two bookkeeping files in the application-support folder.
    static QString downloadedModelsPath();
    static QString downloadedModelInfosPath();

    // Re-reads both bookkeeping files (tests write them directly).
    void reloadBookkeeping();

signals:
    void isLoadingChanged();
    void isGeneratingChanged();
    void downloadedModelsChanged();
    void availableModelsChanged();

private:
    ImageGenerationManager();

    // An image model is present when its folder holds "unet" or "config.json".
    static bool modelExistsInCache(const QString& huggingFaceId);
    void saveDownloadedModels();
    void saveDownloadedModelInfos();

    bool m_isLoading = false;
    bool m_isGenerating = false;
    QSet<QString> m_downloadedModels;
    QMap<QString, QString> m_downloadedModelInfos;
};
