/*
 * Keeps the app's screen, sidebar, conversation and model state, restores part of it from
 * UserDefaults and runs model selections. Plain properties change through one helper that signals
 * real changes only, while the current model, its name, its modes and the prompt are computed on
 * each read from the model id and the shared managers, whose signals are passed on for that
 * reason. A selection finds its model, has LLMEngine load it where a load is needed, and ends in
 * completeSelection or in an error text. While such a load is in flight, a counter stops the
 * engine's own announcements from choosing the current model.
 */
#include "AppState.h"

#include "Core/AI/CustomModelManager.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Memory/MemoryExtractionAgent.h"
#include "Core/Network/NetworkMonitor.h"
#include "Core/Services/Console.h"
#include "Core/Services/NotificationCenter.h"
#include "Core/Services/UserDefaults.h"
#include "Shared/JsonConventions.h"

#include <QDir>
#include <QMetaEnum>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {
// These texts are the names under which settings are stored; changing one makes the value already
// saved under it unreachable.
const QString kOnboardingKey = QStringLiteral("hasCompletedOnboarding");
const QString kIdleTimeoutKey = QStringLiteral("idleTimeoutSeconds");
const QString kPromptKey = QStringLiteral("customSystemPrompt");
const QString kPromptModeKey = QStringLiteral("customPromptModelType");
const QString kOfflineKey = QStringLiteral("isOfflineMode");
// Marks the id of an imported model, as in "custom:" plus an uppercase UUID. Lookups branch on it,
// so a catalogue id must not begin this way.
const QString kCustomPrefix = QStringLiteral("custom:");
const QString kSidebarWidthKey = QStringLiteral("sidebarWidth");

const QString kImageGenPrompt =
    QStringLiteral("You are an image generation AI that creates images from text descriptions.");
const QString kVisionPrompt =
    QStringLiteral("You are a vision AI assistant that can analyze and describe images.");
const QString kTextPrompt = QStringLiteral("You are a helpful AI assistant. Be concise and direct.\n"
                                           "- Use markdown formatting for better readability\n"
                                           "- For code, use appropriate syntax highlighting\n"
                                           "- Stay focused on the user's question");

// Used for both the model id and the folder name of an imported model. QUuid::toString gives
// lowercase, and id comparisons here are case-sensitive, so both have to be built through this one
// function.
QString upperUuid(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The UUID after "custom:", when the id is an imported model's and the rest parses.
std::optional<QUuid> customModelUuid(const QString& modelId)
{
    // The prefix is seven characters long, so mid(7) leaves the UUID text for the parser.
    if (!modelId.startsWith(kCustomPrefix))
        return std::nullopt;
    return JsonConventions::uuidFromText(modelId.mid(kCustomPrefix.size()));
}
// Sets a stored property that differs from `value` and announces it.
template <typename T>
void assign(AppState* state, T& member, const std::type_identity_t<T>& value, void (AppState::*changed)())
{
    // Equal values stop here, which also ends the echo when a two-way binding writes back what it
    // has just read. T is deduced from the member alone, so an argument such as std::nullopt
    // converts to the member's type.
    if (member == value)
        return;
    // Stored before the signal goes out, so that slots reading the property see the new value.
    member = value;
    (state->*changed)();
}

} // namespace

std::optional<AppState::IdleTimeout> AppState::idleTimeoutFromRawValue(qint64 seconds)
{
    // 600 gives tenMinutes, while 601 matches no case and gives nullopt; nothing is rounded.
    for (IdleTimeout t :
         {IdleTimeout::twoMinutes, IdleTimeout::tenMinutes, IdleTimeout::oneHour, IdleTimeout::never}) {
        if (qint64(t) == seconds)
            return t;
    }
    return std::nullopt;
}

