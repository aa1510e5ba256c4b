#pragma once

#include "ChatAccessories.h"
#include "ChatAttachments.h"
#include "ChatServices.h"
#include "ChatTextRules.h"
#include "DefaultModelDownload.h"

#include "Core/AI/LLMError.h"
#include "Core/ImageGen/ImageGenTypes.h"

#include <lm/generate/ChatTurn.h>

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Conversation;
class Message;
Q_MOC_INCLUDE("Core/Data/Conversation.h")

// The rules of one chat screen: what a send stores and starts, how a reply streams into
// its message, stop, start over, regenerate, continue and image requests, and every
// display decision the view draws. Main thread only.
//
// Each reply, continuation or image request is a run of its own with its own token: a
// late fragment or completion reaches only its run's message, never the screen's state
// once another run has replaced it or the screen is gone.
class ChatController : public QObject {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
    Q_PROPERTY(bool thinkingEnabled READ thinkingEnabled WRITE setThinkingEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY stateChanged)
    Q_PROPERTY(bool isSendingMessage READ isSendingMessage NOTIFY stateChanged)
    Q_PROPERTY(bool isGeneratingImage READ isGeneratingImage NOTIFY stateChanged)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY stateChanged)
    Q_PROPERTY(int continueCount READ continueCount NOTIFY stateChanged)
    Q_PROPERTY(int maxContinues READ maxContinues CONSTANT)
    // {currentStep, totalSteps, secondsPerStep}, or undefined.
    Q_PROPERTY(QVariant imageGenProgress READ imageGenProgressValue NOTIFY stateChanged)
    Q_PROPERTY(bool hasAttachedImage READ hasAttachedImage NOTIFY stateChanged)
    Q_PROPERTY(bool hasStagedFile READ hasStagedFile NOTIFY stateChanged)
    Q_PROPERTY(QString stagedFileName READ stagedFileName NOTIFY stateChanged)
    Q_PROPERTY(QString stagedFileSizeText READ stagedFileSizeText NOTIFY stateChanged)
    Q_PROPERTY(Conversation* currentConversation READ currentConversation NOTIFY stateChanged)
    Q_PROPERTY(QString effectiveSystemPrompt READ effectiveSystemPrompt NOTIFY stateChanged)
    // The image file importer is shown; every change after creation is logged.
    Q_PROPERTY(bool showPhotoPicker READ showPhotoPicker WRITE setShowPhotoPicker NOTIFY stateChanged)

    // Display decisions
    Q_PROPERTY(bool isInputEnabled READ isInputEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool isOtherConversationGenerating READ isOtherConversationGenerating NOTIFY stateChanged)
    Q_PROPERTY(bool isInputLocked READ isInputLocked NOTIFY stateChanged)
    Q_PROPERTY(bool isInputBlocked READ isInputBlocked NOTIFY stateChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY stateChanged)
    Q_PROPERTY(QString inputPlaceholder READ inputPlaceholder NOTIFY stateChanged)
    Q_PROPERTY(SendButton sendButton READ sendButton NOTIFY stateChanged)
    Q_PROPERTY(bool showsImageProgress READ showsImageProgress NOTIFY stateChanged)
    Q_PROPERTY(bool showsTypingIndicator READ showsTypingIndicator NOTIFY stateChanged)
    Q_PROPERTY(bool showsContinueRow READ showsContinueRow NOTIFY stateChanged)
    Q_PROPERTY(bool shouldShowNoModelPrompt READ shouldShowNoModelPrompt NOTIFY stateChanged)
    Q_PROPERTY(bool showsDownloadOverlay READ showsDownloadOverlay NOTIFY stateChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY stateChanged)
    Q_PROPERTY(QString downloadTitle READ downloadTitle NOTIFY stateChanged)
    Q_PROPERTY(QString downloadSizeText READ downloadSizeText NOTIFY stateChanged)
    Q_PROPERTY(QString downloadRateText READ downloadRateText NOTIFY stateChanged)
    Q_PROPERTY(QString downloadPercentText READ downloadPercentText NOTIFY stateChanged)
    Q_PROPERTY(bool showsLoadingPill READ showsLoadingPill NOTIFY stateChanged)
    Q_PROPERTY(QString loadingPillText READ loadingPillText NOTIFY stateChanged)

