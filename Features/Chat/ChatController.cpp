/*
 * Runs one chat screen: it turns typed text and attachments into stored messages, starts a text
 * reply or an image request for them, and brings the results back to the screen. A request lives
 * in a shared run object that the engine's or image service's callbacks hold, so the message can
 * still be finished after the screen is gone or has moved on. The controller keeps the run it is
 * showing in m_reply or m_image; once that pointer is reset, late callbacks still update the
 * message but leave the screen's flags alone. Attachments are decoded on the thread pool and
 * return to the main thread with a job number that tells whether they are still wanted. The busy
 * flags are set before a run starts, because a run may end within the same call and clear them.
 */
#include "ChatController.h"

#include "ChatTextRules.h"

#include "Core/AI/CustomModelManager.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/FetchDescriptor.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContext.h"
#include "Core/Services/Clock.h"
#include "Core/Services/Console.h"
#include "Shared/Graphemes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QVariantMap>

namespace {

LLMEngine& engine()
{
    return LLMEngine::shared();
}

const QString kNoModelText =
    QStringLiteral("⚠️ No model loaded. Please download a model first from the Models screen.");
// regenerateResponse recognises a failed image reply by this prefix. If the text changes, failures
// already stored under the old wording no longer take the image route when they are regenerated.
const QString kImageFailurePrefix = QStringLiteral("❌ Image generation failed: ");
// Goes into the engine's input as a last user turn and is not stored in the conversation.
const QString kContinuePrompt =
    QStringLiteral("Continue from where you left off. Do not repeat what you already said.");

void log(const QString& line)
{
    Console::line(QStringLiteral("[ChatView] ") + line);
}

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Builds a message that is complete from the start. It belongs to no conversation yet; finishImage
// either adds it to one or deletes it.
Message* assistantMessage(const QString& content)
{
    return new Message(QUuid::createUuid(), content, MessageRole::assistant, 0, true);
}

} // namespace

// One text reply or continuation.
struct ChatController::ReplyRun {
    quint64 token = 0;
    // The engine's callbacks share ownership of the run, so it can outlive the controller, the
    // message and the context; the guarded pointers turn null when those objects go.
    QPointer<ChatController> controller;
    QPointer<Message> message;
    QPointer<ModelContext> context;
    // Copied when the run starts, so the engine's current work can be matched to this run even
    // after the message or its conversation is gone.
    std::optional<QUuid> conversationId;
    // A continuation writes into an existing, already complete message. It keeps the active tools
    // and the title, and a failure does not replace the text.
    bool continuation = false;
    bool stopped = false; // no fragment is appended after a stop
    // Set by the engine's callback that comes before the end; finishReply uses it to clean up the
    // text and to decide whether to offer a continuation.
    bool hitLimit = false;
    // Starts as the message's current content, so a continuation's fragments land after the old
    // text instead of replacing it.
    QString text;                           // the message's content as this run builds it
    ChatTextRules::ContinuationGuard guard; // continuation: watches the new text for repeats
    // The controller, while this run still holds its screen.
    ChatController* owner() const
    {
        // Compares identity: after a stop, a start over or a newer run, m_reply no longer points
        // here and the result is null. Callbacks then skip the screen's state.
        return controller && controller->m_reply.get() == this ? controller.data() : nullptr;
    }
};

// One image request.
struct ChatController::ImageRun {
    quint64 token = 0;
    QPointer<ChatController> controller;
    QPointer<Conversation> conversation;
    QUuid conversationId;
    QPointer<ModelContext> context;
    // Null when the environment has no image service; such a request is refused before anything is
    // called through this pointer.
    ChatImageService* images = nullptr;
    QString prompt;
    QString modelName;
    // Started once the request has passed its checks. Until then it is invalid, which tells
    // finishImage that this run has not claimed the image service.
    QElapsedTimer started;
    ChatController* owner() const
    {
        // Null once m_image is reset or replaced, for example by selecting another conversation.
        // Progress and results then bypass the screen.
        return controller && controller->m_image.get() == this ? controller.data() : nullptr;
    }
};

ChatController::ChatController(QObject* parent) : ChatController(ChatEnvironment::installed(), parent) {}

ChatController::ChatController(const ChatEnvironment& environment, QObject* parent)
    : QObject(parent), m_env(environment), m_download(Clock::current().now())
{
    connectSources();
}

// Does not stop a running reply or image request: their callbacks keep the run alive, and its
// controller pointer simply turns null.
ChatController::~ChatController() = default;

// followSelection is connected ahead of changed, so whoever reacts to changed after a selection
// move finds the old image state already cleared.
void ChatController::connectSources()
{
    if (m_env.appState) {
        // The starting selection is remembered so that the first unrelated change of the app state
        // is not mistaken for a move to another conversation.
        m_selectionSeen = m_env.appState->selectedConversationId();
        connect(m_env.appState, &ChatAppState::changed, this, &ChatController::followSelection);
        connect(m_env.appState, &ChatAppState::changed, this, &ChatController::changed);
    }
    if (m_env.images)
        connect(m_env.images, &ChatImageService::changed, this, &ChatController::changed);
    for (auto signal : {&LLMEngine::isGeneratingChanged, &LLMEngine::isLoadingChanged,
                        &LLMEngine::modelChanged, &LLMEngine::generatingForConversationIdChanged})
        connect(&engine(), signal, this, &ChatController::changed);
    // The no-model card also follows the catalog and downloads started elsewhere.
    for (auto signal : {&ModelManager::downloadedModelsChanged, &ModelManager::catalogChanged,
                        &ModelManager::isDownloadingChanged})
        connect(&ModelManager::shared(), signal, this, &ChatController::changed);
    connect(&CustomModelManager::shared(), &CustomModelManager::customModelsChanged, this,
            &ChatController::changed);
}

// An equal text returns early, which also ends the loop when a two-way bound input field writes
// the same value back.
void ChatController::setInputText(const QString& text)
{
    if (m_inputText == text)
        return;
    m_inputText = text;
    emit inputTextChanged();
    changed();
}