AppState::AppState(QObject* parent) : QObject(parent)
{
    // Initial values go in without their side effects: nothing stored, nothing posted.
    m_currentModelId = ModelManager::defaultModel().id;
    UserDefaults& defaults = UserDefaults::standard();
    // The key is tested first because 0 is a real choice, never. Without a stored value the member
    // keeps its default of two minutes.
    if (defaults.contains(kIdleTimeoutKey)) {
        switch (defaults.integerValue(kIdleTimeoutKey)) {
        case 0:
            m_idleTimeout = IdleTimeout::never;
            break;
        case 600:
            m_idleTimeout = IdleTimeout::tenMinutes;
            break;
        case 3600:
            m_idleTimeout = IdleTimeout::oneHour;
            break;
        // Takes the stored 120 as well as unknown numbers: 300, for instance, becomes two minutes
        // instead of being rejected as in idleTimeoutFromRawValue.
        default:
            m_idleTimeout = IdleTimeout::twoMinutes;
            break;
        }
    }

    // Picks up a problem that arose before this object existed; later changes arrive through the
    // notification handler.
    m_settingsProblem = defaults.problem();
    // A stored 900 is restored as 400 and a stored 50 as 200. The finite check matters because
    // clamp passes NaN through unchanged, its comparisons all being false.
    if (const QVariant width = defaults.value(kSidebarWidthKey);
        width.isValid() && std::isfinite(width.toDouble()))
        m_sidebarWidth = std::clamp(width.toDouble(), minSidebarWidth(), maxSidebarWidth());

    Console::line(QStringLiteral("[AppState] Init - hasCompletedOnboarding: ") +
                  boolText(defaults.boolValue(kOnboardingKey)));
    if (defaults.boolValue(kOnboardingKey)) {
        Console::line(QStringLiteral("[AppState] Skipping onboarding, going to chat"));
    } else {
        Console::line(QStringLiteral("[AppState] Showing onboarding screen"));
        // Written straight to the member. The other branch needs no assignment, as the member
        // starts as chat.
        m_currentScreen = Screen::onboarding;
    }

    // Connected after the restore, so slots run against fully initialised members.
    watchDerivedInputs();
    setupNetworkMonitoring();
}

// Derived properties have no stored value to compare, so their change signals have to be raised
// whenever one of their inputs changes. A new input to currentModel(), the modes or the busy
// checks needs a connection here, or views keep showing the old result.
void AppState::watchDerivedInputs()
{
    // Emitted without checking for a real difference. The prompt is included because it depends on
    // the mode, and the mode on the model.
    auto current = [this] {
        emit currentModelChanged();
        emit systemPromptChanged();
    };
    auto busy = [this] { emit busyChanged(); };
    connect(this, &AppState::currentModelIdChanged, this, current);
    connect(&ModelManager::shared(), &ModelManager::catalogChanged, this, current);
    connect(&CustomModelManager::shared(), &CustomModelManager::customModelsChanged, this, current);
    connect(&LLMEngine::shared(), &LLMEngine::modelChanged, this, current);
    // Connected after `current`: with direct connections, slots run in that order, so views are
    // told first. If followEngineModel then changes the id, currentModelIdChanged tells them
    // again.
    connect(&LLMEngine::shared(), &LLMEngine::modelChanged, this, &AppState::followEngineModel);
    connect(&ImageGenerationManager::shared(), &ImageGenerationManager::availableModelsChanged, this,
            current);
    connect(&LLMEngine::shared(), &LLMEngine::isLoadingChanged, this, busy);
    connect(&LLMEngine::shared(), &LLMEngine::isGeneratingChanged, this, busy);
    connect(&ImageGenerationManager::shared(), &ImageGenerationManager::isLoadingChanged, this, busy);
    connect(&ImageGenerationManager::shared(), &ImageGenerationManager::isGeneratingChanged, this, busy);
}

void AppState::setupNetworkMonitoring()
{
    // The result is dropped; the call is there to have the shared monitor in existence.
    NetworkMonitor::shared();
    // The connection ends with this object, so the observer never outlives it.
    connect(&NotificationCenter::shared(), &NotificationCenter::posted, this,
            [this](const QString& name, const QVariant&, const QVariantMap& userInfo) {
                // The notification centre sends everything through one signal, so the name selects
                // the handler and other names pass by.
                if (name == Notifications::networkStatusChanged)
                    onNetworkStatusChanged(userInfo);
                else if (name == Notifications::settingsProblemChanged)
                    assign(this, m_settingsProblem, UserDefaults::standard().problem(),
                           &AppState::settingsProblemChanged);
            });
}

void AppState::onNetworkStatusChanged(const QVariantMap& userInfo)
{
    const QVariant connected = userInfo.value(QStringLiteral("isConnected"));
    // A missing key gives an invalid QVariant and ends here, as does a number such as 1. Only a
    // real bool may switch the mode.
    if (connected.typeId() != QMetaType::Bool)
        return;
    if (connected.toBool()) {
        Console::line(QStringLiteral("[AppState] 📶 Network restored - disabling offline mode"));
        setOfflineMode(false);
        refreshBackendData();
    } else {
        Console::line(QStringLiteral("[AppState] 📴 Network lost - enabling offline mode"));
        setOfflineMode(true);
    }
}

