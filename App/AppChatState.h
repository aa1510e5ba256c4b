/*
 * Declares an adapter through which chat code can read and drive AppState while knowing just the
 * ChatAppState interface. Calls go down to the referenced AppState, and its change signals come
 * back up as the interface's one changed() signal.
 */
#pragma once

#include "Features/Chat/ChatServices.h"

// A forward declaration is enough because the header holds only a reference; AppState's full
// definition is needed in the .cpp alone.
class AppState;

// The chat's view of the app-wide state: AppState behind the chat's interface.
class AppChatState : public ChatAppState {
    Q_OBJECT

public:
    // The parent owns this adapter in the usual QObject way, but has no bearing on the lifetime of
    // `state`.
    explicit AppChatState(AppState& state, QObject* parent = nullptr);

    std::optional<QUuid> selectedConversationId() const override;
    void selectConversation(const std::optional<QUuid>& id) override;
    QString currentModelId() const override;
    std::optional<MLXModel> currentModel() const override;
    std::optional<CustomModel> currentCustomModel() const override;
    bool isImageGenMode() const override;
    bool isVLMMode() const override;
    bool isModelLoaded() const override;
    bool isModelLoading() const override;
    bool isDownloadingModel() const override;
    QString systemPrompt() const override;
    double modelLoadProgress() const override;
    QString currentModelName() const override;
    bool isOfflineMode() const override;
    void setDownloadingModel(bool downloading) override;
    void setModelLoading(bool loading) override;
    void setModelLoadProgress(double progress) override;
    void setModelLoaded(bool loaded) override;
    void setCurrentModelId(const QString& id) override;
    void setLoadError(const QString& error) override;
    void selectModel(const QString& modelId) override;
    void selectCustomModel(const CustomModel& model) override;
    void setSystemPrompt(const QString& prompt) override;
    void resetSystemPrompt() override;

private:
    // Not owned. It has to outlive this object, since every override uses it without a check.
    AppState& m_state;
};