void ChatController::setThinkingEnabled(bool enabled)
{
    if (m_thinkingEnabled == enabled)
        return;
    m_thinkingEnabled = enabled;
    changed();
}

void ChatController::setAttachedImage(std::optional<PickedImage> image)
{
    ++m_imageJob; // a pending decode no longer replaces this choice
    m_attachedImage = std::move(image);
    changed();
}

void ChatController::setStagedFile(std::optional<FileMetadata> file)
{
    // Files and images have separate counters, so staging a document does not discard an image
    // that is still being decoded.
    ++m_fileJob;
    m_stagedFile = std::move(file);
    changed();
}

// Duplicates are dropped and the first occurrence keeps its place: A, B, A becomes A, B. The
// comparison with the current list depends on order, so B, A would count as a change.
void ChatController::setActiveTools(const QList<ChatTool>& tools)
{
    QList<ChatTool> unique; // a set: each tool once
    for (ChatTool tool : tools)
        if (!unique.contains(tool))
            unique.append(tool);
    if (unique == m_activeTools)
        return;
    m_activeTools = unique;
    changed();
}

// removeAll returns how many entries went, so removing a tool that is not active causes no
// notification.
void ChatController::removeActiveTool(ChatTool tool)
{
    if (m_activeTools.removeAll(tool) > 0)
        changed();
}

QString ChatController::stagedFileSizeText() const
{
    return m_stagedFile ? formatFileSize(m_stagedFile->fileSize) : QString();
}

// ---- attachments ----

template <typename Outcome>
void ChatController::inBackground(std::function<Outcome()> work,
                                  std::function<void(ChatController*, Outcome)> apply,
                                  quint64 ChatController::*token)
{
    // Takes the next number of the given counter and keeps a copy. If this job gets 3 and a newer
    // choice raises the counter to 4 before the work is done, 3 no longer matches and the outcome
    // is not applied.
    const quint64 job = ++(this->*token);
    QPointer<ChatController> self(this);
    // The worker runs on a pool thread and must not touch the controller. It works on captured
    // values and passes the guarded pointer along; that pointer is first used in the queued call
    // on the main thread.
    QThreadPool::globalInstance()->start([work, apply, token, job, self] {
        Outcome outcome = work();
        // Back on the main thread; the application outlives every screen.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [apply, token, job, self, outcome] {
                // The screen was closed while the work ran, so the outcome is dropped without a
                // signal.
                if (!self)
                    return;
                if (self.data()->*token == job)
                    apply(self, outcome);
                // Also emitted when a newer choice made the outcome obsolete, so a listener
                // waiting for the job still learns that it ended.
                emit self->attachmentHandled();
            },
            Qt::QueuedConnection);
    });
}

// True means the drop was accepted, not that there is a picture: decoding happens later, and a
// failure shows up as console lines from applyImage.
bool ChatController::handleImageDrop(const QList<ChatAttachments::DroppedItem>& items)
{
    const bool vision = m_env.appState && m_env.appState->isVLMMode();
    const ChatAttachments::DropCheck check = ChatAttachments::checkImageDrop(vision, items);
    if (!check.consoleLine.isEmpty())
        Console::line(check.consoleLine);
    if (!check.taken())
        return false;
    // Copied because the decoding starts after this call may have returned, when the caller's list
    // can be gone. A taken check implies that the list has a first item.
    const ChatAttachments::DroppedItem item = items.first();
    inBackground<ChatAttachments::ImageOutcome>(
        [item] { return ChatAttachments::loadDroppedImage(item); },
        [](ChatController* self, ChatAttachments::ImageOutcome outcome) { self->applyImage(outcome); },
        &ChatController::m_imageJob);
    return true;
}

// Wraps plain URLs as dropped items without a MIME type or data, so they pass the same check as a
// full drop.
bool ChatController::handleImageDrop(const QList<QUrl>& urls)
{
    QList<ChatAttachments::DroppedItem> items;
    for (const QUrl& url : urls)
        items.append({url, QString(), QByteArray()});
    return handleImageDrop(items);
}

void ChatController::setShowPhotoPicker(bool show)
{
    if (show == m_showPhotoPicker)
        return;
    const auto text = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    // Logged before the field is assigned, because the line shows the old value as well as the new
    // one.
    log(QStringLiteral("📷 showPhotoPicker changed: ") + text(m_showPhotoPicker) + QStringLiteral(" → ") +
        text(show));
    m_showPhotoPicker = show;
    changed();
}

// Runs on every app-state change, so it first filters out those that left the selection alone. It
// is connected only when there is an app state, which is why the pointer is not checked here.
void ChatController::followSelection()
{
    const std::optional<QUuid> selected = m_env.appState->selectedConversationId();
    if (selected == m_selectionSeen)
        return;
    m_selectionSeen = selected;
    // Not cancelled: its card stays in its own conversation while the service works for it.
    m_image.reset();
    m_isGeneratingImage = false;
    m_imageGenProgress.reset();
}

void ChatController::handleImageImport(const ChatAttachments::ImporterResult& result)
{
    log(QStringLiteral("📁 fileImporter result received"));
    // A cancelled picker gives neither files nor an error. Returning here leaves the job counter
    // alone, so an image already being decoded is still applied; an error goes on, so that its
    // lines get logged.
    if (!result.error && result.urls.isEmpty())
        return;
    inBackground<ChatAttachments::ImageOutcome>(
        [result] { return ChatAttachments::importImage(result); },
        [](ChatController* self, ChatAttachments::ImageOutcome outcome) { self->applyImage(outcome); },
        &ChatController::m_imageJob);
}

// An empty error string means that no error occurred.
void ChatController::handleImageImport(const QList<QUrl>& urls, const QString& error)
{
    handleImageImport({urls, error.isEmpty() ? std::nullopt : std::optional<QString>(error)});
}