void AppState::refreshBackendData()
{
    // The fetch may finish after this object is gone; the QPointer is null by then, and the
    // callback tests it before anything else.
    QPointer<AppState> self(this);
    ModelManager::fetchModelsFromBackend([self] {
        if (self && !ModelManager::shared().availableModels().isEmpty())
            self->setOfflineMode(false);
    });
}

void AppState::setSidebarOpen(bool open)
{
    assign(this, m_isSidebarOpen, open, &AppState::isSidebarOpenChanged);
}

void AppState::setSidebarCollapsed(bool collapsed)
{
    assign(this, m_isSidebarCollapsed, collapsed, &AppState::isSidebarCollapsedChanged);
}

void AppState::setSidebarWidth(qreal width)
{
    // 150 becomes 200 and 450 becomes 400. Dragging on past a limit yields the same held value
    // each time, so assign() emits nothing more.
    const qreal held = std::min(std::max(width, minSidebarWidth()), maxSidebarWidth());
    assign(this, m_sidebarWidth, held, &AppState::sidebarWidthChanged);
}

void AppState::saveSidebarWidth()
{
    // Stores the width already held within the limits; the constructor clamps it again because the
    // stored value may have been changed elsewhere.
    UserDefaults::standard().setValue(kSidebarWidthKey, double(m_sidebarWidth));
}

void AppState::setSelectedConversationId(const std::optional<QUuid>& id)
{
    assign(this, m_selectedConversationId, id, &AppState::selectedConversationIdChanged);
}

void AppState::setSelectedConversationUuid(const QUuid& id)
{
    // The QML property is a plain QUuid, so the null UUID stands for no selection here and in the
    // matching getter.
    setSelectedConversationId(id.isNull() ? std::nullopt : std::optional<QUuid>(id));
}

void AppState::setCurrentScreen(Screen screen)
{
    // Leaves m_previousScreen alone. Code that wants goBack() to return to the present screen has
    // to use showScreen instead.
    assign(this, m_currentScreen, screen, &AppState::currentScreenChanged);
}

void AppState::setModelLoaded(bool loaded)
{
    assign(this, m_isModelLoaded, loaded, &AppState::isModelLoadedChanged);
}

void AppState::setModelLoading(bool loading)
{
    assign(this, m_isModelLoading, loading, &AppState::isModelLoadingChanged);
}

void AppState::setModelLoadProgress(double progress)
{
    assign(this, m_modelLoadProgress, progress, &AppState::modelLoadProgressChanged);
}

void AppState::setDownloadingModel(bool downloading)
{
    assign(this, m_isDownloadingModel, downloading, &AppState::isDownloadingModelChanged);
}

void AppState::setCurrentModelId(const QString& id)
{
    assign(this, m_currentModelId, id, &AppState::currentModelIdChanged);
}

// Matches by huggingFaceId, because the engine knows its model by that name while m_currentModelId
// holds a catalogue or "custom:" id.
void AppState::followEngineModel()
{
    const LLMEngine& engine = LLMEngine::shared();
    const auto engineId = engine.currentModelId();
    // An engine that holds nothing gives no model to follow, so the current id stays as it is.
    if (!engine.isModelLoaded() || !engineId)
        return;
    // A selection's own load: its completion sets the id, and clears the
    // conversation when the id changes.
    if (m_selectionsInFlight > 0)
        return;
    if (m_currentModelId == *engineId)
        return;
    // An imported model can share its huggingFaceId with a catalogue entry. Without this return,
    // the scan below would replace the "custom:" id with the catalogue's.
    if (const auto custom = currentCustomModel(); custom && custom->huggingFaceId == *engineId)
        return;
    // The right entry is already current, so just the flag needs setting; returning here also
    // keeps the scan from choosing another entry with the same huggingFaceId.
    if (const auto model = currentModel(); model && model->huggingFaceId == *engineId) {
        setModelLoaded(true);
        return;
    }
    for (const MLXModel& m : ModelManager::shared().availableModels()) {
        // Creative models are left out because they are used through ImageGenerationManager, not
        // this engine. When no entry matches, the current id is kept.
        if (m.huggingFaceId == *engineId && m.category != MLXModel::ModelCategory::creative) {
            setCurrentModelId(m.id);
            setModelLoaded(true);
            return;
        }
    }
}

