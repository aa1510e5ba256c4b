/*
 * Carries a new user from the welcome step through the default model's download to the ready step,
 * or straight to completion when a model is already present. Catalog and progress figures are read
 * from ModelManager on demand, and its signals are passed on so that bindings read them again. A
 * start creates a Run and hands callbacks to the download; the completion callback picks the
 * outcome and finishRun moves the step. Cancelling only marks the state and asks the download to
 * stop, so the step changes when that callback arrives. Completion stores the flag, may request a
 * model selection, then emits completed.
 */
#include "OnboardingModel.h"

#include "Core/AI/CustomModelManager.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/Services/Console.h"
#include "Core/Services/UserDefaults.h"

#include <QPointer>

#include <cmath>

namespace {
const QString kFailedPlaceholderId = QStringLiteral("error-no-models");
} // namespace

// One start of the default model's download.
struct OnboardingModel::Run {
    bool cancelled = false;
};

OnboardingModel::OnboardingModel(QObject* parent) : QObject(parent)
{
    ModelManager& models = ModelManager::shared();
    // Taken before connecting, so that only a later change of this value counts as a flip in the
    // handler below.
    m_lastLoadedFromBackend = models.isLoadedFromBackend();
    connect(&models, &ModelManager::catalogChanged, this, [this] {
        // Sent for every catalog change, while the check for an existing model below runs only
        // when the loaded-from-backend value flips.
        emit catalogChanged();
        const bool loaded = ModelManager::shared().isLoadedFromBackend();
        if (loaded == m_lastLoadedFromBackend)
            return;
        // Stored before the check, because completing emits signals whose receivers may act on
        // this object.
        m_lastLoadedFromBackend = loaded;
        checkAutomaticCompletion();
    });
    connect(&models, &ModelManager::backendFetchErrorChanged, this, &OnboardingModel::catalogChanged);
    connect(&models, &ModelManager::downloadProgressChanged, this, &OnboardingModel::progressChanged);
    connect(&models, &ModelManager::downloadTextsChanged, this, &OnboardingModel::progressChanged);
}

OnboardingModel::~OnboardingModel() = default;

bool OnboardingModel::isLoadingCatalog() const
{
    return ModelManager::isLoadingCatalog();
}

bool OnboardingModel::catalogFailed() const
{
    // A failure is reported only once loading has ended, so the loading and failed states never
    // show together.
    return !isLoadingCatalog() && ModelManager::defaultModel().id == kFailedPlaceholderId;
}

bool OnboardingModel::canDownload() const
{
    return !isLoadingCatalog() && !catalogFailed() && !m_isRetryingCatalog;
}

QString OnboardingModel::downloadTitle() const
{
    // Loading is tested before failure: during a retry the placeholder may still be the default
    // model, and the button should then say it is loading.
    if (isLoadingCatalog() || m_isRetryingCatalog)
        return QStringLiteral("Loading Models...");
    if (catalogFailed())
        return QStringLiteral("Models Failed to Load");
    return QStringLiteral("Download ") + ModelManager::defaultModel().name;
}

QString OnboardingModel::downloadSubtitle() const
{
    if (isLoadingCatalog() || m_isRetryingCatalog)
        return QStringLiteral("Please wait");
    if (catalogFailed())
        return QStringLiteral("Check your connection and retry");
    return ModelManager::defaultModel().sizeString() + QStringLiteral(" • Recommended");
}

QString OnboardingModel::modelLine() const
{
    const MLXModel model = ModelManager::defaultModel();
    return model.name + QStringLiteral(" • ") + model.sizeString();
}

QString OnboardingModel::readyText() const
{
    return ModelManager::defaultModel().name +
           QStringLiteral(" is ready to use.\nYour conversations stay private on this device.");
}

double OnboardingModel::progress() const
{
    return ModelManager::shared().downloadProgress();
}

QString OnboardingModel::percentText(double fraction)
{
    // Clamping comes first, so 1.2 gives 100 and -0.5 gives 0. Truncating turns 0.999 into 99, so
    // 100% appears only when the fraction reaches 1.
    const double percent = std::trunc(std::clamp(fraction, 0.0, 1.0) * 100);
    return QString::number(qint64(percent)) + u'%';
}

QString OnboardingModel::speedText() const
{
    return ModelManager::shared().downloadSpeed();
}

QString OnboardingModel::remainingText() const
{
    return ModelManager::shared().downloadRemaining();
}

bool OnboardingModel::hasDownloadedModel()
{
    // Either kind is enough: one downloaded catalog model, or one imported model with no catalog
    // download at all.
    return !ModelManager::shared().downloadedModels().isEmpty() ||
           !CustomModelManager::shared().customModels().isEmpty();
}

void OnboardingModel::setStep(Step step)
{
    m_step = step;
    // Emitted even when the step stays the same, because the download error properties also notify
    // through this signal.
    emit stepChanged();
}

void OnboardingModel::setCancelling(bool cancelling)
{
    if (cancelling == m_isCancelling)
        return;
    m_isCancelling = cancelling;
    emit isCancellingChanged();
}

void OnboardingModel::appeared()
{
    checkAutomaticCompletion();
}

// Reached from appeared() and from a flip of the backend state. Without a model it does nothing
// and the welcome step stays.
void OnboardingModel::checkAutomaticCompletion()
{
    if (!hasDownloadedModel())
        return;
    Console::line(QStringLiteral("[Onboarding] Model already downloaded, skipping onboarding"));
    complete();
}