void ChatController::handleFileImport(const ChatAttachments::ImporterResult& result)
{
    // As with images, a cancelled picker leaves a pending document job valid.
    if (!result.error && result.urls.isEmpty())
        return;
    // The worker gets its own copy of the reader and calls it on a pool thread, so the reader has
    // to work away from the GUI thread.
    const ChatAttachments::PdfReader readPdf = m_env.readPdf;
    inBackground<ChatAttachments::DocumentOutcome>(
        [result, readPdf] { return ChatAttachments::importDocument(result, readPdf); },
        [](ChatController* self, ChatAttachments::DocumentOutcome outcome) {
            for (const QString& line : outcome.consoleLines)
                Console::line(line);
            // Without a file the previously staged one stays. The field is assigned directly,
            // since the job number was already checked and setStagedFile would advance it again.
            if (outcome.file) {
                self->m_stagedFile = std::move(outcome.file);
                self->changed();
            }
        },
        &ChatController::m_fileJob);
}

void ChatController::handleFileImport(const QList<QUrl>& urls, const QString& error)
{
    handleFileImport({urls, error.isEmpty() ? std::nullopt : std::optional<QString>(error)});
}

// Applies a finished decode that is still current. A failed one logs its lines and leaves an
// earlier attached image in place.
void ChatController::applyImage(const ChatAttachments::ImageOutcome& outcome)
{
    for (const QString& line : outcome.consoleLines)
        Console::line(line);
    if (outcome.image) {
        m_attachedImage = outcome.image;
        changed();
    }
}

// An invalid variant means that no progress is known, which differs from a progress at step 0.
QVariant ChatController::imageGenProgressValue() const
{
    if (!m_imageGenProgress)
        return {};
    return QVariantMap{{QStringLiteral("currentStep"), m_imageGenProgress->currentStep},
                       {QStringLiteral("totalSteps"), m_imageGenProgress->totalSteps},
                       {QStringLiteral("secondsPerStep"), m_imageGenProgress->secondsPerStep}};
}

// ---- derived values ----

Conversation* ChatController::currentConversation() const
{
    // Resolves the selected id to its object, through m_conversation as a cache. The cached object
    // counts only while it is not deleted and its id still matches; otherwise the store is asked,
    // and the result is null when it has no such conversation.
    const std::optional<QUuid> id = m_env.appState ? m_env.appState->selectedConversationId() : std::nullopt;
    if (!id || !m_env.context)
        return nullptr;
    if (m_conversation && !m_conversation->isDeleted() && m_conversation->id() == *id)
        return m_conversation;
    m_conversation = nullptr;
    // A fetch writes pending changes first: only when the selection moved.
    const QList<Conversation*> found = m_env.context->fetchConversations(FetchDescriptor::where("id", *id));
    if (!found.isEmpty() && !found.first()->isDeleted())
        m_conversation = found.first();
    return m_conversation;
}

// The switch stands on its own line before the user's prompt: with thinking off, a prompt of "Be
// brief." is sent as /no_think, a newline and then "Be brief."
QString ChatController::effectiveSystemPrompt() const
{
    return (m_thinkingEnabled ? QStringLiteral("/think\n") : QStringLiteral("/no_think\n")) +
           (m_env.appState ? m_env.appState->systemPrompt() : QString());
}

// In image mode a downloaded model is enough, because loadAndGenerate loads it as part of the
// request. Text needs a model that is loaded already, with no other load in progress.
bool ChatController::isInputEnabled() const
{
    if (!m_env.appState)
        return false;
    if (m_env.appState->isImageGenMode())
        return m_env.images && m_env.images->hasDownloadedModel(m_env.appState->currentModelId());
    return m_env.appState->isModelLoaded() && !m_env.appState->isModelLoading();
}

bool ChatController::isVLMMode() const
{
    return m_env.appState && m_env.appState->isVLMMode();
}

bool ChatController::isImageGenMode() const
{
    return m_env.appState && m_env.appState->isImageGenMode();
}

// With no conversation shown, current is empty and differs from any id, so work for a known
// conversation counts as another's. Work that carries no conversation id does not count.
bool ChatController::isOtherConversationGenerating() const
{
    Conversation* shown = currentConversation();
    const std::optional<QUuid> current = shown ? std::optional<QUuid>(shown->id()) : std::nullopt;
    const std::optional<QUuid> text = engine().generatingForConversationId();
    if (engine().isGenerating() && text && text != current)
        return true;
    if (m_env.images && m_env.images->isGenerating()) {
        const std::optional<QUuid> image = m_env.images->generatingForConversationId();
        return image && image != current;
    }
    return false;
}

// The first matching state wins. The app state can be used without a check further down because
// isInputEnabled is false when there is none.
QString ChatController::inputPlaceholder() const
{
    if (isOtherConversationGenerating())
        return QStringLiteral("Wait for AI processing to complete...");
    if (!isInputEnabled())
        return QStringLiteral("Download a model to start chatting");
    if (m_env.appState->isImageGenMode())
        return QStringLiteral("Describe the image you want to create...");
    if (m_env.appState->isVLMMode())
        return m_attachedImage ? QStringLiteral("Ask about this image...")
                               : QStringLiteral("Attach an image to analyze...");
    return QStringLiteral("What can I help you with?");
}

// Blocked input is tested before the stop case, so a screen that is both blocked and busy gets
// blockedBusy and no stop button.
ChatController::SendButton ChatController::sendButton() const
{
    if (isInputBlocked())
        return isBusy() ? SendButton::blockedBusy : SendButton::blocked;
    if (isBusy())
        return SendButton::stop;
    if (!m_inputText.isEmpty() || m_attachedImage)
        return SendButton::ready;
    return SendButton::idle;
}

// The flag covers requests started here. The second test covers a screen created while the service
// was already working for its conversation.
bool ChatController::showsImageProgress() const
{
    if (m_isGeneratingImage)
        return true;
    Conversation* shown = currentConversation();
    return shown && m_env.images && m_env.images->isGenerating() &&
           m_env.images->generatingForConversationId() == shown->id();
}