public:
    // The send button's look, first match: blocked (muted; stop icon while busy), busy
    // (stop), ready (there is something to send), idle.
    enum class SendButton { blocked, blockedBusy, stop, ready, idle };
    Q_ENUM(SendButton)

    static constexpr int maxMessagesSent = 10;
    static constexpr int replyMaxTokens = 4096;
    static constexpr float replyTemperature = 0.7f;
    static constexpr int imageSteps = 16;
    static constexpr double imageGuidance = 7.5;

    // Works in the installed environment (the views create screens this way).
    explicit ChatController(QObject* parent = nullptr);
    ChatController(const ChatEnvironment& environment, QObject* parent = nullptr);
    ~ChatController() override;

    QString inputText() const { return m_inputText; }
    void setInputText(const QString& text);
    bool thinkingEnabled() const { return m_thinkingEnabled; }
    void setThinkingEnabled(bool enabled);
    bool isGenerating() const { return m_isGenerating; }
    bool isSendingMessage() const { return m_isSendingMessage; }
    bool isGeneratingImage() const { return m_isGeneratingImage; }
    bool canContinue() const { return m_canContinue; }
    int continueCount() const { return m_continueCount; }
    int maxContinues() const { return ChatTextRules::maxContinues; }
    std::optional<ImageGenProgress> imageGenProgress() const { return m_imageGenProgress; }
    QVariant imageGenProgressValue() const;
    QString lastSentMessageText() const { return m_lastSentMessageText; }

    // The picture attached to the next message.
    bool hasAttachedImage() const { return m_attachedImage.has_value(); }
    const std::optional<PickedImage>& attachedImage() const { return m_attachedImage; }
    void setAttachedImage(std::optional<PickedImage> image);
    Q_INVOKABLE void removeAttachedImage() { setAttachedImage(std::nullopt); }
    // The staged document (shown, never sent).
    const std::optional<FileMetadata>& stagedFile() const { return m_stagedFile; }
    void setStagedFile(std::optional<FileMetadata> file);
    Q_INVOKABLE void removeStagedFile() { setStagedFile(std::nullopt); }
    bool hasStagedFile() const { return m_stagedFile.has_value(); }
    QString stagedFileName() const { return m_stagedFile ? m_stagedFile->filename : QString(); }
    QString stagedFileSizeText() const;
    // The tools shown as pills for the next message, in the order they were added; emptied
    // after each reply that reached the engine.
    const QList<ChatTool>& activeTools() const { return m_activeTools; }
    void setActiveTools(const QList<ChatTool>& tools);
    void removeActiveTool(ChatTool tool);

    // Attachments. A drop is taken or refused at once; decoding and reading run off the
    // GUI thread and the result is applied when it is posted back, unless a newer attachment
    // of the same kind, a removal or a start over came first. attachmentHandled() follows.
    bool handleImageDrop(const QList<ChatAttachments::DroppedItem>& items);
    Q_INVOKABLE bool handleImageDrop(const QList<QUrl>& urls);
    void handleImageImport(const ChatAttachments::ImporterResult& result);
    // `error` is the importer's error text; empty when it returned files.
    Q_INVOKABLE void handleImageImport(const QList<QUrl>& urls, const QString& error = QString());
    void handleFileImport(const ChatAttachments::ImporterResult& result);
    Q_INVOKABLE void handleFileImport(const QList<QUrl>& urls, const QString& error = QString());
    bool showPhotoPicker() const { return m_showPhotoPicker; }
    void setShowPhotoPicker(bool show);

    Conversation* currentConversation() const;
    // The reasoning switch line, then the system prompt; read afresh for every request.
    QString effectiveSystemPrompt() const;

    bool isInputEnabled() const;
    bool isOtherConversationGenerating() const;
    bool isInputBlocked() const { return !isInputEnabled() || isOtherConversationGenerating(); }
    bool isInputLocked() const { return isInputBlocked() || m_isGeneratingImage; }
    bool isBusy() const { return m_isGenerating || m_isGeneratingImage; }
    // The app state's modes, as the input bar's rules read them.
    bool isVLMMode() const;
    bool isImageGenMode() const;
    QString inputPlaceholder() const;
    SendButton sendButton() const;
    bool showsImageProgress() const;
    bool showsTypingIndicator() const;
    bool showsContinueRow() const { return m_canContinue && !m_isGenerating; }
    bool shouldShowNoModelPrompt() const;

    // The default-model download: the overlay names and sizes the model being downloaded.
    bool showsDownloadOverlay() const;
    double downloadProgress() const { return m_env.appState ? m_env.appState->modelLoadProgress() : 0.0; }
    QString downloadTitle() const { return m_download.title(); }
    QString downloadSizeText() const { return m_download.sizeText(downloadProgress()); }
    QString downloadRateText() const { return m_download.rateText(); } // empty hides the "•" too
    QString downloadPercentText() const { return m_download.percentText(downloadProgress()); }
    double downloadRate() const { return m_download.downloadRate(); }
    bool showsLoadingPill() const;
    QString loadingPillText() const;
    // Downloads the catalog's default model and loads it; the outcome goes to the app state,
    // also when the screen is gone by then.
    Q_INVOKABLE void startDefaultModelDownload();

    Q_INVOKABLE void sendMessage();
    // `messageIndex` is the reply's position in the conversation's messages, oldest first.
    Q_INVOKABLE void regenerateResponse(Conversation* conversation, int messageIndex);
    Q_INVOKABLE void startOverAfterError();
    Q_INVOKABLE void stopGeneration();
    Q_INVOKABLE void continueGeneration(Conversation* conversation);

    // The engine's input for a reply in `conversation`: the system message, then its last
    // messages in their stored order; `image` receives the newest attached picture among them.
    std::vector<lm::ChatTurn> engineInput(Conversation* conversation, std::optional<QByteArray>* image) const;