void AppState::setLoadError(const std::optional<QString>& error)
{
    assign(this, m_loadError, error, &AppState::loadErrorChanged);
}

void AppState::setLoadErrorText(const QString& error)
{
    // An empty text clears the error, which gives QML, where the property is a plain string, a way
    // to dismiss it.
    setLoadError(error.isEmpty() ? std::nullopt : std::optional<QString>(error));
}

void AppState::setOfflineMode(bool offline)
{
    // Compared before the member is overwritten. assign() would not do here: it returns on an
    // equal value, and the store has to happen regardless.
    const bool changed = m_isOfflineMode != offline;
    m_isOfflineMode = offline;
    UserDefaults::standard().setValue(kOfflineKey, offline);
    if (changed)
        emit isOfflineModeChanged();
}

void AppState::setIdleTimeout(IdleTimeout timeout)
{
    const bool changed = m_idleTimeout != timeout;
    m_idleTimeout = timeout;
    UserDefaults::standard().setValue(kIdleTimeoutKey, qint64(timeout));
    // Posted even when the same timeout is chosen again, and ahead of the Qt signal. The value
    // travels as an IdleTimeout, not as a number of seconds, so receivers have to unpack that
    // type.
    NotificationCenter::shared().post(Notifications::idleTimeoutChanged, QVariant::fromValue(timeout));
    if (changed)
        emit idleTimeoutChanged();
}

std::optional<MLXModel> AppState::currentModel() const
{
    // Imported models are not in the catalogue, so the search is skipped; currentCustomModel()
    // handles these ids.
    if (m_currentModelId.startsWith(kCustomPrefix))
        return std::nullopt;
    for (const MLXModel& m : ModelManager::shared().availableModels()) {
        if (m.id == m_currentModelId)
            return m;
    }
    return std::nullopt;
}

std::optional<CustomModel> AppState::currentCustomModel() const
{
    const auto uuid = customModelUuid(m_currentModelId);
    // Covers both a catalogue id and a "custom:" id whose remainder is not a UUID.
    if (!uuid)
        return std::nullopt;
    return CustomModelManager::shared().model(*uuid);
}

QVariant AppState::currentModelVariant() const
{
    const auto model = currentModel();
    // No model becomes an invalid QVariant, which QML sees as undefined.
    return model ? QVariant::fromValue(*model) : QVariant();
}

QVariant AppState::currentCustomModelVariant() const
{
    const auto model = currentCustomModel();
    return model ? QVariant::fromValue(*model) : QVariant();
}

QString AppState::currentModelName() const
{
    // Decided by the prefix, not by the lookup, so an imported model that can no longer be found
    // still gets a readable name.
    if (m_currentModelId.startsWith(kCustomPrefix)) {
        const auto model = currentCustomModel();
        return model ? model->displayName : QStringLiteral("Custom Model");
    }
    // This id is a marker and not a model: an empty catalogue reads as still loading, a filled one
    // as nothing chosen.
    if (m_currentModelId == QLatin1String("error-no-models"))
        return ModelManager::shared().availableModels().isEmpty() ? QStringLiteral("Loading...")
                                                                  : QStringLiteral("No Model");
    if (const auto model = currentModel())
        return model->name;
    // Reached when the catalogue does not list the current id; the name then comes from what the
    // engine holds.
    const LLMEngine& engine = LLMEngine::shared();
    if (!engine.isModelLoaded())
        return QStringLiteral("No Model");
    const auto engineId = engine.currentModelId();
    if (!engineId)
        return QStringLiteral("Unknown Model");
    // Keeps what follows the last slash: "group/some-model" gives "some-model", and an id without
    // a slash is returned whole.
    return engineId->section(u'/', -1);
}

bool AppState::isImageGenMode() const
{
    // An imported model answers by its own type and ends the search, even when the answer is
    // false.
    if (const auto custom = currentCustomModel())
        return custom->type == CustomModel::ModelType::imageGen;
    if (const auto model = currentModel())
        return model->category == MLXModel::ModelCategory::creative;
    // Covers ids that the image manager lists but the catalogue does not.
    const auto& imageModels = ImageGenerationManager::availableModels();
    return std::any_of(imageModels.begin(), imageModels.end(),
                       [this](const ImageGenModel& m) { return m.id == m_currentModelId; });
}