// Image work has its own display and rules this one out. An unfinished last message means the new
// reply already has its place in the list, so no indicator is needed.
bool ChatController::showsTypingIndicator() const
{
    if (showsImageProgress())
        return false;
    Conversation* shown = currentConversation();
    const bool generating = m_isGenerating || (shown && engine().isGenerating() &&
                                               engine().generatingForConversationId() == shown->id());
    if (!generating)
        return false;
    if (!shown || shown->messages().isEmpty())
        return true;
    // True while the last message is still the user's, and also during a continuation, since the
    // message being continued stays marked complete.
    return shown->messages().last()->isComplete();
}

// Gathers the facts and leaves the decision to DefaultModelDownload. A downloaded catalog model
// counts as a chat model only if it supports "mac" and is of the chat or vision category;
// downloaded image models are a separate fact.
bool ChatController::shouldShowNoModelPrompt() const
{
    if (!m_env.appState)
        return false;
    const ModelManager& models = ModelManager::shared();
    DefaultModelDownload::NoModelFacts facts;
    for (const MLXModel& model : models.availableModels())
        if (models.downloadedModels().contains(model.id) && model.platforms.contains(QStringLiteral("mac")) &&
            (model.category == MLXModel::ModelCategory::chat ||
             model.category == MLXModel::ModelCategory::vision))
            facts.hasDownloadedChatModels = true;
    for (const CustomModel& model : CustomModelManager::shared().customModels())
        if (model.type == CustomModel::ModelType::text || model.type == CustomModel::ModelType::vlm)
            facts.hasImportedTextOrVisionModel = true;
    facts.hasDownloadedImageModels = m_env.images && m_env.images->hasAnyDownloadedModel();
    facts.isDownloadingModel = m_env.appState->isDownloadingModel();
    facts.isModelLoading = m_env.appState->isModelLoading();
    facts.catalogDownloadRunning = models.isDownloading();
    return DefaultModelDownload::shouldShowNoModelPrompt(facts);
}

bool ChatController::showsDownloadOverlay() const
{
    return m_env.appState && DefaultModelDownload::showsDownloadOverlay(m_env.appState->isDownloadingModel(),
                                                                        downloadProgress());
}

bool ChatController::showsLoadingPill() const
{
    return m_env.appState && DefaultModelDownload::showsLoadingPill(m_env.appState->isModelLoading(),
                                                                    m_env.appState->isDownloadingModel(),
                                                                    m_env.appState->isModelLoaded());
}

QString ChatController::loadingPillText() const
{
    return DefaultModelDownload::loadingPillText(m_env.appState ? m_env.appState->currentModelName()
                                                                : QString());
}

// Downloads the default model and then makes sure it is loaded. The downloading flag doubles as
// the guard against a second start, so every path has to end in fail or succeed, which clear it.
void ChatController::startDefaultModelDownload()
{
    if (!m_env.appState || m_env.appState->isDownloadingModel())
        return;
    // Static because the callbacks keep a plain pointer to it and may run long after this function
    // has returned.
    static SharedModelDownloads shared;
    ChatModelDownloads* downloads = m_env.downloads ? m_env.downloads : &shared;
    QPointer<ChatAppState> app = m_env.appState;
    app->setDownloadingModel(true);
    app->setModelLoading(true);
    app->setModelLoadProgress(0);
    const MLXModel model = downloads->defaultModel();
    // The engine's load moves the app state's id to the model before `succeed` runs, so
    // the id-change rule compares with the id the download began from.
    const QString startId = app->currentModelId();
    m_download.start(model.name, model.sizeGB, Clock::current().now());
    changed();

    // The app state and the catalog outlive the screen; the outcome is recorded either way.
    auto fail = [app](const QString& error) {
        // The app state may be gone by the time the download reports, and then there is nowhere to
        // record the outcome.
        if (!app)
            return;
        app->setDownloadingModel(false);
        app->setModelLoading(false);
        app->setLoadError(error);
    };
    auto succeed = [app, model, startId] {
        if (!app)
            return;
        // As a model selection: another model than the current one clears the conversation.
        if (startId != model.id)
            app->selectConversation(std::nullopt);
        app->setDownloadingModel(false);
        app->setModelLoading(false);
        app->setModelLoaded(true);
        app->setCurrentModelId(model.id);
    };
    QPointer<ChatController> self(this);
    downloads->download(
        model,
        [self, app](double fraction) {
            if (!app)
                return;
            // Asked before the new fraction is stored, so the answer describes the overlay as it
            // was until this report. The screen may be closed by now; the app state still receives
            // the progress.
            const bool shown = self && self->showsDownloadOverlay();
            app->setModelLoadProgress(fraction);
            if (shown) {
                self->m_download.calculateDownloadRate(fraction, Clock::current().now());
                self->changed();
            }
        },
        [downloads, model, fail, succeed](std::optional<QString> error) {
            // The downloading and loading flags stay set between the end of the download and the
            // end of the load, so the app state does not look idle in between.
            if (error)
                return fail(*error);
            // An already-downloaded model comes back without a load: the engine must hold it.
            if (downloads->holds(model))
                return succeed();
            downloads->load(model, [fail, succeed](std::optional<QString> loadError) {
                if (loadError)
                    fail(*loadError);
                else
                    succeed();
            });
        });
}

// A load blocks the user in any case, whereas background generation does not: generating in the
// background with no load running gives false.
bool ChatController::engineBusyForUser() const
{
    // Background work on the engine gives way to the user's request.
    return engine().isLoading() || (engine().isGenerating() && !engine().isGeneratingInBackground());
}

// The caller must have checked that there is an app state, as sendMessage and regenerateResponse
// do.
bool ChatController::anotherOperationRuns() const
{
    const bool imageBusy = m_env.images && (m_env.images->isLoading() || m_env.images->isGenerating());
    return engineBusyForUser() || imageBusy || m_env.appState->isModelLoading();
}

