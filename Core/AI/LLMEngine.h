#pragma once

#include "Core/AI/LLMError.h"
#include "Core/AI/LanguageModelRuntime.h"
#include "Core/Services/Clock.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hub {
class CancelToken;
}

// A model the runtime has loaded; only the engine looks inside.
class LoadedLanguageModel {
public:
    explicit LoadedLanguageModel(std::shared_ptr<LanguageModelRuntime::Model> model = {})
        : m_model(std::move(model))
    {
    }
    virtual ~LoadedLanguageModel() = default;
    const std::shared_ptr<LanguageModelRuntime::Model>& model() const { return m_model; }

private:
    std::shared_ptr<LanguageModelRuntime::Model> m_model;
};

// Cancels a running load: the download stops between blocks, the model build between steps.
class LoadCancelToken {
public:
    LoadCancelToken();
    ~LoadCancelToken();
    void cancel();
    bool isCancelled() const;
    const hub::CancelToken& hub() const { return *m_hub; }
    const RuntimeCancelToken& runtime() const { return m_runtime; }

private:
    std::unique_ptr<hub::CancelToken> m_hub;
    RuntimeCancelToken m_runtime;
};

// The one local language-model engine: holds at most one loaded model.
// Every observable field changes on the main thread only.
class LLMEngine : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
    Q_PROPERTY(double loadProgress READ loadProgress NOTIFY loadProgressChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY modelChanged)

public:
    // Who asks for a generation: the user's requests pre-empt background work.
    enum class Priority { user, background };

    using Completion = std::function<void(std::optional<LLMError>)>;
    using ProgressHandler = std::function<void(double)>;

    static LLMEngine& shared();

    bool isLoading() const { return m_isLoading; }
    bool isGenerating() const { return m_isGenerating; }
    double loadProgress() const { return m_loadProgress; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    std::optional<QUuid> generatingForConversationId() const { return m_generatingForConversationId; }
    // Whether a run has not ended yet: after a stop, isGenerating is false at once while
    // the stopped run winds down, and background work is refused until it has ended.
    // Changes announce themselves through unfinishedRunsChanged.
    bool hasUnfinishedRuns() const { return m_activeRuns > 0; }
    void setGeneratingForConversationId(const std::optional<QUuid>& id);
    // Whether the generation that holds the engine is background work, which a user's
    // request pre-empts (generate with Priority::user goes through).
    bool isGeneratingInBackground() const;

    // Whether a model is loaded (the model slot is filled).
    bool isModelLoaded() const { return m_modelContainer != nullptr; }
    // The id the loaded model was loaded under: a Hub id, or the id passed with a folder.
    // Changes announce themselves through modelChanged.
    std::optional<QString> currentModelId() const { return m_currentModelId; }
    bool isCurrentModelVLM() const { return m_isCurrentModelVLM; }

    // Loads the Hub repository `modelId` at "main" through the weights cache.
    // `done` runs on the main thread once the load has ended.
    void loadModel(const QString& modelId, ProgressHandler onProgress, Completion done,
                   std::shared_ptr<LoadCancelToken> cancel = {});
    // Loads a local model folder; no download and no telemetry.
    void loadModelFromDirectory(const QString& directory, const QString& modelId, ProgressHandler onProgress,
                                Completion done, std::shared_ptr<LoadCancelToken> cancel = {});

    // Streams a reply. `onToken` gets each new fragment, `onComplete` whether the token
    // limit ended the reply; `done` runs last, with the error when the generation failed
    // (then `onComplete` is not called). All on the main thread.
    void generate(const std::vector<lm::ChatTurn>& messages, const std::optional<QUuid>& conversationId,
                  const std::optional<QByteArray>& imageData, int maxTokens, float temperature,
                  bool includeTools, std::function<void(const QString&)> onToken,
                  std::function<void(bool)> onComplete, Completion done = {},
                  Priority priority = Priority::user);
    // Stops the running reply at its next token; it completes with onComplete(false).
    // Stopped background work fails as interrupted, like pre-empted work.
    void stopGeneration();

    // Drops the loaded model; the flags, progress and error stay as they are.
    void unloadModel();
    // Clears the busy flags and the error; the loaded model stays.
    void forceResetState();

    // Fills the model slot with what a successful load produced (main thread).
    void adoptLoadedModel(std::shared_ptr<LoadedLanguageModel> model, const QString& modelId, bool isVLM);

    // The runtime that builds models (the default one runs them on this machine).
    void setRuntime(std::shared_ptr<LanguageModelRuntime> runtime);

    // The files a Hub load brings into the weights cache.
    static const std::vector<std::string>& hubFilePatterns();
    // Whether an id names a vision-language model, when no config.json says so.
    static bool isVLMModelId(const QString& modelId);
    // The messages with the tool prompt added to the first system message.
    static std::vector<lm::ChatTurn> injectToolPrompt(std::vector<lm::ChatTurn> messages,
                                                      const QString& toolPrompt);

    // The idle unload's delay in seconds; none when auto-unload is off.
    static std::optional<qint64> autoUnloadDelaySeconds();

signals:
    void isLoadingChanged();
    void isGeneratingChanged();
    void loadProgressChanged();
    void errorMessageChanged();
    void generatingForConversationIdChanged();
    void modelChanged();
    void unfinishedRunsChanged();

private:
    LLMEngine();

    struct Run;
    struct LoadOutcome;
    void startLoad(const QString& modelId, const std::optional<QString>& directory,
                   ProgressHandler onProgress, Completion done, std::shared_ptr<LoadCancelToken> cancel);
    void finishLoad(const QString& modelId, bool fromDirectory, const std::shared_ptr<LoadOutcome>& outcome,
                    qint64 startedMs, const Completion& done, quint64 number, const LoadCancelToken& cancel);
    void finishRun(const std::shared_ptr<Run>& run, std::optional<LLMError> error, bool hitLimit);
    void setIsGenerating(bool generating);
    void setIsLoading(bool loading);
    void setLoadProgress(double progress);
    void setErrorMessage(const std::optional<QString>& message);
    void scheduleAutoUnload();
    void cancelUnloadTimer();

    bool m_isLoading = false;
    bool m_isGenerating = false;
    double m_loadProgress = 0;
    std::optional<QString> m_errorMessage;
    std::optional<QUuid> m_generatingForConversationId;
    std::shared_ptr<LoadedLanguageModel> m_modelContainer;
    std::optional<QString> m_currentModelId;
    bool m_isCurrentModelVLM = false;
    std::unique_ptr<Clock::Timer> m_unloadTimer;

    std::shared_ptr<LanguageModelRuntime> m_runtime;
    quint64 m_loadNumber = 0;          // the newest load's number
    quint64 m_generationNumber = 0;    // the newest run's number
    std::shared_ptr<Run> m_currentRun; // the newest run, while it has not ended
    int m_activeRuns = 0;              // runs not yet ended, stopped ones included
    QThreadPool m_loadPool;
    QThreadPool m_generationPool; // one thread: runs take the model one after another
};