bool AppState::isVLMMode() const
{
    if (const auto custom = currentCustomModel())
        return custom->type == CustomModel::ModelType::vlm;
    if (const auto model = currentModel())
        return model->category == MLXModel::ModelCategory::vision;
    return false;
}

bool AppState::isLLMBusy() const
{
    return LLMEngine::shared().isLoading() || LLMEngine::shared().isGenerating();
}

bool AppState::isImageGenBusy() const
{
    return ImageGenerationManager::shared().isLoading() || ImageGenerationManager::shared().isGenerating();
}

QString AppState::currentPromptMode() const
{
    // These names are also stored beside a saved prompt. Renaming one would stop prompts saved
    // under the old name from matching their mode.
    if (isImageGenMode())
        return QStringLiteral("imageGen");
    if (isVLMMode())
        return QStringLiteral("vision");
    return QStringLiteral("text");
}

QString AppState::systemPrompt() const
{
    const UserDefaults& defaults = UserDefaults::standard();
    const QString mode = currentPromptMode();
    const QVariant stored = defaults.value(kPromptKey);
    // Both stored values must be strings and the mode must match. A prompt saved in "text" is
    // passed over in "vision" and applies again on return to a text model.
    if (stored.typeId() == QMetaType::QString) {
        const QVariant storedMode = defaults.value(kPromptModeKey);
        if (storedMode.typeId() == QMetaType::QString && storedMode.toString() == mode)
            return stored.toString();
    }
    if (mode == QLatin1String("imageGen"))
        return kImageGenPrompt;
    if (mode == QLatin1String("vision"))
        return kVisionPrompt;
    return kTextPrompt;
}

void AppState::setSystemPrompt(const QString& prompt)
{
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setValue(kPromptKey, prompt);
    // There is one slot for all modes: saving a prompt in "vision" replaces the one saved in
    // "text", which then falls back to its built-in prompt.
    defaults.setValue(kPromptModeKey, currentPromptMode());
    emit systemPromptChanged();
}

void AppState::resetSystemPrompt()
{
    UserDefaults& defaults = UserDefaults::standard();
    defaults.remove(kPromptKey);
    defaults.remove(kPromptModeKey);
    emit systemPromptChanged();
}

// ---- model selection ----

// Starts a selection's load. A load the engine will refuse (another is running)
// leaves that load's flags and progress alone; returns whether it will be refused.
bool AppState::beginSelectionLoad()
{
    const bool refused = engineIsLoading();
    if (!refused) {
        setModelLoading(true);
        setModelLoadProgress(0);
    }
    // Counted for a refused load too, because its completion also runs, with an error, and takes
    // one off. Each call here needs exactly one such decrement, or followEngineModel stays
    // switched off.
    ++m_selectionsInFlight;
    return refused;
}

bool AppState::engineIsLoading()
{
    return LLMEngine::shared().isLoading();
}

void AppState::selectModel(const QString& modelId, std::function<void()> done)
{
    // Calling an empty std::function throws, and the one-argument overload passes an empty one,
    // hence the test.
    auto finish = [done] {
        if (done)
            done();
    };
    Console::line(QStringLiteral("[AppState] selectModel called with: ") + modelId);
    // Takes a copy, so the model stays valid in the callbacks whatever happens to the catalogue
    // during the load.
    std::optional<MLXModel> found;
    for (const MLXModel& m : ModelManager::shared().availableModels()) {
        if (m.id == modelId) {
            found = m;
            break;
        }
    }
    if (!found) {
        Console::line(QStringLiteral("[AppState] Model not found in availableModels: ") + modelId);
        finish();
        return;
    }
    const MLXModel model = *found;
    Console::line(QStringLiteral("[AppState] Found model: ") + model.name + QStringLiteral(" (") +
                  model.huggingFaceId + QStringLiteral(") category: ") +
                  MLXModel::categoryCaseName(model.category));

    // Comes before the download check because downloaded image models are tracked by
    // ImageGenerationManager; the check below would look in the wrong list.
    if (model.category == MLXModel::ModelCategory::creative) {
        selectCatalogImageGenModel(model);
        finish();
        return;
    }
    // Nothing is loaded and the current model stays; the user is taken to the hub instead.
    if (!ModelManager::shared().downloadedModels().contains(modelId)) {
        Console::line(QStringLiteral("[AppState] Model not downloaded: ") + modelId);
        showScreen(Screen::modelHub);
        finish();
        return;
    }

    // Has to come before loadModel: afterwards isLoading() could be reporting this very load,
    // which would then count as refused.
    const bool refused = beginSelectionLoad();
    Console::line(QStringLiteral("[AppState] Loading model: ") + model.huggingFaceId);
    QPointer<AppState> self(this);
    LLMEngine::shared().loadModel(
        model.huggingFaceId,
        [self, refused](double fraction) {
            // A refused selection must not write over the progress of the load that is running.
            if (self && !refused)
                self->setModelLoadProgress(fraction);
        },
        [self, model, refused, finish](std::optional<LLMError> error) {
            if (!self)
                return;
            // Lowered on success and failure alike, before the outcome is handled, so that later
            // engine announcements are followed again.
            --self->m_selectionsInFlight;
            if (error) {
                Console::line(QStringLiteral("[AppState] ❌ Failed to load model: ") +
                              error->errorDescription());
                // After a refusal the flag belongs to the other load, which is still running and
                // clears it itself.
                if (!refused)
                    self->setModelLoading(false);
                self->setLoadError(error->errorDescription());
            } else {
                self->completeSelection(model.id,
                                        {QStringLiteral("[AppState] Cleared conversation for new model"),
                                         QStringLiteral("[AppState] ✅ Model loaded: "), model.name});
            }
            finish();
        });
}

