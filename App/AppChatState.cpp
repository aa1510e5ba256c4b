/*
 * Puts AppState behind the chat's interface by forwarding: each override makes one call to the
 * AppState held by reference, and nothing is cached here. A read therefore gives AppState's value
 * at that moment, and a write brings AppState's own side effects, such as storing a prompt or
 * starting a load. In the other direction, the constructor merges ten AppState signals into the
 * single changed(), which doesn't say what changed, so a listener has to read again whatever it
 * shows.
 */
#include "AppChatState.h"

#include "App/AppState.h"

AppChatState::AppChatState(AppState& state, QObject* parent) : ChatAppState(parent), m_state(state)
{
    // The ten signals share one pointer type, which lets a braced list hold them. One action can
    // raise changed() several times: a new model id emits currentModelIdChanged, then
    // currentModelChanged and systemPromptChanged, so three times in all. The custom model, the
    // model name and both modes are covered by currentModelChanged.
    for (auto signal :
         {&AppState::selectedConversationIdChanged, &AppState::currentModelIdChanged,
          &AppState::currentModelChanged, &AppState::isModelLoadedChanged, &AppState::isModelLoadingChanged,
          &AppState::isDownloadingModelChanged, &AppState::systemPromptChanged, &AppState::busyChanged,
          &AppState::modelLoadProgressChanged, &AppState::isOfflineModeChanged})
        connect(&m_state, signal, this, &ChatAppState::changed);
}

std::optional<QUuid> AppChatState::selectedConversationId() const
{
    return m_state.selectedConversationId();
}

void AppChatState::selectConversation(const std::optional<QUuid>& id)
{
    m_state.selectConversation(id);
}

QString AppChatState::currentModelId() const
{
    return m_state.currentModelId();
}

std::optional<MLXModel> AppChatState::currentModel() const
{
    return m_state.currentModel();
}

std::optional<CustomModel> AppChatState::currentCustomModel() const
{
    return m_state.currentCustomModel();
}

bool AppChatState::isImageGenMode() const
{
    return m_state.isImageGenMode();
}

bool AppChatState::isVLMMode() const
{
    return m_state.isVLMMode();
}

bool AppChatState::isModelLoaded() const
{
    return m_state.isModelLoaded();
}

bool AppChatState::isModelLoading() const
{
    return m_state.isModelLoading();
}

bool AppChatState::isDownloadingModel() const
{
    return m_state.isDownloadingModel();
}

QString AppChatState::systemPrompt() const
{
    return m_state.systemPrompt();
}

double AppChatState::modelLoadProgress() const
{
    return m_state.modelLoadProgress();
}

QString AppChatState::currentModelName() const
{
    return m_state.currentModelName();
}

bool AppChatState::isOfflineMode() const
{
    return m_state.isOfflineMode();
}

void AppChatState::setDownloadingModel(bool downloading)
{
    m_state.setDownloadingModel(downloading);
}

void AppChatState::setModelLoading(bool loading)
{
    m_state.setModelLoading(loading);
}

void AppChatState::setModelLoadProgress(double progress)
{
    m_state.setModelLoadProgress(progress);
}

void AppChatState::setModelLoaded(bool loaded)
{
    m_state.setModelLoaded(loaded);
}

void AppChatState::setCurrentModelId(const QString& id)
{
    m_state.setCurrentModelId(id);
}

void AppChatState::setLoadError(const QString& error)
{
    // The text is wrapped in an optional that holds a value even when the text is empty.
    m_state.setLoadError(error);
}

void AppChatState::selectModel(const QString& modelId)
{
    // Picks the overload without a completion callback; the chat learns the outcome from changed()
    // and the getters.
    m_state.selectModel(modelId);
}

void AppChatState::selectCustomModel(const CustomModel& model)
{
    m_state.selectCustomModel(model);
}

void AppChatState::setSystemPrompt(const QString& prompt)
{
    m_state.setSystemPrompt(prompt);
}

void AppChatState::resetSystemPrompt()
{
    m_state.resetSystemPrompt();
}