// Applies the same model test as generateImage, so that regenerateResponse can find out that a
// request would be refused before it deletes the old reply.
bool ChatController::imageModelChosen() const
{
    const std::optional<CustomModel> custom = m_env.appState->currentCustomModel();
    const std::optional<MLXModel> catalog = m_env.appState->currentModel();
    return (custom && custom->type == CustomModel::ModelType::imageGen) ||
           (catalog && catalog->category == MLXModel::ModelCategory::creative);
}

// ---- sending ----

Conversation* ChatController::createConversation()
{
    // The conversation is inserted and cached before it is selected, so code reacting to the
    // selection can get it from currentConversation without a fetch. Needs both the app state and
    // the context.
    auto* conversation = new Conversation(QUuid::createUuid(), QStringLiteral("New Chat"),
                                          m_env.appState->currentModelId(), std::nullopt);
    m_env.context->insert(conversation);
    m_conversation = conversation;
    m_env.appState->selectConversation(conversation->id());
    return conversation;
}

// Validates the input, stores the user's message, then hands over to the image or the text route.
// A send refused by the early checks leaves the text and the attachment where they are.
void ChatController::sendMessage()
{
    // m_isSendingMessage guards against re-entry: the signals sent while this function runs could
    // lead a listener to call it again.
    if (m_isSendingMessage || m_isGenerating || m_isGeneratingImage)
        return;
    if (!m_env.appState || !m_env.context)
        return;
    if (anotherOperationRuns()) {
        log(QStringLiteral("⚠️ Blocked: Another operation is in progress"));
        return;
    }
    const QString text = ChatTextRules::trimBlank(m_inputText);
    const QDateTime now = Clock::current().now();
    // Catches a double press: the same trimmed text 1,500 ms after the last attempt is ignored, at
    // 2,000 ms it goes through. The validity test lets the first send pass, as there is no earlier
    // time to compare with.
    if (text == m_lastSentMessageText && m_lastSentMessageTime.isValid() &&
        m_lastSentMessageTime.msecsTo(now) < 2000)
        return;

    m_isSendingMessage = true;
    m_lastSentMessageText = text;
    m_lastSentMessageTime = now;
    // A message may be empty only if a picture goes with it in vision mode; it then gets a default
    // question as its text.
    if (text.isEmpty() && !(m_env.appState->isVLMMode() && m_attachedImage)) {
        m_isSendingMessage = false;
        changed();
        return;
    }
    const QString messageText = text.isEmpty() ? QStringLiteral("What's in this image?") : text;
    setInputText(QString());
    std::optional<QByteArray> image;
    if (m_attachedImage)
        image = m_attachedImage->data;
    m_attachedImage.reset();
    // A decode still pending belonged to this message. Advancing the counter keeps it from turning
    // up as the attachment of the next one.
    ++m_imageJob;

    // Has to come before m_isGeneratingImage is set: creating a conversation moves the selection,
    // and followSelection clears that flag.
    Conversation* conversation = currentConversation();
    if (!conversation)
        conversation = createConversation();

    auto* message = new Message(QUuid::createUuid(), messageText, MessageRole::user, 0, true, std::nullopt,
                                false, std::nullopt, std::nullopt, std::nullopt, image);
    message->updateTokenCount();
    // Stored before the reply starts, because engineInput builds the prompt from the
    // conversation's messages.
    conversation->addMessage(message);
    if (m_env.bufferMemory)
        m_env.bufferMemory(*message, conversation->id());
    // Counted after the message was added, so 1 means it opened the conversation. For a text chat,
    // finishReply sets the title again when the first reply is done.
    if (conversation->messages().size() == 1) {
        conversation->setTitle(ChatTextRules::generateSmartTitle(
            image ? QStringLiteral("[Image] ") + messageText : messageText));
        conversation->setUpdatedAt(Clock::current().now());
    }

    const bool imageMode = m_env.appState->isImageGenMode();
    log(QStringLiteral("appState.isImageGenMode = ") + flag(imageMode));
    if (imageMode) {
        log(QStringLiteral("✅ Setting isGeneratingImage = true"));
        // Set before the call because generateImage can fail at once and clear the flag through
        // finishImage; setting it afterwards would leave the screen busy with nothing running.
        m_isGeneratingImage = true;
        generateImage(text, conversation, image);
    } else {
        // generateResponse clears this itself when no model is loaded, so here too the flag has to
        // come first.
        m_isGenerating = true;
        generateResponse(conversation);
    }
    m_isSendingMessage = false;
    changed();
}

// ---- text replies ----

std::vector<lm::ChatTurn> ChatController::engineInput(Conversation* conversation,
                                                      std::optional<QByteArray>* image) const
{
    // The system prompt goes first and is not counted in maxMessagesSent. The caller passes null
    // for the image when it does not want one.
    std::vector<lm::ChatTurn> turns;
    turns.push_back({lm::ChatRole::system, effectiveSystemPrompt().toStdString()});
    const QList<Message*> messages = conversation->messages();
    // With two messages more than the limit, first is 2 and the two oldest are left out. A shorter
    // conversation gives a negative difference, which becomes 0.
    const qsizetype first = std::max<qsizetype>(0, messages.size() - maxMessagesSent);
    for (qsizetype i = first; i < messages.size(); ++i) {
        const Message* m = messages[i];
        const bool user = m->role() == MessageRole::user;
        turns.push_back({user ? lm::ChatRole::user : lm::ChatRole::assistant, m->content().toStdString()});
        // Later messages overwrite earlier ones, so the engine gets the newest picture among the
        // messages sent.
        if (image && user && m->hasAttachedImageData())
            *image = m->attachedImageData();
    }
    return turns;
}

