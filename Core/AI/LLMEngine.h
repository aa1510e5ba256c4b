#pragma once

#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

// A model the runtime has loaded; only the engine looks inside.
class LoadedLanguageModel {
public:
    virtual ~LoadedLanguageModel() = default;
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
    static LLMEngine& shared();

    bool isLoading() const { return m_isLoading; }
    bool isGenerating() const { return m_isGenerating; }
    double loadProgress() const { return m_loadProgress; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    std::optional<QUuid> generatingForConversationId() const { return m_generatingForConversationId; }

    // Whether a model is loaded (the model slot is filled).
    bool isModelLoaded() const { return m_modelContainer != nullptr; }
    // The id the loaded model was loaded under: a Hub id, or the id passed with a folder.
    std::optional<QString> currentModelId() const { return m_currentModelId; }
    bool isCurrentModelVLM() const { return m_isCurrentModelVLM; }

    // Drops the loaded model; the flags, progress and error stay as they are.
    void unloadModel();
    // Clears the busy flags and the error; the loaded model stays.
    void forceResetState();

    // Fills the model slot with what a successful load produced (main thread).
    void adoptLoadedModel(std::shared_ptr<LoadedLanguageModel> model, const QString& modelId, bool isVLM);

signals:
    void isLoadingChanged();
    void isGeneratingChanged();
    void loadProgressChanged();
    void errorMessageChanged();
    void generatingForConversationIdChanged();
    void modelChanged();

private:
    LLMEngine();

    bool m_isLoading = false;
    bool m_isGenerating = false;
    double m_loadProgress = 0;
    std::optional<QString> m_errorMessage;
    std::optional<QUuid> m_generatingForConversationId;
    std::shared_ptr<LoadedLanguageModel> m_modelContainer;
    std::optional<QString> m_currentModelId;
    bool m_isCurrentModelVLM = false;
};