signals:
    void inputTextChanged();
    void stateChanged();
    // A background attachment job has been posted back (applied or not).
    void attachmentHandled();

private:
    struct ReplyRun;
    struct ImageRun;

    void connectSources();
    template <typename Outcome>
    void inBackground(std::function<Outcome()> work, std::function<void(ChatController*, Outcome)> apply,
                      quint64 ChatController::*token);
    void changed() { emit stateChanged(); }
    void applyImage(const ChatAttachments::ImageOutcome& outcome);
    Conversation* createConversation();
    bool engineBusyForUser() const;
    // What refuses a send and a regenerate: the engines or a model load at work.
    bool anotherOperationRuns() const;
    bool imageModelChosen() const;
    // Another conversation selected: the screen forgets its image request, which runs on.
    void followSelection();

    void generateResponse(Conversation* conversation);
    void startReply(const std::shared_ptr<ReplyRun>& run, std::vector<lm::ChatTurn> input,
                    std::optional<QByteArray> image, bool includeTools);
    static void appendFragment(const std::shared_ptr<ReplyRun>& run, const QString& fragment);
    static void finishReply(const std::shared_ptr<ReplyRun>& run, std::optional<LLMError> error);
    void continueResponse(Conversation* conversation, Message* message);

    void generateImage(const QString& prompt, Conversation* conversation,
                       std::optional<QByteArray> sourceImage);
    static void loadAndGenerate(const std::shared_ptr<ImageRun>& run,
                                const std::optional<CustomModel>& custom,
                                const std::optional<MLXModel>& catalog);
    static void finishImage(const std::shared_ptr<ImageRun>& run, Message* message);
    static void failImage(const std::shared_ptr<ImageRun>& run, const ImageGenError& error);

    ChatEnvironment m_env;
    DefaultModelDownload::Progress m_download;
    QString m_inputText;
    bool m_thinkingEnabled = false;
    bool m_isGenerating = false;
    bool m_isSendingMessage = false;
    bool m_isGeneratingImage = false;
    bool m_canContinue = false;
    int m_continueCount = 0;
    QString m_lastSentMessageText;
    QDateTime m_lastSentMessageTime; // null: the distant past
    std::optional<ImageGenProgress> m_imageGenProgress;
    std::optional<PickedImage> m_attachedImage;
    std::optional<FileMetadata> m_stagedFile;
    bool m_showPhotoPicker = false;
    std::optional<QUuid> m_selectionSeen; // the selection the screen last followed
    QList<ChatTool> m_activeTools;
    quint64 m_imageJob = 0; // the newest image attachment job; older results are dropped
    quint64 m_fileJob = 0;
    mutable QPointer<Conversation> m_conversation; // the selection's record, looked up once

    quint64 m_nextToken = 0;
    std::shared_ptr<ReplyRun> m_reply; // the screen's text run, while it holds the screen
    std::shared_ptr<ImageRun> m_image; // the screen's image request, while it holds the screen
};
