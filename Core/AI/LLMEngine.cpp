/*
 * Downloads or opens a language model, keeps it loaded and streams replies from it. Requests and
 * the engine's state are handled on the main thread, while loading and generation run in two
 * thread pools whose results come back as queued calls that finishLoad and finishRun apply. Loads
 * and runs carry rising numbers, so a late result from an overtaken one cannot overwrite newer
 * state. A user's request may cut a background run short, and a finished run starts an idle timer
 * that unloads the model. A model must be in place before generate accepts work.
 */
#include "LLMEngine.h"

#include "Core/AI/ArrayCache.h"
#include "Core/AI/LmRuntime.h"
#include "Core/Network/TelemetryManager.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/Console.h"
#include "Core/Services/UserDefaults.h"
#include "Core/Tools/ToolManager.h"

#include <hub/CancelToken.h>
#include <hub/ConfigFile.h>
#include <hub/HubClient.h>
#include <hub/HubError.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QMetaObject>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace {

const QString kIdleTimeoutKey = QStringLiteral("idleTimeoutSeconds");
constexpr qint64 kDefaultIdleSeconds = 120;
// Caps a stored timeout at 366 days, which is 31,622,400 seconds.
constexpr qint64 kLongestIdleSeconds = 366LL * 24 * 3600;

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Milliseconds of a clock that never steps back, so the difference of two readings is a true
// duration even if the system time is changed in between. A single reading means nothing by
// itself.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

fs::path toPath(const QString& text)
{
    return fs::path(text.toStdString());
}

