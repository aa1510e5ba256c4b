#pragma once

#include "Core/AI/DownloadedModelInfo.h"
#include "Core/AI/MLXModel.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

// The catalog service of the language models: the catalog fetched from the
// backend, which catalog models are on disk, and the default-model choice.
// One process-wide instance; its observable state changes on the main thread.
class ModelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)
    Q_PROPERTY(bool isLoadedFromBackend READ isLoadedFromBackend NOTIFY catalogChanged)
    Q_PROPERTY(int availableModelCount READ availableModelCount NOTIFY catalogChanged)

public:
    static ModelManager& shared();

    double downloadProgress() const { return m_downloadProgress; }
    bool isDownloading() const { return m_isDownloading; }
    const QSet<QString>& downloadedModels() const { return m_downloadedModels; }
    const QMap<QString, DownloadedModelInfo>& downloadedModelInfos() const { return m_downloadedModelInfos; }
    std::optional<QString> currentDownloadingModel() const { return m_currentDownloadingModel; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    QString downloadSpeed() const { return m_downloadSpeed; }
    QString downloadRemaining() const { return m_downloadRemaining; }
    const QList<MLXModel>& availableModels() const { return m_availableModels; }
    int availableModelCount() const { return int(m_availableModels.size()); }
    bool isLoadedFromBackend() const { return m_isLoadedFromBackend; }
    std::optional<QString> backendFetchError() const { return m_backendFetchError; }

    // Recommended ids of the last fetched catalog (not observable).
    static QString recommendedPrimaryModelId;
    static std::optional<QString> recommendedVLMModelId;
    static std::optional<QString> recommendedImageGenModelId;

    // True until the first catalog fetch has ended, whichever way.
    static bool isLoadingCatalog();

    // The model the application starts with; none when no rule applies.
    static std::optional<MLXModel> defaultModelOrNil();
    // Never absent: a placeholder ("loading-models" or "error-no-models") when nothing can be chosen.
    static MLXModel defaultModel();

    // Fetches, converts and applies the catalog; never fails to its caller.
    // `done` runs on the main thread when the fetch has ended.
    static void fetchModelsFromBackend(std::function<void()> done);
    // Brings the downloaded-model bookkeeping in line with the catalog and the weights cache.
    void verifyDownloadedModelsWithCatalog();

    // Writers for the catalog fetch and the bookkeeping (main thread).
    void applyCatalog(const QList<MLXModel>& models);
    void setBackendFetchError(const std::optional<QString>& error);
    void setDownloadedModels(const QSet<QString>& ids, const QMap<QString, DownloadedModelInfo>& infos);

signals:
    void downloadProgressChanged();
    void isDownloadingChanged();
    void downloadedModelsChanged();
    void catalogChanged();
    void backendFetchErrorChanged();

private:
    ModelManager();

    double m_downloadProgress = 0;
    bool m_isDownloading = false;
    QSet<QString> m_downloadedModels;
    QMap<QString, DownloadedModelInfo> m_downloadedModelInfos;
    std::optional<QString> m_currentDownloadingModel;
    std::optional<QString> m_errorMessage;
    QString m_downloadSpeed;
    QString m_downloadRemaining;
    QList<MLXModel> m_availableModels;
    bool m_isLoadedFromBackend = false;
    std::optional<QString> m_backendFetchError;
};