void ChatController::generateResponse(Conversation* conversation)
{
    log(QStringLiteral("generateResponse called"));
    std::optional<QByteArray> image;
    // Built before the empty reply is added; otherwise the prompt would end with an empty
    // assistant turn.
    const std::vector<lm::ChatTurn> input = engineInput(conversation, &image);
    log(QStringLiteral("Built %1 messages, hasImage=%2").arg(input.size()).arg(flag(image.has_value())));

    // Added empty and incomplete, so the conversation has a message for the fragments to fill;
    // finishReply marks it complete.
    auto* reply = new Message(QUuid::createUuid(), QString(), MessageRole::assistant, 0, false);
    conversation->addMessage(reply);

    // The explanation becomes the reply itself. No run exists and no callback will follow, so the
    // busy flag is cleared here.
    if (!engine().isModelLoaded()) {
        log(QStringLiteral("ERROR: Model not loaded"));
        reply->setContent(kNoModelText);
        reply->setIsComplete(true);
        m_isGenerating = false;
        changed();
        return;
    }
    log(QStringLiteral("Model is loaded, starting generation..."));
    auto run = std::make_shared<ReplyRun>();
    run->token = ++m_nextToken;
    run->controller = this;
    run->message = reply;
    run->context = m_env.context;
    startReply(run, input, image, false);
}

void ChatController::startReply(const std::shared_ptr<ReplyRun>& run, std::vector<lm::ChatTurn> input,
                                std::optional<QByteArray> image, bool includeTools)
{
    // Assigned before the engine is called, so that callbacks find this run as the one that holds
    // the screen.
    m_reply = run;
    run->text = run->message->content();
    Conversation* conversation = run->message->conversation();
    const std::optional<QUuid> id = conversation ? std::optional<QUuid>(conversation->id()) : std::nullopt;
    run->conversationId = id;
    // The engine calls back on the main thread, fragments first and in order, then the end.
    engine().generate(
        input, id, image, replyMaxTokens, replyTemperature, includeTools,
        [run](const QString& fragment) { appendFragment(run, fragment); },
        [run](bool hitLimit) { run->hitLimit = hitLimit; },
        [run](std::optional<LLMError> error) { finishReply(run, error); });
}

// Fragments are dropped after a stop and when the message no longer exists. The repeat guard looks
// at continuations alone; a first reply is appended unchecked.
void ChatController::appendFragment(const std::shared_ptr<ReplyRun>& run, const QString& fragment)
{
    if (run->stopped || !run->message)
        return;
    if (run->continuation && !run->guard.accept(fragment)) {
        // The new text repeats itself: the continuation ends here and nothing after
        // this fragment is appended, so the reply has no hole in it.
        log(QStringLiteral("Continuation repeats itself; stopping it"));
        // Set before the engine is told to stop, so a fragment that still arrives from here on is
        // not appended.
        run->stopped = true;
        ChatController* owner = run->owner();
        // Also without its screen: the engine is not left running the loop to its limit.
        if (owner ||
            (engine().isGenerating() && engine().generatingForConversationId() == run->conversationId))
            engine().stopGeneration();
        if (owner) {
            owner->m_canContinue = false;
            owner->m_continueCount = 0;
            owner->changed();
        }
        return;
    }
    // The message holds what streamed so far; the store writes it in coalesced saves.
    run->text += fragment;
    // Replaces the whole content with the run's own copy, so a change made to the message by other
    // code while it streams is overwritten by the next fragment.
    run->message->setContent(run->text);
}

// Ends a run in two layers: the message is completed and the context saved whether or not a screen
// still holds the run, while the flags change only for an owner.
void ChatController::finishReply(const std::shared_ptr<ReplyRun>& run, std::optional<LLMError> error)
{
    // Fetched once at the start, because owner() returns null as soon as m_reply is reset below.
    ChatController* owner = run->owner();
    Message* message = run->message;
    if (error) {
        // The message already holds a usable reply, so a failed continuation keeps the text and is
        // only logged. A failed first reply has its partial text replaced by the error.
        if (run->continuation) {
            log(QStringLiteral("Continuation failed: ") + error->errorDescription());
        } else if (message) {
            message->setContent(QStringLiteral("Error: ") + error->errorDescription());
            message->setIsComplete(true);
        }
        if (owner) {
            // Drops just the controller's share of the run; the engine's callback still holds it,
            // so it stays valid to the end of this function.
            owner->m_reply.reset();
            owner->m_isGenerating = false;
            owner->m_canContinue = false;
            if (!run->continuation)
                owner->m_activeTools.clear();
            // A refusal (posted later) leaves the engine alone: what runs by then is not ours.
            const bool refused = error->kind() == LLMError::Kind::alreadyGenerating ||
                                 error->kind() == LLMError::Kind::modelNotLoaded;
            if (!refused)
                engine().forceResetState();
            owner->changed();
        }
        if (run->context)
            run->context->save();
        return;
    }
    if (message) {
        message->setContent(ChatTextRules::cleanupResponse(run->text, run->hitLimit));
        message->setIsComplete(true);
        message->updateTokenCount();
        Conversation* conversation = message->conversation();
        // Two messages means the first question and its reply. A continuation is excluded because
        // it can end with the same count without being a new reply.
        if (!run->continuation && conversation && conversation->messages().size() == 2) {
            QString firstUser;
            for (const Message* m : conversation->messages())
                if (m->role() == MessageRole::user) {
                    firstUser = m->content();
                    break;
                }
            conversation->setTitle(ChatTextRules::generateSmartTitle(firstUser));
        }
    }
    if (owner) {
        owner->m_reply.reset();
        owner->m_isGenerating = false;
        if (!run->continuation)
            owner->m_activeTools.clear();
        // Judged on the cleaned text now in the message, together with the token limit and the
        // number of continuations so far.
        owner->m_canContinue = message && ChatTextRules::offersContinuation(message->content(), run->hitLimit,
                                                                            owner->m_continueCount);
        // Once no further continuation is offered the series is over, and the next long reply
        // counts from zero.
        if (!owner->m_canContinue)
            owner->m_continueCount = 0;
        owner->changed();
    }
    if (run->context)
        run->context->save();
}

