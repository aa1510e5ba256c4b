#include "AppState.h"

#include "Core/AI/CustomModelManager.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Network/NetworkMonitor.h"
#include "Core/Services/Console.h"
#include "Core/Services/NotificationCenter.h"
#include "Core/Services/UserDefaults.h"
#include "Shared/JsonConventions.h"

#include <QPointer>

#include <algorithm>

namespace {
const QString kOnboardingKey = QStringLiteral("hasCompletedOnboarding");
const QString kIdleTimeoutKey = QStringLiteral("idleTimeoutSeconds");
const QString kPromptKey = QStringLiteral("customSystemPrompt");
const QString kPromptModeKey = QStringLiteral("customPromptModelType");
const QString kOfflineKey = QStringLiteral("isOfflineMode");
const QString kCustomPrefix = QStringLiteral("custom:");

const QString kImageGenPrompt =
    QStringLiteral("You are an image generation AI that creates images from text descriptions.");
const QString kVisionPrompt =
    QStringLiteral("You are a vision AI assistant that can analyze and describe images.");
const QString kTextPrompt = QStringLiteral("You are a helpful AI assistant. Be concise and direct.\n"
                                           "- Use markdown formatting for better readability\n"
                                           "- For code, use appropriate syntax highlighting\n"
                                           "- Stay focused on the user's question");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The UUID after "custom:", when the id is an imported model's and the rest parses.
std::optional<QUuid> customModelUuid(const QString& modelId)
{
    if (!modelId.startsWith(kCustomPrefix))
        return std::nullopt;
    return JsonConventions::uuidFromText(modelId.mid(kCustomPrefix.size()));
}
} // namespace

std::optional<AppState::IdleTimeout> AppState::idleTimeoutFromRawValue(qint64 seconds)
{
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
        default:
            m_idleTimeout = IdleTimeout::twoMinutes;
            break;
        }
    }

    Console::line(QStringLiteral("[AppState] Init - hasCompletedOnboarding: ") +
                  boolText(defaults.boolValue(kOnboardingKey)));
    if (defaults.boolValue(kOnboardingKey)) {
        Console::line(QStringLiteral("[AppState] Skipping onboarding, going to chat"));
    } else {
        Console::line(QStringLiteral("[AppState] Showing onboarding screen"));
        m_currentScreen = Screen::onboarding;
    }

    watchDerivedInputs();
    setupNetworkMonitoring();
}

void AppState::watchDerivedInputs()
{
    auto current = [this] {
        emit currentModelChanged();
        emit systemPromptChanged();
    };
    auto busy = [this] { emit busyChanged(); };
    connect(this, &AppState::currentModelIdChanged, this, current);
    connect(&ModelManager::shared(), &ModelManager::catalogChanged, this, current);
    connect(&CustomModelManager::shared(), &CustomModelManager::customModelsChanged, this, current);
    connect(&LLMEngine::shared(), &LLMEngine::modelChanged, this, current);
    connect(&ImageGenerationManager::shared(), &ImageGenerationManager::availableModelsChanged, this,
            current);
    connect(&LLMEngine::shared(), &LLMEngine::isLoadingChanged, this, busy);
    connect(&LLMEngine::shared(), &LLMEngine::isGeneratingChanged, this, busy);
    connect(&ImageGenerationManager::shared(), &ImageGenerationManager::isLoadingChanged, this, busy);
    connect(&ImageGenerationManager::shared(), &ImageGenerationManager::isGeneratingChanged, this, busy);
}

void AppState::setupNetworkMonitoring()
{
    NetworkMonitor::shared();
    // The connection ends with this object, so the observer never outlives it.
    connect(&NotificationCenter::shared(), &NotificationCenter::posted, this,
            [this](const QString& name, const QVariant&, const QVariantMap& userInfo) {
                if (name == Notifications::networkStatusChanged)
                    onNetworkStatusChanged(userInfo);
            });
}

void AppState::onNetworkStatusChanged(const QVariantMap& userInfo)
{
    const QVariant connected = userInfo.value(QStringLiteral("isConnected"));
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
    QPointer<AppState> self(this);
    ModelManager::fetchModelsFromBackend([self] {
        if (self && !ModelManager::shared().availableModels().isEmpty())
            self->setOfflineMode(false);
    });
}

