#pragma once

#include "ChatAccessories.h"

#include "Core/AI/CustomModel.h"
#include "Core/AI/MLXModel.h"
#include "Core/ImageGen/ImageGenTypes.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <variant>

class Message;
class ModelContext;

// What the chat reads and asks of the app-wide state. The application implements it
// over its AppState (a feature never sees App/); tests give their own.
class ChatAppState : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual std::optional<QUuid> selectedConversationId() const = 0;
    // Selecting another conversation hands the memory buffer to extraction first.
    virtual void selectConversation(const std::optional<QUuid>& id) = 0;
    virtual QString currentModelId() const = 0;
    virtual std::optional<MLXModel> currentModel() const = 0;
    virtual std::optional<CustomModel> currentCustomModel() const = 0;
    virtual bool isImageGenMode() const = 0;
    virtual bool isVLMMode() const = 0;
    virtual bool isModelLoaded() const = 0;
    virtual bool isModelLoading() const = 0;
    virtual bool isDownloadingModel() const = 0;
    virtual QString systemPrompt() const = 0;
    virtual double modelLoadProgress() const = 0;
    virtual QString currentModelName() const = 0;
    virtual bool isOfflineMode() const = 0;

    // What the default-model download records.
    virtual void setDownloadingModel(bool downloading) = 0;
    virtual void setModelLoading(bool loading) = 0;
    virtual void setModelLoadProgress(double progress) = 0;
    virtual void setModelLoaded(bool loaded) = 0;
    virtual void setCurrentModelId(const QString& id) = 0;
    virtual void setLoadError(const QString& error) = 0;

    // What the header asks: a model choice (its outcome reaches the values above), and the
    // stored system prompt of the current mode, saved or removed.
    virtual void selectModel(const QString& modelId) = 0;
    virtual void selectCustomModel(const CustomModel& model) = 0;
    virtual void setSystemPrompt(const QString& prompt) = 0;
    virtual void resetSystemPrompt() = 0;

signals:
    // Any of the values above may have changed.
    void changed();
};

// The image generation service as the chat uses it.
class ChatImageService : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    using LoadDone = std::function<void(std::optional<ImageGenError>)>;
    using GenerateDone = std::function<void(std::variant<ImageGenResult, ImageGenError>)>;

    virtual bool isLoading() const = 0;
    virtual bool isGenerating() const = 0;
    virtual bool hasDownloadedModel(const QString& modelId) const = 0;
    virtual bool hasAnyDownloadedModel() const = 0;
    virtual std::optional<QUuid> generatingForConversationId() const = 0;
    virtual void setGeneratingForConversationId(const std::optional<QUuid>& id) = 0;
    // Callbacks run on the main thread.
    virtual void loadModel(const QString& modelId, LoadDone done) = 0;
    virtual void loadCustomModel(const CustomModel& model, LoadDone done) = 0;
    virtual void generate(const QString& prompt, int steps, double guidanceScale,
                          std::function<void(const ImageGenProgress&)> onProgress, GenerateDone done) = 0;
    virtual void cancelGeneration() = 0;
    virtual void forceResetState() = 0;

signals:
    void changed();
};

// The process-wide image service behind ChatImageService.
class SharedImageService : public ChatImageService {
    Q_OBJECT

public:
    explicit SharedImageService(QObject* parent = nullptr);
    bool isLoading() const override;
    bool isGenerating() const override;
    bool hasDownloadedModel(const QString& modelId) const override;
    bool hasAnyDownloadedModel() const override;
    std::optional<QUuid> generatingForConversationId() const override;
    void setGeneratingForConversationId(const std::optional<QUuid>& id) override;
    void loadModel(const QString& modelId, LoadDone done) override;
    void loadCustomModel(const CustomModel& model, LoadDone done) override;
    void generate(const QString& prompt, int steps, double guidanceScale,
                  std::function<void(const ImageGenProgress&)> onProgress, GenerateDone done) override;
    void cancelGeneration() override;
    void forceResetState() override;
};

// The catalog's downloads and the engine's model slot, as the default-model download
// uses them. Callbacks run on the main thread.
class ChatModelDownloads {
public:
    using Done = std::function<void(std::optional<QString> error)>;
    virtual ~ChatModelDownloads() = default;
    virtual MLXModel defaultModel() const = 0;
    // Downloads `model`, evicting older models when the budget needs it, and loads it;
    // may return early, without loading, when the model is already downloaded.
    virtual void download(const MLXModel& model, std::function<void(double)> onProgress, Done done) = 0;
    // Whether the engine holds `model`.
    virtual bool holds(const MLXModel& model) const = 0;
    virtual void load(const MLXModel& model, Done done) = 0;
};

// ModelManager::shared() and LLMEngine::shared() behind ChatModelDownloads.
class SharedModelDownloads : public ChatModelDownloads {
public:
    MLXModel defaultModel() const override;
    void download(const MLXModel& model, std::function<void(double)> onProgress, Done done) override;
    bool holds(const MLXModel& model) const override;
    void load(const MLXModel& model, Done done) override;
};

// Everything a chat screen works with besides the language-model engine (LLMEngine::shared()).
struct ChatEnvironment {
    ChatAppState* appState = nullptr;
    ModelContext* context = nullptr;
    ChatImageService* images = nullptr;
    // Every accepted user message, with its conversation's id (the memory agent's buffer).
    std::function<void(const Message&, QUuid)> bufferMemory;
    // Reads a staged PDF's description, off the GUI thread; without it a PDF is staged as
    // a plain file.
    std::function<std::optional<FileMetadata>(const QString& path)> readPdf;
    // None: the shared catalog and engine.
    ChatModelDownloads* downloads = nullptr;

    // The environment of screens the views create; the application installs it at start-up.
    static const ChatEnvironment& installed();
    static void install(const ChatEnvironment& environment);
};