// ---- continuation ----

void ChatController::continueGeneration(Conversation* conversation)
{
    // The last message has to be the assistant's, since the new text is appended to it.
    if (m_isGenerating || !conversation)
        return;
    const QList<Message*> messages = conversation->messages();
    if (messages.isEmpty() || messages.last()->role() != MessageRole::assistant)
        return;
    // Counted before the run starts, so finishReply already includes this continuation when it
    // decides whether to offer another.
    ++m_continueCount;
    m_canContinue = false;
    m_isGenerating = true;
    changed();
    continueResponse(conversation, messages.last());
}

void ChatController::continueResponse(Conversation* conversation, Message* message)
{
    // The unfinished reply is the last turn of this input, and the request to go on follows it as
    // a user turn. No picture is collected for a continuation.
    std::vector<lm::ChatTurn> input = engineInput(conversation, nullptr);
    input.push_back({lm::ChatRole::user, kContinuePrompt.toStdString()});
    if (!engine().isModelLoaded()) {
        m_isGenerating = false;
        changed();
        return;
    }
    auto run = std::make_shared<ReplyRun>();
    run->token = ++m_nextToken;
    run->controller = this;
    // The run gets the existing message instead of a new one; startReply seeds the run's text from
    // it, and the fragments extend it.
    run->message = message;
    run->context = m_env.context;
    run->continuation = true;
    startReply(run, std::move(input), std::nullopt, true);
}

// ---- regenerate, start over, stop ----

void ChatController::regenerateResponse(Conversation* conversation, int messageIndex)
{
    // Replaces an assistant message with a new reply. The index refers to the conversation's own
    // message order and is checked against its current size.
    if (m_isGenerating || m_isGeneratingImage || !conversation || !m_env.appState || !m_env.context)
        return;
    const QList<Message*> messages = conversation->messages(); // oldest first
    if (messageIndex < 0 || messageIndex >= messages.size())
        return;
    Message* target = messages[messageIndex];
    if (target->role() != MessageRole::assistant)
        return;
    // Held as a copy, and used only by the image route; a text reply is built from the whole
    // conversation. It stays empty when the message before the target is not the user's.
    std::optional<QString> prompt;
    if (messageIndex >= 1 && messages[messageIndex - 1]->role() == MessageRole::user)
        prompt = messages[messageIndex - 1]->content();
    // In image mode the user's text is asked again, also after a failed image reply.
    const bool imageRoute =
        prompt && m_env.appState->isImageGenMode() &&
        (target->isImageGeneration() || target->content().startsWith(kImageFailurePrefix));
    // Nothing is deleted unless the new reply can start: send's checks, then the route's model.
    if (anotherOperationRuns())
        return;
    // The image route needs the service and a chosen image model, which it can load itself; the
    // text route needs a model already loaded in the engine.
    if (imageRoute ? !m_env.images || !imageModelChosen() : !engine().isModelLoaded())
        return;
    m_env.context->remove(target);
    if (imageRoute) {
        m_isGeneratingImage = true;
        // Passes no source image, as generateImage refuses a request that has one.
        generateImage(*prompt, conversation, std::nullopt);
    } else {
        m_isGenerating = true;
        generateResponse(conversation);
    }
    changed();
}

// Detaches and stops this screen's runs, clears its state and attachments, then opens a new
// conversation if there is a store to hold it.
void ChatController::startOverAfterError()
{
    log(QStringLiteral("Starting over after error..."));
    // Only this screen's own work is cancelled; other screens' runs keep their engines.
    if (m_reply) {
        // Marked before the engine is stopped, so fragments that still arrive do not extend the
        // abandoned message.
        m_reply->stopped = true;
        engine().stopGeneration();
        m_reply.reset();
    }
    if (m_image && m_env.images) {
        m_env.images->cancelGeneration();
        m_env.images->setGeneratingForConversationId(std::nullopt);
        m_image.reset();
    }
    m_isGenerating = false;
    m_isGeneratingImage = false;
    m_isSendingMessage = false;
    m_canContinue = false;
    m_continueCount = 0;
    m_imageGenProgress.reset();
    m_attachedImage.reset();
    m_stagedFile.reset();
    ++m_imageJob; // a pending attachment does not land in the fresh chat
    ++m_fileJob;
    if (m_env.appState && m_env.context)
        createConversation();
    log(QStringLiteral("✅ Started fresh with new conversation"));
    changed();
}

void ChatController::stopGeneration()
{
    // A screen created while its conversation's work runs stops that work too.
    Conversation* shown = currentConversation();
    const bool imageHere =
        m_isGeneratingImage || (shown && m_env.images && m_env.images->isGenerating() &&
                                m_env.images->generatingForConversationId() == shown->id());
    // Image work takes precedence: when it is found here, the text branch and its engine are left
    // alone.
    if (imageHere) {
        if (m_env.images) {
            m_env.images->cancelGeneration();
            m_env.images->setGeneratingForConversationId(std::nullopt);
        }
        // The request still ends with its failure message; it no longer holds the screen.
        m_image.reset();
        m_isGeneratingImage = false;
        m_imageGenProgress.reset();
    } else {
        // Work of another conversation or in the background is not this screen's to stop.
        const bool textHere =
            m_reply || m_isGenerating ||
            (shown && engine().isGenerating() && engine().generatingForConversationId() == shown->id());
        if (m_reply) {
            // The run's completion still finishes and saves the message with the text streamed so
            // far, but no longer reaches this controller.
            m_reply->stopped = true;
            if (!m_reply->continuation)
                m_activeTools.clear(); // as the stopped reply's completion would
            m_reply.reset();
        }
        if (textHere) {
            engine().stopGeneration();
            engine().setGeneratingForConversationId(std::nullopt);
            // What the stopped run's completion would leave: it no longer reaches the screen.
            m_canContinue = false;
            m_continueCount = 0;
        }
        m_isGenerating = false;
    }
    changed();
}

