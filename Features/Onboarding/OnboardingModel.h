#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

// The rules of first-run onboarding: its step, the default model's download with
// progress, cancel and retry, and completion. Lives as long as the onboarding view.
// What the application must do (its flags, switching screens, selecting the model)
// leaves as a request.
class OnboardingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Step step READ step NOTIFY stepChanged)
    Q_PROPERTY(QString downloadError READ downloadError NOTIFY stepChanged)
    Q_PROPERTY(bool hasDownloadError READ hasDownloadError NOTIFY stepChanged)
    Q_PROPERTY(bool isCancelling READ isCancelling NOTIFY isCancellingChanged)

    // The welcome step's download button and the catalog it names.
    Q_PROPERTY(bool isLoadingCatalog READ isLoadingCatalog NOTIFY catalogChanged)
    Q_PROPERTY(bool catalogFailed READ catalogFailed NOTIFY catalogChanged)
    Q_PROPERTY(bool isRetryingCatalog READ isRetryingCatalog NOTIFY catalogChanged)
    Q_PROPERTY(bool canDownload READ canDownload NOTIFY catalogChanged)
    Q_PROPERTY(QString downloadTitle READ downloadTitle NOTIFY catalogChanged)
    Q_PROPERTY(QString downloadSubtitle READ downloadSubtitle NOTIFY catalogChanged)

    // The downloading and ready steps.
    Q_PROPERTY(QString modelLine READ modelLine NOTIFY catalogChanged)
    Q_PROPERTY(QString readyText READ readyText NOTIFY catalogChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString percentText READ percentText NOTIFY progressChanged)
    Q_PROPERTY(QString speedText READ speedText NOTIFY progressChanged)
    Q_PROPERTY(QString remainingText READ remainingText NOTIFY progressChanged)

public:
    enum class Step { welcome, downloading, ready };
    Q_ENUM(Step)

    explicit OnboardingModel(QObject* parent = nullptr);
    ~OnboardingModel() override;

    Step step() const { return m_step; }
    QString downloadError() const { return m_downloadError.value_or(QString()); }
    bool hasDownloadError() const { return m_downloadError.has_value(); }
    bool isCancelling() const { return m_isCancelling; }

    bool isLoadingCatalog() const;
    // The catalog fetch failed: the default model is the failure placeholder.
    bool catalogFailed() const;
    bool isRetryingCatalog() const { return m_isRetryingCatalog; }
    bool canDownload() const;
    QString downloadTitle() const;
    QString downloadSubtitle() const;
    QString modelLine() const;
    QString readyText() const;
    double progress() const;
    // The fraction as a whole percentage, truncated ("42%").
    static QString percentText(double fraction);
    QString percentText() const { return percentText(progress()); }
    QString speedText() const;
    QString remainingText() const;

    // A downloaded catalog language model or an imported model ends onboarding.
    static bool hasDownloadedModel();

    // The view came on screen: completes at once when a model is already there.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void startDownload();
    Q_INVOKABLE void cancelDownload();
    Q_INVOKABLE void retryDownload();
    Q_INVOKABLE void retryCatalog();
    // "Start Chatting" and "Continue Without Model".
    Q_INVOKABLE void complete();
    Q_INVOKABLE void chooseDifferentModel();

signals:
    void stepChanged();
    void isCancellingChanged();
    void catalogChanged();
    void progressChanged();

    // Requests to the application.
    // The onboarding download runs (true) or has ended (false): the app's download and
    // loading flags follow, and its progress returns to 0 when it ends.
    void downloadActivityChanged(bool active);
    void progressReported(double fraction);
    // Onboarding is over: show the chat, or the model hub with the chat behind it.
    void completed(bool openModelHub);
    void selectModelRequested(const QString& modelId);

private:
    struct Run;
    void setStep(Step step);
    void setCancelling(bool cancelling);
    void checkAutomaticCompletion();
    void finishRun(const std::shared_ptr<Run>& run, const QString& outcomeLine, std::optional<QString> error,
                   bool cancelled);
    void loadDownloadedModel();
    void finish(bool openModelHub);

    Step m_step = Step::welcome;
    std::optional<QString> m_downloadError;
    bool m_isCancelling = false;
    bool m_isRetryingCatalog = false;
    bool m_lastLoadedFromBackend = false;
    std::shared_ptr<Run> m_run;
};
