/*
 * Stands in for the app state, the model downloads and the image service that the chat code
 * reaches through its environment. Tests set the public fields to script what the getters answer,
 * and read the counters, logs and kept callbacks to see what the code under test asked for.
 * Assigning a field is silent, while most app state setters emit changed(), so a test that assigns
 * directly emits the signal itself when a listener should react. Image results arrive through the
 * event loop, which a waiting test has to let run.
 */
#pragma once

#include "Features/Chat/ChatServices.h"

#include <thread>

class FakeAppState : public ChatAppState {
public:
    std::optional<QUuid> selected;
    QString modelId = QStringLiteral("tiny-chat");
    std::optional<MLXModel> model;
    std::optional<CustomModel> custom;
    bool imageMode = false;
    bool vlmMode = false;
    bool loaded = true;
    bool loading = false;
    // The built-in prompt, returned by systemPrompt() as long as savedPrompt is empty.
    QString prompt = QStringLiteral("Be brief.");
    bool downloading = false;
    double progress = 0;
    QString loadError;
    QStringList writes; // the download's writes, in order
    bool offline = false;
    QStringList selections; // the header's model choices: ids, "custom:" and the UUID for imported ones
    std::optional<QString> savedPrompt; // none: the built-in prompt applies

    std::optional<QUuid> selectedConversationId() const override { return selected; }
    void selectConversation(const std::optional<QUuid>& id) override
    {
        selected = id;
        emit changed();
    }
    QString currentModelId() const override { return modelId; }
    std::optional<MLXModel> currentModel() const override { return model; }
    std::optional<CustomModel> currentCustomModel() const override { return custom; }
    bool isImageGenMode() const override { return imageMode; }
    bool isVLMMode() const override { return vlmMode; }
    bool isModelLoaded() const override { return loaded; }
    bool isModelLoading() const override { return loading; }
    bool isDownloadingModel() const override { return downloading; }
    // Presence decides, not content: a saved empty string is returned as it is and does not fall
    // back to the built-in prompt.
    QString systemPrompt() const override { return savedPrompt.value_or(prompt); }
    double modelLoadProgress() const override { return progress; }
    QString currentModelName() const override { return modelId + QStringLiteral(" name"); }
    bool isOfflineMode() const override { return offline; }
    void setDownloadingModel(bool value) override
    {
        // The assignment is an argument of write(), so it is done before write() emits changed().
        // Listeners therefore read the new value.
        write(QStringLiteral("downloading=%1").arg(int(value)), downloading = value);
    }
    void setModelLoading(bool value) override
    {
        write(QStringLiteral("loading=%1").arg(int(value)), loading = value);
    }
    // Progress is left out of writes, which keeps that log to the state steps whatever number of
    // progress reports arrives.
    void setModelLoadProgress(double value) override
    {
        progress = value;
        emit changed();
    }
    void setModelLoaded(bool value) override
    {
        write(QStringLiteral("loaded=%1").arg(int(value)), loaded = value);
    }
    void setCurrentModelId(const QString& id) override { write(QStringLiteral("id=") + id, modelId = id); }
    void setLoadError(const QString& error) override
    {
        write(QStringLiteral("error=") + error, loadError = error);
    }

    // Records the choice without touching modelId or emitting changed(), so a test that needs the
    // model to switch sets the fields itself.
    void selectModel(const QString& id) override { selections << id; }
    void selectCustomModel(const CustomModel& model) override
    {
        selections << QStringLiteral("custom:") + model.id.toString(QUuid::WithoutBraces).toUpper();
    }
    void setSystemPrompt(const QString& text) override
    {
        savedPrompt = text;
        emit changed();
    }
    void resetSystemPrompt() override
    {
        savedPrompt.reset();
        emit changed();
    }

private:
    // The second parameter is unused; it lets callers put the assignment in the same expression as
    // the log text.
    template <typename T> void write(const QString& what, const T&)
    {
        writes << what;
        emit changed();
    }
};

