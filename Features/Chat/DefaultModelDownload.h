#pragma once

#include <QDateTime>
#include <QString>

// The chat's side of downloading the default model when there is none to
// chat with: when the no-model card, the progress overlay and the loading
// pill show, the measured speed and the overlay's texts. The overlay names and
// sizes the model being downloaded, captured when the download starts.
namespace DefaultModelDownload {

// What decides whether the no-model card covers the chat.
struct NoModelFacts {
    bool hasDownloadedChatModels = false; // catalog models of the chat or vision category
    bool hasImportedTextOrVisionModel = false;
    bool hasDownloadedImageModels = false; // catalog image models
    bool isDownloadingModel = false;       // the app state's download flag
    bool isModelLoading = false;
    bool catalogDownloadRunning = false; // any catalog download, the model hub's included
};
bool shouldShowNoModelPrompt(const NoModelFacts& facts);

// The overlay shows while the download runs and the progress is below 0.99.
bool showsDownloadOverlay(bool isDownloadingModel, double progress);
// The pill shows while a model loads that is not a download.
bool showsLoadingPill(bool isModelLoading, bool isDownloadingModel, bool isModelLoaded);

// "Loading <name>..."
QString loadingPillText(const QString& currentModelName);

// The speed samples and texts of one download.
class Progress {
public:
    // Before any download: the screen's creation time is the first sample.
    explicit Progress(QDateTime createdAt);

    // A new download: its model's name and size (GB; not positive means
    // unknown, counted as 1.0), and a fresh start for the speed samples.
    void start(const QString& modelName, double sizeGB, const QDateTime& now);

    // A progress fraction seen at `now`. Samples 0.5 s or less after the last
    // accepted one are dropped; each accepted one replaces the rate.
    void calculateDownloadRate(double newProgress, const QDateTime& now);

    double downloadRate() const { return m_downloadRate; } // MB per second
    double lastProgress() const { return m_lastProgress; }
    QDateTime lastProgressTime() const { return m_lastProgressTime; }
    QString modelName() const { return m_modelName; }
    double sizeGB() const { return m_sizeGB; }

    // "Downloading <name>..."
    QString title() const;
    // "<downloaded> / <total> MB"
    QString sizeText(double progress) const;
    // "<rate> MB/s", or empty when the rate is not above 0 (the "•" hides too).
    QString rateText() const;
    // The whole percentage, truncated: "42%".
    QString percentText(double progress) const;

private:
    QString m_modelName;
    double m_sizeGB = 1.0;
    double m_lastProgress = 0;
    QDateTime m_lastProgressTime;
    double m_downloadRate = 0;
};

} // namespace DefaultModelDownload