void AppState::selectCatalogImageGenModel(const MLXModel& model)
{
    Console::line(QStringLiteral("[AppState] Selecting catalog image gen model: ") + model.name);
    if (ImageGenerationManager::shared().downloadedModels().contains(model.id)) {
        // The language model gives way to the image model. An announcement from the emptied engine
        // changes nothing, as followEngineModel returns when no model is loaded.
        LLMEngine::shared().unloadModel();
        completeSelection(model.id,
                          {QStringLiteral("[AppState] Cleared conversation for new image gen model"),
                           QStringLiteral("[AppState] ✅ Image gen model selected: "), model.name});
        return;
    }
    Console::line(QStringLiteral("[AppState] Image gen model not downloaded: ") + model.id);
    showScreen(Screen::modelHub);
}

void AppState::selectCustomModel(const CustomModel& model, std::function<void()> done)
{
    auto finish = [done] {
        if (done)
            done();
    };
    Console::line(QStringLiteral("[AppState] selectCustomModel called: ") + model.displayName +
                  QStringLiteral(" (type: ") + CustomModel::typeRawValue(model.type) + QStringLiteral(")"));
    // Image models need no load by LLMEngine, so this path never raises the in-flight counter.
    if (model.type == CustomModel::ModelType::imageGen) {
        selectImageGenModel(model);
        finish();
        return;
    }

    const bool refused = beginSelectionLoad();
    // Gives the imported models' directory followed by the uppercase UUID; a folder named in
    // lowercase would be missed on a case-sensitive file system.
    const QString folder = QDir(CustomModelManager::customModelsDirectory()).filePath(upperUuid(model.id));
    Console::line(QStringLiteral("[AppState] Loading custom model from: ") + folder);
    QPointer<AppState> self(this);
    LLMEngine::shared().loadModelFromDirectory(
        folder, model.huggingFaceId,
        [self, refused](double fraction) {
            if (self && !refused)
                self->setModelLoadProgress(fraction);
        },
        [self, model, refused, finish](std::optional<LLMError> error) {
            if (!self)
                return;
            // Balances the increment in beginSelectionLoad, as in selectModel.
            --self->m_selectionsInFlight;
            if (error) {
                const QString description = error->errorDescription();
                Console::line(QStringLiteral("[AppState] ❌ Failed to load custom model: ") + description);
                // Refused because another load runs: the model itself did not fail.
                if (error->kind() != LLMError::Kind::alreadyLoading)
                    CustomModelManager::shared().updateLoadStatus(model.id, CustomModel::LoadStatus::broken,
                                                                  description);
                if (!refused)
                    self->setModelLoading(false);
                self->setLoadError(description);
            } else {
                // A successful load replaces an earlier broken status and clears its description.
                CustomModelManager::shared().updateLoadStatus(model.id, CustomModel::LoadStatus::working,
                                                              std::nullopt);
                self->completeSelection(
                    QStringLiteral("custom:") + upperUuid(model.id),
                    {QStringLiteral("[AppState] Cleared conversation for new custom model"),
                     QStringLiteral("[AppState] ✅ Custom model loaded: "), model.displayName});
            }
            finish();
        });
}

