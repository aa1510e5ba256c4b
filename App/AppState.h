#pragma once

#include "Core/AI/CustomModel.h"
#include "Core/AI/MLXModel.h"

#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

// The app-wide observable state of the views and of the current model.
// Owned by the application; read and assigned on the main thread only.
class AppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application owns the one AppState")

    // Stored
    Q_PROPERTY(bool isSidebarOpen READ isSidebarOpen WRITE setSidebarOpen NOTIFY isSidebarOpenChanged)
    Q_PROPERTY(bool isSidebarCollapsed READ isSidebarCollapsed WRITE setSidebarCollapsed NOTIFY
                   isSidebarCollapsedChanged)
    Q_PROPERTY(qreal sidebarWidth READ sidebarWidth WRITE setSidebarWidth NOTIFY sidebarWidthChanged)
    Q_PROPERTY(QUuid selectedConversationId READ selectedConversationUuid WRITE setSelectedConversationUuid
                   NOTIFY selectedConversationIdChanged)
    Q_PROPERTY(Screen currentScreen READ currentScreen WRITE setCurrentScreen NOTIFY currentScreenChanged)
    Q_PROPERTY(qreal minSidebarWidth READ minSidebarWidth CONSTANT)
    Q_PROPERTY(qreal maxSidebarWidth READ maxSidebarWidth CONSTANT)
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded WRITE setModelLoaded NOTIFY isModelLoadedChanged)
    Q_PROPERTY(bool isModelLoading READ isModelLoading WRITE setModelLoading NOTIFY isModelLoadingChanged)
    Q_PROPERTY(double modelLoadProgress READ modelLoadProgress WRITE setModelLoadProgress NOTIFY
                   modelLoadProgressChanged)
    Q_PROPERTY(bool isDownloadingModel READ isDownloadingModel WRITE setDownloadingModel NOTIFY
                   isDownloadingModelChanged)
    Q_PROPERTY(
        QString currentModelId READ currentModelId WRITE setCurrentModelId NOTIFY currentModelIdChanged)
    Q_PROPERTY(QString loadError READ loadErrorText WRITE setLoadErrorText NOTIFY loadErrorChanged)
    Q_PROPERTY(bool isOfflineMode READ isOfflineMode WRITE setOfflineMode NOTIFY isOfflineModeChanged)
    Q_PROPERTY(IdleTimeout idleTimeout READ idleTimeout WRITE setIdleTimeout NOTIFY idleTimeoutChanged)
    // Why the settings are not being stored (unreadable file, failed write); empty when they are.
    Q_PROPERTY(QString settingsProblem READ settingsProblem NOTIFY settingsProblemChanged)

    // Derived, recomputed on every read
    Q_PROPERTY(QVariant currentModel READ currentModelVariant NOTIFY currentModelChanged)
    Q_PROPERTY(QVariant currentCustomModel READ currentCustomModelVariant NOTIFY currentModelChanged)
    Q_PROPERTY(QString currentModelName READ currentModelName NOTIFY currentModelChanged)
    Q_PROPERTY(bool isImageGenMode READ isImageGenMode NOTIFY currentModelChanged)
    Q_PROPERTY(bool isVLMMode READ isVLMMode NOTIFY currentModelChanged)
    Q_PROPERTY(bool isLLMBusy READ isLLMBusy NOTIFY busyChanged)
    Q_PROPERTY(bool isImageGenBusy READ isImageGenBusy NOTIFY busyChanged)
    Q_PROPERTY(QString systemPrompt READ systemPrompt WRITE setSystemPrompt NOTIFY systemPromptChanged)

