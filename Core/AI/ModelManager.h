#pragma once

#include "Core/AI/DownloadedModelInfo.h"
#include "Core/AI/MLXModel.h"
#include "Core/AI/ModelError.h"
#include "Core/Services/FolderDisposal.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

struct APIModelCatalog;
class LoadCancelToken;

// The catalog service of the language models: the catalog fetched from the
// backend, which catalog models are on disk, their download and storage budget,
// and the default-model choice. One process-wide instance; its observable state
// changes on the main thread.
class ModelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)
    Q_PROPERTY(bool isLoadedFromBackend READ isLoadedFromBackend NOTIFY catalogChanged)
    Q_PROPERTY(int availableModelCount READ availableModelCount NOTIFY catalogChanged)
    Q_PROPERTY(QString downloadSpeed READ downloadSpeed NOTIFY downloadTextsChanged)
    Q_PROPERTY(QString downloadRemaining READ downloadRemaining NOTIFY downloadTextsChanged)

public:
    static constexpr double storageBudgetGB = 20;

    using DownloadCompletion =
        std::function<void(const QList<MLXModel>& evicted, std::optional<ModelError> error)>;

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

    // The backend's catalog as catalog records: vision, then chat, then image models.
    static QList<MLXModel> convertToMLXModels(const APIModelCatalog& catalog);

    // Fetches, converts and applies the catalog; never fails to its caller.
    // `done` runs on the main thread when the fetch has ended.
    static void fetchModelsFromBackend(std::function<void()> done = {});
    // Brings the downloaded-model bookkeeping in line with the catalog and the weights cache.
    void verifyDownloadedModelsWithCatalog();

    // ---- bookkeeping and storage budget ----
    double currentStorageUsedGB() const;
    QString storageBudgetStatus() const;
    void recordModelUse(const QString& modelId);
    QList<MLXModel> modelsToEvict(double newModelSizeGB) const;
    QList<MLXModel> evictModelsForSpace(double neededGB);
    void deleteModel(const QString& modelId, FolderRemoval removal = FolderRemoval::now);
    // Whether the repository's folder in the weights cache holds a finished download: the
    // hub client's completion marker, or (downloaded before it kept one) config.json and
    // the weights the runtime reads.
    bool isPresentInCache(const QString& huggingFaceId) const;
    // The weights cache.
    static QString modelCacheBase();

    // ---- download ----
    // Downloads `model` through an engine load; `done` (main thread) gets the models
    // evicted for it, or the error.
    void downloadModel(const MLXModel& model, bool autoEvict, std::function<void(double)> onProgress,
                       DownloadCompletion done);
    void cancelDownload();

    // One progress report of the running download: the fraction always, the speed and
    // time-left texts when at least half a second and some progress lie behind the last sample.
    void updateDownloadProgress(double progress, double modelSizeGB);

    // Display texts of the download (C locale figures).
    static QString speedText(double bytesPerSecond);
    static QString remainingText(double seconds);
    // A size in GB as the log lines write it: shortest form, at least one fractional digit.
    static QString decimalText(double value);

    // Writers for the catalog fetch and the bookkeeping (main thread).
    void applyCatalog(const QList<MLXModel>& models);
    void setBackendFetchError(const std::optional<QString>& error);
    void setDownloadedModels(const QSet<QString>& ids, const QMap<QString, DownloadedModelInfo>& infos);

    // Re-reads the bookkeeping files as at creation (tests that write them by hand).
    void reloadFromDisk();

signals:
    void downloadProgressChanged();
    void isDownloadingChanged();
    void downloadedModelsChanged();
    void catalogChanged();
    void backendFetchErrorChanged();
    void downloadTextsChanged();
    void errorMessageChanged();
    void currentDownloadingModelChanged();

private:
    ModelManager();

    static QString downloadedModelsPath();
    static QString modelInfosPath();
    void loadFromDisk();
    void verifyDownloadedModels();
    void saveDownloadedModels();
    void saveModelInfos();
    void deleteModelCache(const QString& huggingFaceId, FolderRemoval removal = FolderRemoval::now);
    const MLXModel* catalogEntry(const QString& id) const;
    void setDownloading(bool downloading);
    void setDownloadProgress(double progress);
    void setDownloadTexts(const QString& speed, const QString& remaining);
    void setErrorMessage(const std::optional<QString>& message);
    void setCurrentDownloadingModel(const std::optional<QString>& id);

    double m_downloadProgress = 0;
    bool m_isDownloading = false;
    QSet<QString> m_downloadedModels;
    QMap<QString, DownloadedModelInfo> m_downloadedModelInfos;
    // Why each bookkeeping file could not be read at load; while set it is never written.
    QString m_downloadedModelsUnreadable;
    QString m_modelInfosUnreadable;
    std::optional<QString> m_currentDownloadingModel;
    std::optional<QString> m_errorMessage;
    QString m_downloadSpeed;
    QString m_downloadRemaining;
    QDateTime m_lastProgressTime;
    double m_lastProgressValue = 0;
    std::shared_ptr<LoadCancelToken> m_downloadTask;
    quint64 m_downloadNumber = 0;
    QList<MLXModel> m_availableModels;
    bool m_isLoadedFromBackend = false;
    std::optional<QString> m_backendFetchError;
};
