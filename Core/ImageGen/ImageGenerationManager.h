#pragma once

#include "Core/ImageGen/ImageGenModel.h"
#include "Core/ImageGen/ImageGenTypes.h"
#include "Core/Services/FolderDisposal.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

// The image generation service: the image-model catalog, the downloads of image models
// and which of them are on disk, and the busy flags. One process-wide instance; its state
// changes on the main thread.
class ImageGenerationManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY downloadStateChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadStateChanged)
    Q_PROPERTY(QString downloadSpeed READ downloadSpeed NOTIFY downloadStateChanged)
    Q_PROPERTY(QString downloadRemaining READ downloadRemaining NOTIFY downloadStateChanged)

public:
    static ImageGenerationManager& shared();
    ~ImageGenerationManager() override;

    bool isLoading() const { return m_isLoading; }
    bool isGenerating() const { return m_isGenerating; }
    const QSet<QString>& downloadedModels() const { return m_downloadedModels; }
    // Image-model id to Hub repository id.
    const QMap<QString, QString>& downloadedModelInfos() const { return m_downloadedModelInfos; }

    // ---- the running download (the most recently started one) ----
    bool isDownloading() const { return m_isDownloading; }
    double downloadProgress() const { return m_downloadProgress; }
    std::optional<QString> currentDownloadingModel() const { return m_currentDownloadingModel; }
    QString downloadSpeed() const { return m_downloadSpeed; }
    QString downloadRemaining() const { return m_downloadRemaining; }
    // The last failed load, generation or download; cleared when a download starts or is cancelled.
    std::optional<QString> errorMessage() const { return m_errorMessage; }

    // The image-model catalog; empty until the first sync.
    static const QList<ImageGenModel>& availableModels();
    // Rebuilds availableModels() from the image models of the language-model catalog.
    static void syncModelsFromBackend();
    // Records as downloaded the catalog image models already in the weights cache.
    void discoverCachedModels();
    // Forgets a downloaded image model and removes its folder from the weights cache.
    void deleteModel(const QString& modelId, FolderRemoval removal = FolderRemoval::now);

    // Why a download ended without the model.
    struct DownloadFailure {
        QString description;                  // what the user reads
        std::optional<ImageGenError> refusal; // a check refused it before anything started
        bool cancelled = false;
    };
    using DownloadDone = std::function<void(std::optional<DownloadFailure>)>;
    // Downloads every file of the model's Hub repository into the weights cache, tracked in
    // the download panel, and records the model as downloaded. Refused while this model
    // downloads, a model loads or an image is made, and when the machine has less memory
    // than the model needs. `onProgress` and `done` run on the main thread.
    void downloadModel(const ImageGenModel& model, std::function<void(double)> onProgress, DownloadDone done);
    // Stops the running download and removes what it wrote.
    void cancelDownload();
    // The same for the download of one model, which need not be the most recent one.
    void cancelDownload(const QString& modelId);
    // One progress sample of the running download: the speed and time-left texts, at most
    // once per half second of the clock in use.
    void updateDownloadStats(double progress);
    // The texts of a speed in MB per second and of a time left in seconds.
    static QString speedText(double megabytesPerSecond);
    static QString remainingText(double seconds);

    // The machine's physical memory that the download's check reads, afresh at each use.
    // Test seam: nullptr restores the real figure.
    static void setPhysicalMemoryProvider(std::function<quint64()> provider);
    static double physicalMemoryGiB();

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
    // The busy flags, written by the loads and the runs of a pipeline (and by tests).
    void setIsGenerating(bool generating);
    void setIsLoading(bool loading);

signals:
    void isLoadingChanged();
    void isGeneratingChanged();
    void generatingForConversationIdChanged();
    void downloadedModelsChanged();
    void availableModelsChanged();
    void downloadStateChanged();
    void errorMessageChanged();

private:
    struct Download;
    struct DownloadOutcome;

    ImageGenerationManager();

    // An image model is present when its folder holds "unet" or "config.json".
    static bool modelExistsInCache(const QString& huggingFaceId);
    // Removes one repository's folder from the weights cache; failures are only logged.
    static void deleteModelCache(const QString& huggingFaceId, FolderRemoval removal = FolderRemoval::now);
    void saveDownloadedModels();
    void saveDownloadedModelInfos();

    void startDownload(const std::shared_ptr<Download>& download);
    void applyProgress(const std::shared_ptr<Download>& download, double fraction);
    void finishDownload(const std::shared_ptr<Download>& download, const DownloadOutcome& outcome);
    // After a download ends: the download fields go back to rest only when they still follow
    // this model and no other download runs.
    void resetDownloadState(const QString& modelId, double finalProgress);
    void cancelRunning(const std::shared_ptr<Download>& download);

    void setErrorMessage(const std::optional<QString>& message);

    bool m_isLoading = false;
    std::optional<QUuid> m_generatingForConversationId;
    std::optional<QString> m_currentModelId;
    bool m_cancelRequested = false;
    bool m_isGenerating = false;
    QSet<QString> m_downloadedModels;
    QMap<QString, QString> m_downloadedModelInfos;

    bool m_isDownloading = false;
    std::optional<QString> m_currentDownloadingModel;
    double m_downloadProgress = 0;
    QString m_downloadSpeed;
    QString m_downloadRemaining;
    QDateTime m_lastProgressTime;
    double m_lastProgressValue = 0;
    double m_currentModelSizeGB = 0;
    std::optional<QString> m_errorMessage;
    // The running downloads by model id; the most recent one is also the download task.
    QHash<QString, std::shared_ptr<Download>> m_downloads;
    std::shared_ptr<Download> m_downloadTask;
    quint64 m_downloadNumber = 0;
    QThreadPool m_downloadPool;
};