public:
    enum class Screen { chat, modelHub, settings, memorySettings, privacySettings, onboarding };
    Q_ENUM(Screen)

    // Seconds an idle model stays loaded.
    enum class IdleTimeout { twoMinutes = 120, tenMinutes = 600, oneHour = 3600, never = 0 };
    Q_ENUM(IdleTimeout)
    // Exactly the four raw values make a case.
    static std::optional<IdleTimeout> idleTimeoutFromRawValue(qint64 seconds);

    explicit AppState(QObject* parent = nullptr);

    bool isSidebarOpen() const { return m_isSidebarOpen; }
    void setSidebarOpen(bool open);
    bool isSidebarCollapsed() const { return m_isSidebarCollapsed; }
    void setSidebarCollapsed(bool collapsed);
    qreal sidebarWidth() const { return m_sidebarWidth; }
    // Held within [minSidebarWidth, maxSidebarWidth].
    void setSidebarWidth(qreal width);
    // Keeps the width for the next launch (at the end of a drag, not on every step).
    Q_INVOKABLE void saveSidebarWidth();
    qreal minSidebarWidth() const { return 200; }
    qreal maxSidebarWidth() const { return 400; }

    std::optional<QUuid> selectedConversationId() const { return m_selectedConversationId; }
    void setSelectedConversationId(const std::optional<QUuid>& id);
    QUuid selectedConversationUuid() const { return m_selectedConversationId.value_or(QUuid()); }
    void setSelectedConversationUuid(const QUuid& id);

    Screen currentScreen() const { return m_currentScreen; }
    void setCurrentScreen(Screen screen);
    Screen previousScreen() const { return m_previousScreen; }

    bool isModelLoaded() const { return m_isModelLoaded; }
    void setModelLoaded(bool loaded);
    bool isModelLoading() const { return m_isModelLoading; }
    void setModelLoading(bool loading);
    double modelLoadProgress() const { return m_modelLoadProgress; }
    void setModelLoadProgress(double progress);
    bool isDownloadingModel() const { return m_isDownloadingModel; }
    void setDownloadingModel(bool downloading);
    QString currentModelId() const { return m_currentModelId; }
    void setCurrentModelId(const QString& id);
    std::optional<QString> loadError() const { return m_loadError; }
    void setLoadError(const std::optional<QString>& error);
    QString loadErrorText() const { return m_loadError.value_or(QString()); }
    void setLoadErrorText(const QString& error);

    bool isOfflineMode() const { return m_isOfflineMode; }
    // Stores the flag under "isOfflineMode", also when it does not change.
    void setOfflineMode(bool offline);
    IdleTimeout idleTimeout() const { return m_idleTimeout; }
    // Stores the seconds under "idleTimeoutSeconds" and posts idleTimeoutChanged.
    void setIdleTimeout(IdleTimeout timeout);
    QString settingsProblem() const { return m_settingsProblem; }

    std::optional<MLXModel> currentModel() const;
    std::optional<CustomModel> currentCustomModel() const;
    QVariant currentModelVariant() const;
    QVariant currentCustomModelVariant() const;
    QString currentModelName() const;
    bool isImageGenMode() const;
    bool isVLMMode() const;
    bool isLLMBusy() const;
    bool isImageGenBusy() const;

    // The saved prompt while the current mode is the one it was saved in, else the mode's built-in prompt.
    QString systemPrompt() const;
    void setSystemPrompt(const QString& prompt);
    // Forgets the saved prompt, so every mode has its built-in prompt again.
    void resetSystemPrompt();

    // Model selection. Failures end in loadError and log lines, never at the caller;
    // `done` runs on the main thread once the selection has ended, whatever its path.
    Q_INVOKABLE void selectModel(const QString& modelId) { selectModel(modelId, {}); }
    void selectModel(const QString& modelId, std::function<void()> done);
    Q_INVOKABLE void selectCustomModel(const CustomModel& model) { selectCustomModel(model, {}); }
    void selectCustomModel(const CustomModel& model, std::function<void()> done);

    // Navigation, immediate.
    Q_INVOKABLE void showScreen(Screen screen);
    // Back to the screen showScreen replaced; a second call leads to chat.
    Q_INVOKABLE void goBack();
    // The memory screen's back button leads to settings, whichever screen opened it.
    Q_INVOKABLE void returnFromMemoryScreen();
    // A null id selects no conversation.
    Q_INVOKABLE void selectConversation(const QUuid& id);
    void selectConversation(const std::optional<QUuid>& id);
    // No conversation selected, set directly (no memory flush, no screen change).
    Q_INVOKABLE void clearSelectedConversation() { setSelectedConversationId(std::nullopt); }
    Q_INVOKABLE void toggleSidebar();
    Q_INVOKABLE void resetOnboarding();
    // Onboarding is over: the chat, or the model hub with the chat as the screen behind it.
    Q_INVOKABLE void finishOnboarding(bool openModelHub);
    // The root layout came on screen: its two console lines.
    Q_INVOKABLE void logRootShown() const;

signals:
    void isSidebarOpenChanged();
    void isSidebarCollapsedChanged();
    void sidebarWidthChanged();
    void selectedConversationIdChanged();
    void currentScreenChanged();
    void isModelLoadedChanged();
    void isModelLoadingChanged();
    void modelLoadProgressChanged();
    void isDownloadingModelChanged();
    void currentModelIdChanged();
    void loadErrorChanged();
    void isOfflineModeChanged();
    void idleTimeoutChanged();
    void settingsProblemChanged();
    void currentModelChanged();
    void busyChanged();
    void systemPromptChanged();

private:
    // What a successful selection ends with; the strings are the member's log lines.
    struct SelectionDone {
        QString clearedLine;
        QString donePrefix;
        QString name;
    };
    void completeSelection(const QString& newId, const SelectionDone& texts,
                           const std::function<void()>& beforeDoneLine = {});
    void selectCatalogImageGenModel(const MLXModel& model);
    void selectImageGenModel(const CustomModel& model);
    // Whether a load is already running; the running load's flags are then left alone.
    static bool engineIsLoading();
    bool beginSelectionLoad();

    // The model the engine announces it holds becomes the current model, so that the
    // header never names one model while another answers.
    void followEngineModel();
    void setupNetworkMonitoring();
    void onNetworkStatusChanged(const QVariantMap& userInfo);
    void refreshBackendData();
    void watchDerivedInputs();
    // "imageGen", "vision" or "text".
    QString currentPromptMode() const;

    bool m_isSidebarOpen = false;
    bool m_isSidebarCollapsed = false;
    qreal m_sidebarWidth = 280;
    std::optional<QUuid> m_selectedConversationId;
    Screen m_currentScreen = Screen::chat;
    Screen m_previousScreen = Screen::chat;
    bool m_isModelLoaded = false;
    bool m_isModelLoading = false;
    double m_modelLoadProgress = 0;
    bool m_isDownloadingModel = false;
    QString m_currentModelId;
    std::optional<QString> m_loadError;
    bool m_isOfflineMode = false;
    IdleTimeout m_idleTimeout = IdleTimeout::twoMinutes;
    QString m_settingsProblem;
    // Selections whose load has not ended: their completion decides the current model.
    int m_selectionsInFlight = 0;
};