// A scripted catalog: the test answers each download and load.
class FakeModelDownloads : public ChatModelDownloads {
public:
    MLXModel model;
    // The answer of holds() for whichever model is asked about.
    bool engineHolds = false;
    int downloads = 0;
    int loads = 0;
    std::function<void(double)> progress;
    Done downloadDone;
    Done loadDone;

    MLXModel defaultModel() const override { return model; }
    // Nothing is downloaded and done is not called here. The callbacks wait in the fields until
    // the test invokes them, and a second download replaces those of the first.
    void download(const MLXModel&, std::function<void(double)> onProgress, Done done) override
    {
        ++downloads;
        progress = std::move(onProgress);
        downloadDone = std::move(done);
    }
    bool holds(const MLXModel&) const override { return engineHolds; }
    void load(const MLXModel&, Done done) override
    {
        ++loads;
        loadDone = std::move(done);
    }
};

// Answers loads at once and holds each generation until the test finishes it from a
// worker thread, the way the real service reports from its own.
class FakeImageService : public ChatImageService {
public:
    bool loading = false;
    bool generating = false;
    std::optional<QUuid> forConversation;
    // Passed to the callback of a load; left empty, the load reports no error.
    std::optional<ImageGenError> loadError;
    int generateCalls = 0;
    int cancels = 0;
    QString lastPrompt;
    int lastSteps = 0;
    double lastGuidance = 0;
    std::function<void(const ImageGenProgress&)> progress;
    GenerateDone pending;
    bool anyDownloaded = true;

    bool isLoading() const override { return loading; }
    bool isGenerating() const override { return generating; }
    // Independent of anyDownloaded: "flux" counts as downloaded even when hasAnyDownloadedModel()
    // returns false.
    bool hasDownloadedModel(const QString& id) const override { return id == QLatin1String("flux"); }
    bool hasAnyDownloadedModel() const override { return anyDownloaded; }
    std::optional<QUuid> generatingForConversationId() const override { return forConversation; }
    // The fake just stores the id. finish() does not clear it, so resetting it is up to the
    // caller.
    void setGeneratingForConversationId(const std::optional<QUuid>& id) override { forConversation = id; }
    void loadModel(const QString&, LoadDone done) override
    {
        // The call is queued, so done runs from the event loop after loadModel() has returned. The
        // error is copied now, and changing loadError later does not affect a load already
        // requested.
        QMetaObject::invokeMethod(
            this, [done, e = loadError] { done(e); }, Qt::QueuedConnection);
    }
    // The empty id is harmless because loadModel() ignores it.
    void loadCustomModel(const CustomModel&, LoadDone done) override { loadModel({}, std::move(done)); }
    void generate(const QString& prompt, int steps, double guidance,
                  std::function<void(const ImageGenProgress&)> onProgress, GenerateDone done) override
    {
        // generating stays true until finish() has been delivered, which lets a test look at the
        // state in the middle of a run.
        ++generateCalls;
        generating = true;
        lastPrompt = prompt;
        lastSteps = steps;
        lastGuidance = guidance;
        progress = std::move(onProgress);
        pending = std::move(done);
    }
    // Counts the request and leaves the generation pending; the test still decides with finish()
    // how it ends.
    void cancelGeneration() override { ++cancels; }
    void forceResetState() override {}

    // Reports from a worker thread, delivered on the main thread.
    void finish(std::variant<ImageGenResult, ImageGenError> outcome)
    {
        // Joining waits for the worker to post the call, not for its delivery, so the event loop
        // must run before the outcome is seen. A generate() has to come first, because calling the
        // empty progress or pending function would throw.
        std::thread([this, outcome] {
            QMetaObject::invokeMethod(
                this,
                [this, outcome] {
                    // One report at the halfway point, 8 of 16 = 0.5, comes before the outcome.
                    progress({8, 16, 0.5});
                    // Cleared before pending runs, so the callback already finds the service idle.
                    generating = false;
                    pending(outcome);
                },
                Qt::QueuedConnection);
        }).join();
    }
};