void AppState::setSidebarOpen(bool open)
{
    if (m_isSidebarOpen == open)
        return;
    m_isSidebarOpen = open;
    emit isSidebarOpenChanged();
}

void AppState::setSidebarCollapsed(bool collapsed)
{
    if (m_isSidebarCollapsed == collapsed)
        return;
    m_isSidebarCollapsed = collapsed;
    emit isSidebarCollapsedChanged();
}

void AppState::setSidebarWidth(qreal width)
{
    const qreal held = std::min(std::max(width, minSidebarWidth()), maxSidebarWidth());
    if (m_sidebarWidth == held)
        return;
    m_sidebarWidth = held;
    emit sidebarWidthChanged();
}

void AppState::setSelectedConversationId(const std::optional<QUuid>& id)
{
    if (m_selectedConversationId == id)
        return;
    m_selectedConversationId = id;
    emit selectedConversationIdChanged();
}

void AppState::setSelectedConversationUuid(const QUuid& id)
{
    setSelectedConversationId(id.isNull() ? std::nullopt : std::optional<QUuid>(id));
}

void AppState::setCurrentScreen(Screen screen)
{
    if (m_currentScreen == screen)
        return;
    m_currentScreen = screen;
    emit currentScreenChanged();
}

void AppState::setModelLoaded(bool loaded)
{
    if (m_isModelLoaded == loaded)
        return;
    m_isModelLoaded = loaded;
    emit isModelLoadedChanged();
}

void AppState::setModelLoading(bool loading)
{
    if (m_isModelLoading == loading)
        return;
    m_isModelLoading = loading;
    emit isModelLoadingChanged();
}

void AppState::setModelLoadProgress(double progress)
{
    if (m_modelLoadProgress == progress)
        return;
    m_modelLoadProgress = progress;
    emit modelLoadProgressChanged();
}

void AppState::setDownloadingModel(bool downloading)
{
    if (m_isDownloadingModel == downloading)
        return;
    m_isDownloadingModel = downloading;
    emit isDownloadingModelChanged();
}

void AppState::setCurrentModelId(const QString& id)
{
    if (m_currentModelId == id)
        return;
    m_currentModelId = id;
    emit currentModelIdChanged();
}

void AppState::setLoadError(const std::optional<QString>& error)
{
    if (m_loadError == error)
        return;
    m_loadError = error;
    emit loadErrorChanged();
}

void AppState::setLoadErrorText(const QString& error)
{
    setLoadError(error.isEmpty() ? std::nullopt : std::optional<QString>(error));
}

void AppState::setOfflineMode(bool offline)
{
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
    NotificationCenter::shared().post(Notifications::idleTimeoutChanged, QVariant::fromValue(timeout));
    if (changed)
        emit idleTimeoutChanged();
}

std::optional<MLXModel> AppState::currentModel() const
{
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
    if (!uuid)
        return std::nullopt;
    return CustomModelManager::shared().model(*uuid);
}

QVariant AppState::currentModelVariant() const
{
    const auto model = currentModel();
    return model ? QVariant::fromValue(*model) : QVariant();
}

QVariant AppState::currentCustomModelVariant() const
{
    const auto model = currentCustomModel();
    return model ? QVariant::fromValue(*model) : QVariant();
}

QString AppState::currentModelName() const
{
    if (m_currentModelId.startsWith(kCustomPrefix)) {
        const auto model = currentCustomModel();
        return model ? model->displayName : QStringLiteral("Custom Model");
    }
    if (m_currentModelId == QLatin1String("error-no-models"))
        return ModelManager::shared().availableModels().isEmpty() ? QStringLiteral("Loading...")
                                                                  : QStringLiteral("No Model");
    if (const auto model = currentModel())
        return model->name;
    const LLMEngine& engine = LLMEngine::shared();
    if (!engine.isModelLoaded())
        return QStringLiteral("No Model");
    const auto engineId = engine.currentModelId();
    if (!engineId)
        return QStringLiteral("Unknown Model");
    return engineId->section(u'/', -1);
}

bool AppState::isImageGenMode() const
{
    if (const auto custom = currentCustomModel())
        return custom->type == CustomModel::ModelType::imageGen;
    if (const auto model = currentModel())
        return model->category == MLXModel::ModelCategory::creative;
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
    defaults.setValue(kPromptModeKey, currentPromptMode());
    emit systemPromptChanged();
}
