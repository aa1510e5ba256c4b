/*
 * Connects the chat's service interfaces to the process-wide managers and keeps the one installed
 * environment. Image calls pass straight to ImageGenerationManager, whose change signals merge
 * into a single changed(). Downloads go to ModelManager and loads to LLMEngine, and their typed
 * errors are reduced to optional text for the chat.
 */
#include "ChatServices.h"

#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/ImageGen/ImageGenerationManager.h"

namespace {

// Built on first use, which avoids any dependence on the order of static initialisation. Until
// install() runs it holds null pointers and empty functions.
ChatEnvironment& installedEnvironment()
{
    static ChatEnvironment environment;
    return environment;
}

ImageGenerationManager& manager()
{
    return ImageGenerationManager::shared();
}

} // namespace

const ChatEnvironment& ChatEnvironment::installed()
{
    return installedEnvironment();
}

void ChatEnvironment::install(const ChatEnvironment& environment)
{
    // Assigns into the same object: references from installed() see the new values, while copies
    // taken earlier keep the old ones. The pointed-to objects are not owned here.
    installedEnvironment() = environment;
}

SharedImageService::SharedImageService(QObject* parent) : ChatImageService(parent)
{
    for (auto signal :
         {&ImageGenerationManager::isLoadingChanged, &ImageGenerationManager::isGeneratingChanged,
          &ImageGenerationManager::downloadedModelsChanged,
          &ImageGenerationManager::generatingForConversationIdChanged})
        connect(&manager(), signal, this, &ChatImageService::changed);
}

bool SharedImageService::isLoading() const
{
    return manager().isLoading();
}

bool SharedImageService::isGenerating() const
{
    return manager().isGenerating();
}

bool SharedImageService::hasDownloadedModel(const QString& modelId) const
{
    return manager().downloadedModels().contains(modelId);
}

bool SharedImageService::hasAnyDownloadedModel() const
{
    return !manager().downloadedModels().isEmpty();
}

std::optional<QUuid> SharedImageService::generatingForConversationId() const
{
    return manager().generatingForConversationId();
}

void SharedImageService::setGeneratingForConversationId(const std::optional<QUuid>& id)
{
    manager().setGeneratingForConversationId(id);
}

void SharedImageService::loadModel(const QString& modelId, LoadDone done)
{
    manager().loadModel(modelId, std::move(done));
}

void SharedImageService::loadCustomModel(const CustomModel& model, LoadDone done)
{
    // The manager gets only the id and the display name; nothing else of the model is passed on.
    manager().loadCustomModel(model.id, model.displayName, std::move(done));
}

void SharedImageService::generate(const QString& prompt, int steps, double guidanceScale,
                                  std::function<void(const ImageGenProgress&)> onProgress, GenerateDone done)
{
    // The empty optionals fill parameters that ChatImageService::generate() does not offer.
    manager().generate(prompt, std::nullopt, steps, guidanceScale, std::nullopt, std::nullopt,
                       std::move(onProgress), std::move(done));
}

void SharedImageService::cancelGeneration()
{
    manager().cancelGeneration();
}

void SharedImageService::forceResetState()
{
    manager().forceResetState();
}

MLXModel SharedModelDownloads::defaultModel() const
{
    return ModelManager::defaultModel();
}

void SharedModelDownloads::download(const MLXModel& model, std::function<void(double)> onProgress, Done done)
{
    ModelManager::shared().downloadModel(
        model, true, std::move(onProgress), [done](const QList<MLXModel>&, std::optional<ModelError> error) {
            // The model list is dropped; the caller learns of success by an empty optional and of
            // failure by the error's text.
            done(error ? std::optional<QString>(error->errorDescription()) : std::nullopt);
        });
}

bool SharedModelDownloads::holds(const MLXModel& model) const
{
    const LLMEngine& engine = LLMEngine::shared();
    // Compared by huggingFaceId because load() gives the engine that id, not the catalog's
    // model.id.
    return engine.isModelLoaded() && engine.currentModelId() == model.huggingFaceId;
}

void SharedModelDownloads::load(const MLXModel& model, Done done)
{
    LLMEngine::shared().loadModel(model.huggingFaceId, {}, [done](std::optional<LLMError> error) {
        done(error ? std::optional<QString>(error->errorDescription()) : std::nullopt);
    });
}
