#include "LLMEngine.h"

#include "Core/Services/Console.h"

LLMEngine& LLMEngine::shared()
{
    static LLMEngine* engine = new LLMEngine; // lives for the process
    return *engine;
}

LLMEngine::LLMEngine() = default;

void LLMEngine::unloadModel()
{
    const bool hadModel = m_modelContainer != nullptr;
    m_modelContainer.reset();
    m_currentModelId.reset();
    m_isCurrentModelVLM = false;
    if (hadModel)
        emit modelChanged();
}

void LLMEngine::forceResetState()
{
    Console::line(QStringLiteral("[LLMEngine] Force resetting state"));
    if (m_isGenerating) {
        m_isGenerating = false;
        emit isGeneratingChanged();
    }
    if (m_isLoading) {
        m_isLoading = false;
        emit isLoadingChanged();
    }
    if (m_errorMessage) {
        m_errorMessage.reset();
        emit errorMessageChanged();
    }
    if (m_generatingForConversationId) {
        m_generatingForConversationId.reset();
        emit generatingForConversationIdChanged();
    }
}

void LLMEngine::adoptLoadedModel(std::shared_ptr<LoadedLanguageModel> model, const QString& modelId,
                                 bool isVLM)
{
    m_modelContainer = std::move(model);
    m_currentModelId = modelId;
    m_isCurrentModelVLM = isVLM;
    emit modelChanged();
}