// ---- image requests ----

void ChatController::generateImage(const QString& prompt, Conversation* conversation,
                                   std::optional<QByteArray> sourceImage)
{
    log(QStringLiteral("generateImage called with prompt length: %1, isEditing: %2")
            .arg(Graphemes::count(prompt))
            .arg(flag(sourceImage.has_value())));
    auto run = std::make_shared<ImageRun>();
    run->token = ++m_nextToken;
    run->controller = this;
    run->conversation = conversation;
    run->conversationId = conversation->id();
    run->context = m_env.context;
    run->images = m_env.images;
    run->prompt = prompt;
    // Held before the checks below, so that a refused request finds its owner in finishImage and
    // the busy flag is cleared.
    m_image = run;

    // A selected model of another kind is treated as none. If both a custom and a catalog image
    // model remain, the custom one is used.
    std::optional<CustomModel> custom = m_env.appState->currentCustomModel();
    if (custom && custom->type != CustomModel::ModelType::imageGen)
        custom.reset();
    std::optional<MLXModel> catalog = m_env.appState->currentModel();
    if (catalog && catalog->category != MLXModel::ModelCategory::creative)
        catalog.reset();
    if ((!custom && !catalog) || !m_env.images) {
        log(QStringLiteral("ERROR: No image generation model selected"));
        finishImage(run, assistantMessage(kImageFailurePrefix +
                                          QStringLiteral("No image generation model selected.")));
        return;
    }
    // Refused before the service is claimed, so finishImage leaves the service's conversation id
    // alone.
    if (sourceImage) {
        log(QStringLiteral("ERROR: Model doesn't support image editing"));
        finishImage(run,
                    assistantMessage(QStringLiteral("❌ Error: This model doesn't support image editing. "
                                                    "Please use FLUX Kontext for image-to-image editing.")));
        return;
    }
    if (custom) {
        run->modelName = custom->displayName;
        log(QStringLiteral("Using custom model: ") + run->modelName);
    } else {
        run->modelName = catalog->name;
        log(QStringLiteral("Using catalog model: %1 (%2)").arg(catalog->name, catalog->huggingFaceId));
    }
    // The recorded time includes loading the model. Starting the timer also marks the service as
    // claimed by this run.
    run->started.start();
    m_env.images->setGeneratingForConversationId(conversation->id());
    loadAndGenerate(run, custom, catalog);
}

// Needs an image service and at least one of the two models. Generation starts from the load's
// callback, so a failed load ends the request without generating.
void ChatController::loadAndGenerate(const std::shared_ptr<ImageRun>& run,
                                     const std::optional<CustomModel>& custom,
                                     const std::optional<MLXModel>& catalog)
{
    auto generate = [run](std::optional<ImageGenError> loadError) {
        if (loadError) {
            failImage(run, *loadError);
            return;
        }
        log(QStringLiteral("Using text-to-image generation"));
        run->images->generate(
            run->prompt, imageSteps, imageGuidance,
            [run](const ImageGenProgress& progress) {
                // Once the request has lost the screen, its progress is ignored while the work
                // itself goes on.
                if (ChatController* owner = run->owner()) {
                    owner->m_imageGenProgress = progress;
                    owner->changed();
                }
            },
            [run](std::variant<ImageGenResult, ImageGenError> outcome) {
                if (const auto* error = std::get_if<ImageGenError>(&outcome)) {
                    failImage(run, *error);
                    return;
                }
                const ImageGenResult& result = std::get<ImageGenResult>(outcome);
                // The picture is stored as PNG data in the message; if it cannot be encoded, the
                // request ends as a failure.
                const std::optional<QByteArray> png = pngData(result.image);
                if (!png) {
                    failImage(run, ImageGenError::generationFailed(
                                       QStringLiteral("Failed to convert image to data")));
                    return;
                }
                // Milliseconds to seconds: 12,340 becomes 12.34 in the message and 12.3 in the log
                // line.
                const double seconds = double(run->started.elapsed()) / 1000.0;
                // The prompt serves as the message's text, and the model's name, seed and duration
                // are stored with the picture.
                auto* message = new Message(QUuid::createUuid(), run->prompt, MessageRole::assistant, 0, true,
                                            png, true, seconds, qint64(result.seed), run->modelName);
                finishImage(run, message);
                log(QStringLiteral("✅ Image generated successfully in %1s").arg(seconds, 0, 'f', 1));
            });
    };
    if (custom)
        run->images->loadCustomModel(*custom, generate);
    else
        run->images->loadModel(catalog->id, generate);
}

// The log gets the debug description and the chat the readable one, behind the prefix by which
// regenerateResponse knows a failed image.
void ChatController::failImage(const std::shared_ptr<ImageRun>& run, const ImageGenError& error)
{
    log(QStringLiteral("❌ Image generation failed: ") + error.debugDescription());
    finishImage(run, assistantMessage(kImageFailurePrefix + error.errorDescription()));
}

// Takes over the message: it is added to the conversation, or deleted if that conversation is
// gone. The screen's state is cleared last, and only if this run still holds it.
void ChatController::finishImage(const std::shared_ptr<ImageRun>& run, Message* message)
{
    if (run->conversation && !run->conversation->isDeleted()) {
        run->conversation->addMessage(message);
        if (run->context)
            run->context->save();
    } else {
        delete message;
    }
    // Also when no screen holds the request any more; a stop may have cleared it already.
    if (run->images && run->started.isValid() &&
        run->images->generatingForConversationId() == run->conversationId)
        run->images->setGeneratingForConversationId(std::nullopt);
    ChatController* owner = run->owner();
    if (!owner)
        return;
    owner->m_image.reset();
    owner->m_isGeneratingImage = false;
    owner->m_imageGenProgress.reset();
    owner->changed();
}