// An attached image as RGB bytes for the runtime; none when Qt cannot decode it.
std::optional<lm::vision::RgbImage> decodeAttachedImage(const QByteArray& bytes)
{
    QImage decoded = QImage::fromData(bytes);
    if (decoded.isNull())
        return std::nullopt;
    // Converted first because the copy below counts on three bytes a pixel, whatever the source
    // format was.
    decoded = decoded.convertToFormat(QImage::Format_RGB888);
    const qsizetype width = decoded.width(), height = decoded.height();
    std::vector<uint8_t> pixels(size_t(width * height * 3));
    // Copied row by row because QImage pads each scan line to a multiple of four bytes, while the
    // target has rows without gaps. A picture 5 pixels wide has 15 bytes of colour in a 16-byte
    // line, so one copy of the whole block would shift the later rows.
    for (qsizetype y = 0; y < height; ++y)
        std::memcpy(pixels.data() + y * width * 3, decoded.constScanLine(int(y)), size_t(width * 3));
    try {
        return lm::vision::rgbImage(width, height, std::move(pixels));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether config.json describes a vision model; none when it cannot be read.
std::optional<bool> visionFromConfig(const fs::path& file)
{
    // With an error_code the check does not throw for a path it cannot examine; such a path simply
    // gives no answer.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return std::nullopt;
    try {
        const hub::ConfigFile config = hub::ConfigFile::load(file, size_t{16} << 20);
        return config.contains({"vision_config"});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs the task later on the context's thread, never inside the call, even when the caller is
// already on that thread. Tasks posted from one thread keep their order.
void post(QObject* context, std::function<void()> task)
{
    QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

} // namespace

LoadCancelToken::LoadCancelToken() : m_hub(std::make_unique<hub::CancelToken>()) {}
LoadCancelToken::~LoadCancelToken() = default;

// A hub load passes through a download and then a model build, each watching a token of its own.
// Both are cancelled because the caller cannot tell which phase is under way.
void LoadCancelToken::cancel()
{
    m_hub->cancel();
    m_runtime.cancel();
}

bool LoadCancelToken::isCancelled() const
{
    return m_hub->isCancelled() || m_runtime.isCancelled();
}

// Filled in by the load worker and read on the main thread only after the worker has posted
// finishLoad, so it needs no lock. An empty error means success and comes with a model.
struct LLMEngine::LoadOutcome {
    std::shared_ptr<LanguageModelRuntime::Model> model;
    bool isVLM = false;
    std::optional<LLMError> error;
};

// Shared by the main thread and the generation worker. After the worker starts, only stop,
// preempted and cancel change. The token step looks at stop, while cancel is for the runtime
// itself, which may be busy before a first token exists.
struct LLMEngine::Run {
    quint64 number = 0;
    Priority priority = Priority::user;
    std::atomic<bool> stop{false};
    std::atomic<bool> preempted{false};
    RuntimeCancelToken cancel;
    std::function<void(const QString&)> onToken;
    std::function<void(bool)> onComplete;
    Completion done;
    qint64 startedMs = 0;
};

// Workers and queued tasks hold a plain pointer to the engine. It stays valid because this
// instance is never deleted.
LLMEngine& LLMEngine::shared()
{
    static LLMEngine* engine = new LLMEngine; // lives for the process
    return *engine;
}

LLMEngine::LLMEngine() : m_runtime(std::make_shared<LmRuntime>())
{
    // One thread, so runs go to the model one after another. A user's request that cuts off
    // background work waits here until that run has returned.
    m_generationPool.setMaxThreadCount(1);
    // Two threads, so that a load begun after forceResetState need not wait for the one it
    // overtakes.
    m_loadPool.setMaxThreadCount(2);
    ArrayCache::setLimit(ArrayCache::kEngineCacheLimitBytes);
}

// A null runtime restores the default one. A load in progress keeps the runtime it started with,
// because startLoad took its own shared pointer.
void LLMEngine::setRuntime(std::shared_ptr<LanguageModelRuntime> runtime)
{
    m_runtime = runtime ? std::move(runtime) : std::make_shared<LmRuntime>();
}

// Limits which files of a repository are downloaded; others in it, such as a README, are not
// fetched.
const std::vector<std::string>& LLMEngine::hubFilePatterns()
{
    static const std::vector<std::string> patterns = {"*.safetensors", "*.json"};
    return patterns;
}

// Judges by the name alone, so startLoad uses it only when config.json gives no answer. Case is
// ignored: "org/Qwen2-VL-2B" becomes "org/qwen2-vl-2b" and matches "qwen2-vl".
bool LLMEngine::isVLMModelId(const QString& modelId)
{
    const QString id = modelId.toLower();
    for (const char* marker : {"qwen2-vl", "qwen2.5-vl", "qwen3-vl", "paligemma", "idefics", "gemma-3",
                               "smolvlm", "pixtral", "llava"}) {
        if (id.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

// Works on its own copy of the messages, so the caller's conversation does not show the tool
// prompt. The first system message is extended where there is one; otherwise a new one goes to the
// front, and [user, assistant] becomes [system, user, assistant].
std::vector<lm::ChatTurn> LLMEngine::injectToolPrompt(std::vector<lm::ChatTurn> messages,
                                                      const QString& toolPrompt)
{
    if (toolPrompt.isEmpty())
        return messages;
    for (lm::ChatTurn& m : messages) {
        if (m.role == lm::ChatRole::system) {
            m.content += "\n\n" + toolPrompt.toStdString();
            Console::line(QStringLiteral("[LLMEngine] Injected tool prompt into system message"));
            return messages;
        }
    }
    messages.insert(messages.begin(), lm::ChatTurn{lm::ChatRole::system, toolPrompt.toStdString()});
    Console::line(QStringLiteral("[LLMEngine] Created system message with tool prompt"));
    return messages;
}

// ---- state writers (main thread) ----

void LLMEngine::setIsGenerating(bool generating)
{
    // The setters here store first and signal second, so that a slot reads the new value. They
    // signal only a real change, so a repeated write causes no needless update.
    if (m_isGenerating == generating)
        return;
    m_isGenerating = generating;
    emit isGeneratingChanged();
}

void LLMEngine::setIsLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}

void LLMEngine::setLoadProgress(double progress)
{
    // Exact comparison is enough, because it only has to drop repeats of the same fraction.
    if (m_loadProgress == progress)
        return;
    m_loadProgress = progress;
    emit loadProgressChanged();
}

void LLMEngine::setErrorMessage(const std::optional<QString>& message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}

void LLMEngine::setGeneratingForConversationId(const std::optional<QUuid>& id)
{
    if (m_generatingForConversationId == id)
        return;
    m_generatingForConversationId = id;
    emit generatingForConversationIdChanged();
}

// ---- loading ----

void LLMEngine::loadModel(const QString& modelId, ProgressHandler onProgress, Completion done,
                          std::shared_ptr<LoadCancelToken> cancel)
{
    Console::line(QStringLiteral("[LLMEngine] loadModel called with: ") + modelId);
    startLoad(modelId, std::nullopt, std::move(onProgress), std::move(done), std::move(cancel));
}

// The files come from the directory and nothing is downloaded. The id names the model and, if
// config.json does not settle it, decides whether it counts as a vision model.
void LLMEngine::loadModelFromDirectory(const QString& directory, const QString& modelId,
                                       ProgressHandler onProgress, Completion done,
                                       std::shared_ptr<LoadCancelToken> cancel)
{
    Console::line(QStringLiteral("[LLMEngine] loadModelFromDirectory called: ") + directory);
    startLoad(modelId, directory, std::move(onProgress), std::move(done), std::move(cancel));
}

// Starts a load on the worker pool and returns at once; done is called later from a queued task on
// the main thread. The model already loaded stays usable until finishLoad replaces it.
void LLMEngine::startLoad(const QString& modelId, const std::optional<QString>& directory,
                          ProgressHandler onProgress, Completion done,
                          std::shared_ptr<LoadCancelToken> cancel)
{
    if (m_isLoading) {
        Console::line(QStringLiteral("[LLMEngine] Already loading, throwing error..."));
        // The refusal is queued, so done does not run before startLoad has returned. The running
        // load and its progress are left alone.
        post(this, [done] {
            if (done)
                done(LLMError::alreadyLoading());
        });
        return;
    }
    setIsLoading(true);
    setLoadProgress(0);
    setErrorMessage(std::nullopt);
    // Progress reports and the result carry this number. Once a newer load has raised m_loadNumber
    // they no longer match, and they leave the engine's state alone.
    const quint64 number = ++m_loadNumber;

    const qint64 startedMs = steadyMs();
    if (directory)
        Console::line(QStringLiteral("[LLMEngine] Model configuration: directory=") + *directory);
    else
        Console::line(QStringLiteral("[LLMEngine] Model configuration: id=") + modelId +
                      QStringLiteral(", revision=main"));

    // The worker uses the token without a null check, so a load given none gets one that nobody
    // cancels.
    if (!cancel)
        cancel = std::make_shared<LoadCancelToken>();
    auto outcome = std::make_shared<LoadOutcome>();
    // Taken here because the worker must not read m_runtime, which setRuntime may replace on the
    // main thread.
    const std::shared_ptr<LanguageModelRuntime> runtime = m_runtime;
    const QString weightsCache = AppPaths::weightsCache();
    const bool fromDirectory = directory.has_value();

    m_loadPool.start([this, modelId, directory, onProgress, done, cancel, outcome, runtime, weightsCache,
                      startedMs, fromDirectory, number] {
        const QString progressLine = fromDirectory ? QStringLiteral("[LLMEngine] Load progress: ")
                                                   : QStringLiteral("[LLMEngine] Download progress: ");
        // Called on the worker, so the fraction is queued to the main thread. The logged
        // percentage is cut, not rounded: 0.427 shows as 42%.
        auto report = [this, onProgress, progressLine, number](double fraction) {
            Console::line(progressLine + QString::number(int(fraction * 100)) + u'%');
            post(this, [this, onProgress, fraction, number] {
                if (number != m_loadNumber)
                    return; // the progress bar belongs to the newer load
                setLoadProgress(fraction);
                if (onProgress)
                    onProgress(m_loadProgress);
            });
        };
        auto announceFactory = [](bool vision) {
            Console::line(vision ? QStringLiteral("[LLMEngine] Using vision model factory")
                                 : QStringLiteral("[LLMEngine] Using text model factory"));
        };
        try {
            fs::path folder;
            if (directory) {
                folder = toPath(*directory);
                // The folder's own config.json wins over the name: a model called "gemma-3-text"
                // whose config lacks "vision_config" loads as text. The name counts only when the
                // file cannot be read.
                outcome->isVLM = visionFromConfig(folder / "config.json").value_or(isVLMModelId(modelId));
                announceFactory(outcome->isVLM);
                // Refused before any weights are loaded, since building a model that this runtime
                // cannot run would only cost time and memory.
                if (outcome->isVLM && !runtime->runsVisionModel(folder / "config.json"))
                    throw LLMError::vlmNotSupported();
            } else {
                hub::HubClientOptions options;
                options.downloadBase = toPath(weightsCache);
                const hub::HubClient client(options);
                // config.json first: it says whether this is a vision model before any weights move.
                // It is fetched into a folder of its own, so that the repository's folder holds
                // nothing from a load that is refused or fails before its download completes.
                std::optional<bool> vision;
                std::optional<QTemporaryDir> probeKeeper; // the probed config.json stays until asked about
                fs::path configFile;
                try {
                    const QTemporaryDir& probe = probeKeeper.emplace(
                        QDir(QDir::tempPath()).filePath(QStringLiteral("quorlin-probe-XXXXXX")));
                    // Thrown as a HubError of another kind than the two rethrown below, so that
                    // this failure too leads to the local copy.
                    if (!probe.isValid())
                        throw hub::HubError(hub::HubErrorKind::Disk, "cannot create a temporary folder");
                    hub::HubClientOptions probeOptions;
                    probeOptions.downloadBase = toPath(probe.path());
                    const fs::path configFolder =
                        hub::HubClient(probeOptions)
                            .snapshot(modelId.toStdString(), "main", {"config.json"}, {}, &cancel->hub());
                    configFile = configFolder / "config.json";
                    vision = visionFromConfig(configFile);
                } catch (const hub::HubError& e) {
                    // Cancellation and a refused name end the load here. Other hub errors only
                    // mean that the probe failed, and a local copy is tried.
                    if (e.kind() == hub::HubErrorKind::Cancelled ||
                        e.kind() == hub::HubErrorKind::RefusedName)
                        throw;
                    // Offline: the config.json of a finished download still answers.
                    if (const auto local =
                            client.completeLocalSnapshot(modelId.toStdString(), "main", {"config.json"})) {
                        configFile = *local / "config.json";
                        vision = visionFromConfig(configFile);
                    }
                }
                outcome->isVLM = vision.value_or(isVLMModelId(modelId));
                announceFactory(outcome->isVLM);
                // With no config.json at hand the runtime cannot be asked, so a model whose name
                // marks it as a vision model is refused, while one that counts as text goes on to
                // the download.
                if (outcome->isVLM && (configFile.empty() || !runtime->runsVisionModel(configFile)))
                    throw LLMError::vlmNotSupported();
                folder = client.snapshot(
                    modelId.toStdString(), "main", hubFilePatterns(),
                    [&report](const hub::DownloadProgress& p) { report(p.fraction()); }, &cancel->hub());
            }
            // A cancel may come after the hub's last check, or during a directory load, which has
            // no hub step at all. This catches it before the costly build.
            if (cancel->isCancelled())
                throw LLMError::cancelled();
            outcome->model = outcome->isVLM ? runtime->loadVisionModel(folder, cancel->runtime())
                                            : runtime->loadTextModel(folder, cancel->runtime());
            // Checked again because the token may be cancelled while the runtime builds, and the
            // build may still return normally. Cancellation takes precedence over a missing model
            // as the reported cause.
            if (cancel->isCancelled() || !outcome->model) {
                outcome->model.reset();
                throw cancel->isCancelled()
                    ? LLMError::cancelled()
                    : LLMError::runtime(QStringLiteral("RuntimeError"),
                                        QStringLiteral("The runtime built no model."));
            }
        } catch (const LLMError& e) {
            // Errors are kept as a value so that the worker still reaches the post below. Without
            // it finishLoad would not run, isLoading would stay set and done would not be called.
            outcome->error = e;
        } catch (const hub::HubError& e) {
            outcome->error =
                e.kind() == hub::HubErrorKind::Cancelled
                    ? LLMError::cancelled()
                    : LLMError::runtime(QStringLiteral("HubError"), QString::fromStdString(e.what()));
        } catch (const RuntimeFailure& e) {
            // Once the load is cancelled, whatever the runtime threw is put down to that and
            // reported as a cancellation, not as a runtime failure.
            outcome->error = cancel->isCancelled() ? LLMError::cancelled()
                                                   : LLMError::runtime(QString::fromStdString(e.typeName()),
                                                                       QString::fromStdString(e.what()));
        } catch (const std::exception& e) {
            outcome->error = cancel->isCancelled() ? LLMError::cancelled()
                                                   : LLMError::runtime(QStringLiteral("RuntimeError"),
                                                                       QString::fromStdString(e.what()));
        }
        post(this, [this, modelId, fromDirectory, outcome, startedMs, done, number, cancel] {
            finishLoad(modelId, fromDirectory, outcome, startedMs, done, number, *cancel);
        });
    });
}

// Applies a load's result on the main thread. A failed load leaves the model slot as it was, so
// the previous model remains usable.
void LLMEngine::finishLoad(const QString& modelId, bool fromDirectory,
                           const std::shared_ptr<LoadOutcome>& outcome, qint64 startedMs,
                           const Completion& done, quint64 number, const LoadCancelToken& cancel)
{
    // Started before a forced reset and overtaken by a newer load: the model slot, the flags
    // and the error belong to that one.
    if (number != m_loadNumber) {
        Console::line(QStringLiteral("[LLMEngine] A newer load replaced the load of: ") + modelId);
        if (done)
            done(LLMError::cancelled());
        return;
    }
    // Cancelled after the worker's last look: the model it built is not taken.
    if (!outcome->error && cancel.isCancelled()) {
        outcome->model.reset();
        outcome->error = LLMError::cancelled();
    }
    const TelemetryModelType type = outcome->isVLM ? TelemetryModelType::vlm : TelemetryModelType::text;
    if (!outcome->error) {
        m_modelContainer = std::make_shared<LoadedLanguageModel>(outcome->model);
        m_currentModelId = modelId;
        m_isCurrentModelVLM = outcome->isVLM;
        // Cleared before modelChanged and done, so that either may start the next load without
        // being refused as already loading.
        setIsLoading(false);
        setLoadProgress(1.0);
        emit modelChanged();
        // A model from a directory is only logged. Telemetry hears of hub loads alone, both here
        // and in the failure branch below.
        if (fromDirectory) {
            Console::line(QStringLiteral("[LLMEngine] ✅ Custom model loaded from directory: ") + modelId +
                          QStringLiteral(" (VLM=") + flag(outcome->isVLM) + u')');
        } else {
            TelemetryManager::shared().trackAnalytics(QStringLiteral("model_loaded"), modelId, type,
                                                      steadyMs() - startedMs, true, false, false);
            Console::line(QStringLiteral("[LLMEngine] ✅ Model loaded successfully: ") + modelId +
                          QStringLiteral(" (VLM=") + flag(outcome->isVLM) + u')');
        }
        if (done)
            done(std::nullopt);
        return;
    }

    const LLMError& error = *outcome->error;
    if (fromDirectory) {
        Console::line(QStringLiteral("[LLMEngine] ❌ Custom model load FAILED: ") + error.errorDescription());
    } else {
        Console::line(QStringLiteral("[LLMEngine] ❌ Model load FAILED: ") + error.errorDescription());
        TelemetryManager::shared().trackError(QStringLiteral("model_load_error"), error.typeName(),
                                              error.errorDescription(), std::nullopt, modelId, type, true,
                                              true);
    }
    setIsLoading(false);
    setErrorMessage(error.errorDescription());
    if (done)
        done(error);
}

// Gives up the engine's own reference, which frees the model only when no run still holds it.
// Calling it without a model is harmless and sends no signal.
void LLMEngine::unloadModel()
{
    const bool hadModel = m_modelContainer != nullptr;
    m_modelContainer.reset();
    m_currentModelId.reset();
    m_isCurrentModelVLM = false;
    ArrayCache::clear();
    if (hadModel)
        emit modelChanged();
}

// Resets only what the engine shows. Workers are not stopped and the numbers do not change, so a
// load or run still under way reports later through finishLoad or finishRun. Clearing isLoading is
// what lets a newer load start and overtake the old one.
void LLMEngine::forceResetState()
{
    Console::line(QStringLiteral("[LLMEngine] Force resetting state"));
    setIsGenerating(false);
    setIsLoading(false);
    setErrorMessage(std::nullopt);
    setGeneratingForConversationId(std::nullopt);
}

void LLMEngine::adoptLoadedModel(std::shared_ptr<LoadedLanguageModel> model, const QString& modelId,
                                 bool isVLM)
{
    m_modelContainer = std::move(model);
    m_currentModelId = modelId;
    m_isCurrentModelVLM = isVLM;
    // Sent last, when container, id and kind already agree, because a slot may read all three.
    emit modelChanged();
}

// ---- generation ----

void LLMEngine::generate(const std::vector<lm::ChatTurn>& messages,
                         const std::optional<QUuid>& conversationId,
                         const std::optional<QByteArray>& imageData, int maxTokens, float temperature,
                         bool includeTools, std::function<void(const QString&)> onToken,
                         std::function<void(bool)> onComplete, Completion done, Priority priority)
{
    // An image goes only to a vision-language model.
    const bool keepImage = imageData.has_value() && m_isCurrentModelVLM;
    Console::line(
        QStringLiteral("[LLMEngine] generate() called with %1 messages, tools=%2, hasImage=%3, isVLM=%4")
            .arg(messages.size())
            .arg(flag(includeTools), flag(keepImage), flag(m_isCurrentModelVLM)));

    // Queued, so done does not run inside generate; a refusal reaches the caller after the call
    // returns, just as a finished run does.
    auto refuse = [this, done](LLMError error) {
        post(this, [done, error] {
            if (done)
                done(error);
        });
    };
    if (!m_modelContainer) {
        Console::line(QStringLiteral("[LLMEngine] ERROR: modelContainer is nil"));
        refuse(LLMError::modelNotLoaded());
        return;
    }
    const bool backgroundRunning = m_currentRun && m_currentRun->priority == Priority::background;
    // Background work needs an idle engine with no run left on the worker. A user's request is
    // refused only while a run that is not background work is generating: it may interrupt
    // background work, and after stopGeneration it may queue behind the run that is still ending.
    if (priority == Priority::background ? (m_isGenerating || m_activeRuns > 0)
                                         : (m_isGenerating && !backgroundRunning)) {
        Console::line(QStringLiteral("[LLMEngine] ERROR: already generating"));
        refuse(LLMError::alreadyGenerating());
        return;
    }
    if (priority == Priority::user && backgroundRunning && !m_currentRun->stop) {
        Console::line(QStringLiteral("[LLMEngine] Stopping background generation for the user's request"));
        // Set before stop, because the worker reads it after the token loop has ended. A run that
        // saw stop alone could end as a normal reply.
        m_currentRun->preempted = true;
        m_currentRun->stop = true;
        m_currentRun->cancel.cancel();
    }
    if (imageData && !m_isCurrentModelVLM)
        Console::line(QStringLiteral(
            "[LLMEngine] ⚠️ Image provided but current model is not VLM - ignoring image"));

    Console::line(
        QStringLiteral("[LLMEngine] Starting generation for conversation: ") +
        (conversationId ? conversationId->toString(QUuid::WithoutBraces).toUpper() : QStringLiteral("nil")));
    // The idle time is over; finishRun starts a new countdown once the newest run has ended.
    cancelUnloadTimer();

    auto run = std::make_shared<Run>();
    // Raising the number takes the flags away from an earlier run that has yet to reach finishRun.
    run->number = ++m_generationNumber;
    run->priority = priority;
    run->onToken = std::move(onToken);
    run->onComplete = std::move(onComplete);
    run->done = std::move(done);
    m_currentRun = run;
    // Counts runs that have not reached finishRun, which can be more than one. When a user's
    // request interrupts background work the count goes 1, 2, 1, 0, and only the steps away from 0
    // and back to it are signalled.
    if (m_activeRuns++ == 0)
        emit unfinishedRunsChanged();
    setIsGenerating(true);
    setGeneratingForConversationId(conversationId);

    // Taken when the run is submitted, so the reported duration includes time spent waiting behind
    // an interrupted run.
    run->startedMs = steadyMs();
    std::vector<lm::ChatTurn> input = messages;
    if (includeTools && ToolManager::shared().toolsEnabled())
        input = injectToolPrompt(std::move(input), ToolManager::shared().generateToolPrompt());

    // The run holds its own shared pointer, which keeps the model alive if it is unloaded or
    // replaced meanwhile.
    const std::shared_ptr<LanguageModelRuntime::Model> model = m_modelContainer->model();
    // lm's defaults, with the caller's temperature and a seed of this reply's own.
    lm::SamplingParameters parameters;
    parameters.temperature = temperature;
    parameters.seed = std::random_device{}();

    const bool vision = m_isCurrentModelVLM;
    std::optional<QByteArray> image = keepImage ? imageData : std::nullopt;
    m_generationPool.start([this, run, model, input = std::move(input), parameters, maxTokens, vision,
                            image = std::move(image)] {
        std::optional<LLMError> error;
        bool hitLimit = false;
        try {
            if (!model)
                throw LLMError::generationFailed(QStringLiteral("The loaded model cannot generate."));
            std::vector<TokenId> prompt;
            std::optional<lm::vision::RgbImage> picture;
            // generateChat takes the messages and the picture themselves, so token ids are
            // prepared here only for a text model.
            if (vision) {
                // Bytes that do not decode leave the message without its image.
                if (image)
                    picture = decodeAttachedImage(*image);
                if (picture)
                    Console::line(QStringLiteral("[LLMEngine] VLM: Attached image to user message"));
                Console::line(
                    QStringLiteral("[LLMEngine] VLM chat input prepared (%1 messages)").arg(input.size()));
            } else {
                prompt = model->prompt(input);
                Console::line(
                    QStringLiteral("[LLMEngine] Text prompt prepared (%1 tokens)").arg(prompt.size()));
            }
            // A stop may arrive while the run still waits for its turn. It then ends without a
            // single token.
            if (!run->stop) {
                // Each token's text comes from a stream that decodes only what is new, so a
                // long reply does not cost the square of its length.
                const LanguageModelRuntime::TextStream text = model->textStream();
                // The step receives the whole list of tokens so far, and this marks how many have
                // become text. With 3 done and 5 in the list, only those at index 3 and 4 are
                // decoded.
                size_t streamed = 0;
                const LanguageModelRuntime::TokenStep step = [&](const std::vector<TokenId>& tokens) {
                    // A token sampled after the stop is not the user's: the reply ends where they stopped it.
                    if (run->stop)
                        return false;
                    std::string piece;
                    for (; streamed < tokens.size(); ++streamed)
                        piece += text(tokens[streamed]);
                    const QString fragment = QString::fromStdString(piece);
                    // Tokens that yield no text cause no callback, but they still count towards
                    // maxTokens.
                    if (!fragment.isEmpty())
                        post(this, [run, fragment] {
                            if (run->onToken)
                                run->onToken(fragment);
                        });
                    // Looked at again because a stop may have come during decoding. It takes
                    // precedence over the limit, so a stopped reply is not reported as cut off by
                    // length.
                    if (run->stop)
                        return false;
                    // The token that reaches the limit is still delivered: with maxTokens at 3,
                    // the third one is posted before the run ends with hitLimit set.
                    if (qint64(tokens.size()) >= maxTokens) {
                        hitLimit = true;
                        return false;
                    }
                    return true;
                };
                if (vision)
                    model->generateChat(input, picture ? &*picture : nullptr, parameters, step, run->cancel);
                else
                    model->generate(prompt, parameters, step, run->cancel);
            }
            // A user's run that was stopped and returned normally leaves error empty, so its
            // partial reply counts as complete. Interrupted background work becomes an error even
            // if it had just reached its end.
            if (run->preempted)
                error = LLMError::generationFailed(QStringLiteral("Interrupted by the user's request."));
        } catch (const LLMError& e) {
            error = e;
        } catch (const RuntimeFailure& e) {
            error = LLMError::runtime(QString::fromStdString(e.typeName()), QString::fromStdString(e.what()));
        } catch (const std::exception& e) {
            error = LLMError::runtime(QStringLiteral("RuntimeError"), QString::fromStdString(e.what()));
        }
        // Queued from the same thread as the fragments and after them, so onToken is not called
        // once onComplete or done has run.
        post(this, [this, run, error, hitLimit] { finishRun(run, error, hitLimit); });
    });
}

// Ends a run on the main thread, whether it succeeded or not. onComplete is called on success
// only, then done in both cases, with the error or with none.
void LLMEngine::finishRun(const std::shared_ptr<Run>& run, std::optional<LLMError> error, bool hitLimit)
{
    const QString modelId = m_currentModelId.value_or(QStringLiteral("unknown"));
    const TelemetryModelType type = m_isCurrentModelVLM ? TelemetryModelType::vlm : TelemetryModelType::text;
    const qint64 durationMs = steadyMs() - run->startedMs;
    // Only the newest run owns the flags and the idle timer.
    const bool current = run->number == m_generationNumber;
    // Lowered before the callbacks, so that one of them may start background work, which is
    // accepted only when the count is 0.
    --m_activeRuns;
    if (m_currentRun == run)
        m_currentRun.reset();
    if (m_activeRuns == 0)
        emit unfinishedRunsChanged();

    auto resetFlags = [this, run] {
        // Compared afresh at each call, because a callback may already have started a new run
        // whose flags must stay. This matters most for the queued second call.
        if (run->number != m_generationNumber)
            return;
        setIsGenerating(false);
        setGeneratingForConversationId(std::nullopt);
    };

    if (!error) {
        TelemetryManager::shared().trackAnalytics(QStringLiteral("generation_complete"), modelId, type,
                                                  durationMs, true, false, false);
        // Comes before the callback, so that onComplete may call generate without being refused as
        // already generating.
        resetFlags();
        if (run->onComplete)
            run->onComplete(hitLimit);
    } else {
        // Pre-empted or stopped background work did not fail: its job simply runs again later.
        if (!run->preempted)
            TelemetryManager::shared().trackError(QStringLiteral("generation_error"), error->typeName(),
                                                  error->errorDescription(), std::nullopt, modelId, type,
                                                  true, true);
        resetFlags();
        if (current && !run->preempted) // interrupted background work is not the user's failure
            setErrorMessage(error->errorDescription());
    }
    // An overtaken run skips this, since the newer one starts the countdown when it ends.
    if (current) {
        scheduleAutoUnload();
        post(this, resetFlags);
    }
    if (run->done)
        run->done(error);
}

bool LLMEngine::isGeneratingInBackground() const
{
    // The flag is needed as well as the run: after stopGeneration the run stays in m_currentRun
    // until finishRun, yet it no longer counts as generating.
    return m_isGenerating && m_currentRun && m_currentRun->priority == Priority::background;
}

void LLMEngine::stopGeneration()
{
    Console::line(
        QStringLiteral("[LLMEngine] Stop requested - setting isGenerating=false (MLX continues on GPU)"));
    if (m_currentRun) {
        // Background work cut short has no usable reply: it ends as interrupted, so its job
        // runs again instead of keeping a truncated answer. Set before the stop it explains.
        if (m_currentRun->priority == Priority::background)
            m_currentRun->preempted = true;
        m_currentRun->stop = true;
        // The runtime checks the token between prefill steps too: a long prompt does not
        // keep the next request (one generation thread) waiting.
        m_currentRun->cancel.cancel();
    }
    // Cleared at once, though the worker may not have returned, so a user's next request is
    // accepted and queues behind the ending run. The conversation id stays until finishRun or the
    // next request changes it.
    setIsGenerating(false);
}

// ---- idle unload ----

std::optional<qint64> LLMEngine::autoUnloadDelaySeconds()
{
    // Zero means never unload, while a missing or negative setting means the default. So no entry
    // and -5 both give 120, 0 gives none, 600 stays 600 and 1,000,000,000 is cut to 31,622,400.
    const UserDefaults& defaults = UserDefaults::standard();
    if (!defaults.contains(kIdleTimeoutKey))
        return kDefaultIdleSeconds;
    const qint64 seconds = defaults.integerValue(kIdleTimeoutKey);
    if (seconds == 0)
        return std::nullopt;
    if (seconds < 0)
        return kDefaultIdleSeconds;
    return std::min(seconds, kLongestIdleSeconds);
}

void LLMEngine::cancelUnloadTimer()
{
    if (!m_unloadTimer)
        return;
    Console::line(QStringLiteral("[LLMEngine] ⏱️ Cancelling auto-unload timer"));
    m_unloadTimer->cancel();
    m_unloadTimer.reset();
}

// Replaces an earlier timer, so that one countdown runs at a time. The setting is read afresh, so
// a changed timeout takes effect after the next finished run.
void LLMEngine::scheduleAutoUnload()
{
    cancelUnloadTimer();
    const std::optional<qint64> delay = autoUnloadDelaySeconds();
    if (!delay) {
        Console::line(QStringLiteral("[LLMEngine] ⏱️ Auto-unload disabled (Never)"));
        return;
    }
    Console::line(QStringLiteral("[LLMEngine] ⏱️ Scheduling auto-unload in %1 seconds").arg(*delay));
    m_unloadTimer = Clock::current().schedule(std::chrono::seconds(*delay), [this] {
        // Asked when the timer fires, because work may have begun since it was set; starting a
        // load, for one, does not cancel it. The unload is then skipped, and the next finished run
        // sets a new timer.
        if (m_isGenerating || m_isLoading || m_activeRuns > 0 || !isModelLoaded())
            return;
        Console::line(
            QStringLiteral("[LLMEngine] ⏱️ Auto-unload timer fired - unloading model to free RAM"));
        unloadModel();
    });
}
