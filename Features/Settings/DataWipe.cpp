#include "DataWipe.h"

#include "Core/AI/CustomModelManager.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/Background/BackgroundTaskQueue.h"
#include "Core/Data/ModelContext.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Memory/MemoryExtractionAgent.h"
#include "Core/Services/Console.h"
#include "Core/Services/FolderDisposal.h"
#include "Core/Services/UserDefaults.h"

#include <QDir>

namespace DataWipe {

namespace {

// The imported models: each model's folder goes on the disposal thread (in the order of
// the other models' folders), then the stored registry is emptied and read again.
void removeImportedModels()
{
    const QList<CustomModel> models = CustomModelManager::shared().customModels();
    const QDir folder(CustomModelManager::customModelsDirectory());
    for (const CustomModel& model : models) {
        const QString name = model.id.toString(QUuid::WithoutBraces).toUpper();
        if (name.isEmpty() || !folder.exists(name))
            continue;
        const QString path = folder.filePath(name);
        FolderDisposal::shared().dispose(path, [path](bool removed) {
            if (!removed)
                Console::line(QStringLiteral("[Settings] Failed to remove imported model folder: ") + path);
        });
    }
    UserDefaults::standard().setValue(CustomModelManager::storageKey, QByteArray("[]"));
    CustomModelManager::shared().loadFromDisk();
}

} // namespace

void stopRunningWork()
{
    LLMEngine& engine = LLMEngine::shared();
    if (engine.isGenerating())
        engine.stopGeneration();
    ImageGenerationManager& images = ImageGenerationManager::shared();
    if (images.isGenerating())
        images.cancelGeneration();
    ModelManager::shared().cancelDownload();
    images.cancelDownload();
    // A running import removes its own folder once it sees the cancel.
    if (CustomModelManager::shared().isImporting())
        CustomModelManager::shared().cancelImport();
    MemoryExtractionAgent::shared().clearBuffer();
    BackgroundTaskQueue::shared().removeAllTasks();
}

std::optional<QString> wipeStore(ModelContext* context)
{
    if (!context)
        return QStringLiteral("The data store is not open.");
    QString error;
    if (!context->deleteAll({RecordKind::conversation, RecordKind::message, RecordKind::memory}, &error))
        return error.isEmpty() ? QStringLiteral("The data store could not be changed.") : error;
    return std::nullopt;
}

void deleteModels()
{
    // The services forget each model at once; its folder is moved aside and removed on the
    // disposal thread, in this order, and each step's line follows its folders.
    FolderDisposal& disposal = FolderDisposal::shared();
    ModelManager& models = ModelManager::shared();
    const QSet<QString> languageModels = models.downloadedModels();
    for (const QString& id : languageModels)
        models.deleteModel(id, FolderRemoval::inBackground);
    disposal.enqueue([] { Console::line(QStringLiteral("[Settings] Deleted all LLM models")); });

    ImageGenerationManager& images = ImageGenerationManager::shared();
    const QSet<QString> imageModels = images.downloadedModels();
    for (const QString& id : imageModels)
        images.deleteModel(id, FolderRemoval::inBackground);
    disposal.enqueue([] { Console::line(QStringLiteral("[Settings] Deleted all ImageGen models")); });

    removeImportedModels();
    disposal.enqueue([] { Console::line(QStringLiteral("[Settings] Deleted all Custom models")); });
}

std::optional<QString> run(ModelContext* context)
{
    stopRunningWork();
    if (const auto error = wipeStore(context)) {
        Console::line(QStringLiteral("[Settings] Failed to delete conversations: ") + *error);
        return error;
    }
    Console::line(QStringLiteral("[Settings] Deleted all conversations"));
    deleteModels();
    return std::nullopt;
}

} // namespace DataWipe