void OnboardingModel::startDownload()
{
    // The failure placeholder is never handed to the download.
    if (!canDownload() && m_step == Step::welcome)
        return;
    Console::line(QStringLiteral("[Onboarding] Starting model download..."));
    // Leftovers of an earlier attempt are cleared before the step changes, so the downloading step
    // never opens with an old error or a cancelling state.
    m_downloadError.reset();
    setCancelling(false);
    setStep(Step::downloading);
    emit downloadActivityChanged(true);

    // m_run is the lasting owner of the Run and the callbacks hold only weak references. Starting
    // again replaces m_run, so the earlier Run expires and late callbacks from that download are
    // ignored.
    auto run = std::make_shared<Run>();
    m_run = run;
    const MLXModel model = ModelManager::defaultModel();
    Console::line(QStringLiteral("[Onboarding] Default model: ") + model.name + QStringLiteral(" - ") +
                  model.huggingFaceId);
    // The download may outlive the onboarding view and this object with it; the guarded pointer
    // then reads as null in both callbacks.
    QPointer<OnboardingModel> self(this);
    std::weak_ptr<Run> weak = run;
    ModelManager::shared().downloadModel(
        model, true,
        [self, weak](double fraction) {
            if (self && !weak.expired())
                emit self->progressReported(fraction);
        },
        [self, weak](const QList<MLXModel>&, std::optional<ModelError> error) {
            // Locking keeps the Run alive through finishRun, whose signals could lead to m_run
            // being replaced.
            const auto run = weak.lock();
            if (!self || !run)
                return;
            // Three endings count as a cancel: an error that says so, another error that arrives
            // while cancelling, and a download that finished without error after the Run was
            // marked. Other errors are failures and keep their description for the ready step.
            if (error) {
                if (error->isCancellation())
                    self->finishRun(run, QStringLiteral("[Onboarding] Download cancelled by user"), {}, true);
                else if (self->m_isCancelling)
                    self->finishRun(
                        run, QStringLiteral("[Onboarding] Download cancelled by user (caught as error)"), {},
                        true);
                else
                    self->finishRun(
                        run, QStringLiteral("[Onboarding] Download FAILED: ") + error->errorDescription(),
                        error->errorDescription(), false);
            } else if (run->cancelled) {
                // The cancel came too late to stop the download, but the user's choice still wins
                // and onboarding returns to the welcome step.
                self->finishRun(run, QStringLiteral("[Onboarding] Download cancelled by user"), {}, true);
            } else {
                self->finishRun(run, QStringLiteral("[Onboarding] Download completed successfully!"), {},
                                false);
            }
        });
}

void OnboardingModel::finishRun(const std::shared_ptr<Run>& run, const QString& outcomeLine,
                                std::optional<QString> error, bool cancelled)
{
    // Only the current Run may change the step; an ending that belongs to a replaced one is
    // dropped.
    if (run != m_run)
        return;
    Console::line(outcomeLine);
    emit downloadActivityChanged(false);
    if (cancelled) {
        setCancelling(false);
        setStep(Step::welcome);
    } else {
        // The error is set before the step, since stepChanged makes the view read both. A failure
        // also lands on the ready step, told apart from success by hasDownloadError.
        m_downloadError = std::move(error);
        setStep(Step::ready);
    }
}

void OnboardingModel::cancelDownload()
{
    // A second press while cancelling is ignored, as is a cancel outside the downloading step.
    if (m_step != Step::downloading || m_isCancelling)
        return;
    Console::line(QStringLiteral("[Onboarding] Cancelling download..."));
    // Both marks are set before the download is told to stop, so its callback sees them however
    // soon it runs.
    setCancelling(true);
    if (m_run)
        m_run->cancelled = true;
    ModelManager::shared().cancelDownload();
}

void OnboardingModel::retryDownload()
{
    m_downloadError.reset();
    // Announces the cleared error by itself, whether or not startDownload goes on to change the
    // step.
    emit stepChanged();
    startDownload();
}

void OnboardingModel::retryCatalog()
{
    if (m_isRetryingCatalog)
        return;
    m_isRetryingCatalog = true;
    // Tells bindings about the retry flag, which turns the title to "Loading Models..." and
    // disables the download.
    emit catalogChanged();
    QPointer<OnboardingModel> self(this);
    ModelManager::fetchModelsFromBackend([self] {
        if (!self)
            return;
        // The flag is cleared whatever the fetch brought; catalogFailed then judges the result
        // from the default model.
        self->m_isRetryingCatalog = false;
        emit self->catalogChanged();
    });
}

void OnboardingModel::complete()
{
    finish(false);
}

void OnboardingModel::chooseDifferentModel()
{
    finish(true);
}

void OnboardingModel::finish(bool openModelHub)
{
    UserDefaults::standard().setValue(QStringLiteral("hasCompletedOnboarding"), true);
    // Everything is decided before the screen changes: the view, and this object, go with it.
    loadDownloadedModel();
    emit completed(openModelHub);
}

// Only the default model is ever requested here. An imported model or another catalog model lets
// onboarding complete, but leads to no selection request.
void OnboardingModel::loadDownloadedModel()
{
    if (LLMEngine::shared().isModelLoaded()) {
        Console::line(QStringLiteral("[Onboarding] Model already loaded"));
        return;
    }
    const MLXModel model = ModelManager::defaultModel();
    if (ModelManager::shared().downloadedModels().contains(model.id)) {
        Console::line(QStringLiteral("[Onboarding] Loading model: ") + model.name);
        emit selectModelRequested(model.id);
        return;
    }
    Console::line(QStringLiteral("[Onboarding] Model not downloaded yet, skipping load"));
}