void AppState::selectImageGenModel(const CustomModel& model)
{
    Console::line(QStringLiteral("[AppState] Selecting image gen model: ") + model.displayName);
    LLMEngine::shared().unloadModel();
    // The lambda captures this copy of the id, so it doesn't depend on the caller's model object.
    const QUuid id = model.id;
    completeSelection(QStringLiteral("custom:") + upperUuid(model.id),
                      {QStringLiteral("[AppState] Cleared conversation for new custom image gen model"),
                       QStringLiteral("[AppState] ✅ Image gen model selected: "), model.displayName},
                      [id] {
                          CustomModelManager::shared().updateLoadStatus(id, CustomModel::LoadStatus::working,
                                                                        std::nullopt);
                      });
}

// The common end of every successful selection, with or without an engine load. It alone clears
// the conversation on a model change, so new selection paths should end here too.
void AppState::completeSelection(const QString& newId, const SelectionDone& texts,
                                 const std::function<void()>& beforeDoneLine)
{
    // Compared while the old id is still in place. Selecting the current model again therefore
    // keeps its conversation open.
    if (m_currentModelId != newId) {
        setSelectedConversationId(std::nullopt);
        Console::line(texts.clearedLine);
    }
    // Set after the conversation is cleared, so listeners to the new id don't find the old model's
    // conversation still selected.
    setCurrentModelId(newId);
    setModelLoaded(true);
    setModelLoading(false);
    setModelLoadProgress(1.0);
    // Most callers leave this empty; it lets a status update land before the closing log line.
    if (beforeDoneLine)
        beforeDoneLine();
    Console::line(texts.donePrefix + texts.name);
}

// ---- navigation ----

void AppState::showScreen(Screen screen)
{
    // Recorded before the switch, since setCurrentScreen overwrites the value goBack() will need.
    m_previousScreen = m_currentScreen;
    setCurrentScreen(screen);
    if (m_isSidebarOpen)
        toggleSidebar();
}

void AppState::goBack()
{
    // Copied first because the next line resets the field. From settings opened over the model
    // hub, the first call returns to the hub and the second to chat.
    const Screen back = m_previousScreen;
    m_previousScreen = Screen::chat;
    setCurrentScreen(back);
    if (m_isSidebarOpen)
        toggleSidebar();
}

void AppState::returnFromMemoryScreen()
{
    showScreen(Screen::settings);
}

void AppState::selectConversation(const QUuid& id)
{
    selectConversation(id.isNull() ? std::nullopt : std::optional<QUuid>(id));
}

void AppState::selectConversation(const std::optional<QUuid>& id)
{
    // Choosing the open conversation again does nothing at all: no flush, and an open sidebar
    // stays open.
    if (id == m_selectedConversationId)
        return;
    // What the user wrote in the conversation being left goes to memory extraction.
    MemoryExtractionAgent::shared().flushBuffer();
    // Follows the flush, so the buffer is handed over while the conversation being left is still
    // the selected one.
    setSelectedConversationId(id);
    if (m_isSidebarOpen)
        toggleSidebar();
}

void AppState::toggleSidebar()
{
    // The views animate the change.
    setSidebarOpen(!m_isSidebarOpen);
}

void AppState::logRootShown() const
{
    // This is not that platform: the line keeps its form and says so.
    Console::line(QStringLiteral("[ContentView] Platform.isMac: false"));
    // Prints the enumerator's name, such as "chat", which works because Screen is registered with
    // Q_ENUM.
    Console::line(QStringLiteral("[ContentView] currentScreen: ") +
                  QString::fromLatin1(QMetaEnum::fromType<Screen>().valueToKey(int(m_currentScreen))));
}

void AppState::finishOnboarding(bool openModelHub)
{
    // Goes through chat even when the hub is wanted: the second showScreen then records chat as
    // the previous screen, so goBack() from the hub doesn't return to onboarding.
    showScreen(Screen::chat);
    if (openModelHub)
        showScreen(Screen::modelHub);
}

void AppState::resetOnboarding()
{
    UserDefaults::standard().setValue(kOnboardingKey, false);
    // Bypasses showScreen, so the previous screen isn't recorded and an open sidebar isn't closed.
    setCurrentScreen(Screen::onboarding);
    setModelLoaded(false);
    Console::line(QStringLiteral("[AppState] Onboarding reset!"));
}
