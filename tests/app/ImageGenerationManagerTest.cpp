/*
 * Checks how ImageGenerationManager takes image models from the shared ModelManager catalog, finds
 * those already in the weights cache on disk and records them in two JSON files. The catalog is
 * applied first, then synced, and discovery runs after that, once the cache folders are in place.
 * The recommended id, the model list, the tracked downloads and the files all outlive a slot, so
 * each slot first sets or overwrites the part it depends on.
 */
#include "Core/ImageGen/ImageGenerationManager.h"
#include "ConsoleCapture.h"
#include "Core/AI/ModelManager.h"
#include "Core/Services/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

MLXModel catalogEntry(const QString& id, const QString& hub, MLXModel::ModelCategory category,
                      QStringList capabilities = {}, std::optional<qint64> minRAM = std::nullopt)
{
    MLXModel m;
    m.id = id;
    m.name = id.toUpper();
    m.huggingFaceId = hub;
    m.sizeGB = 6.5;
    m.contextLength = 77;
    m.category = category;
    m.capabilities = capabilities;
    m.minRAM = minRAM;
    m.platforms = {"mac"};
    return m;
}

// Creates an empty file or folder below the repository, so discovery can go by its presence and
// name but not its content. A failed QVERIFY leaves just this helper; the calling slot is marked
// as failed but runs on.
void putInCache(const QString& hub, const QString& entry, bool folder)
{
    const QString repo = AppPaths::weightsCache() + "/" + hub;
    QVERIFY(QDir().mkpath(repo));
    if (folder) {
        QVERIFY(QDir().mkpath(repo + "/" + entry));
    } else {
        QFile f(repo + "/" + entry);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
}

// A file that cannot be opened or parsed gives a null document, which reads as an empty array or
// object, so the comparison in the test fails instead of crashing.
QJsonDocument readJson(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll());
}

} // namespace

class ImageGenerationManagerTest : public QObject {
    Q_OBJECT
private slots:
    void syncKeepsTheCatalogImageModelsInOrder()
    {
        // Must be set before the sync, which marks the default model by this id. The recommended
        // model is second among the image models, so the mark cannot come from the position.
        ModelManager::recommendedImageGenModelId = QStringLiteral("flux-kontext");
        ModelManager::shared().applyCatalog({
            catalogEntry("chat-1", "mlx-community/chat-1", MLXModel::ModelCategory::chat),
            catalogEntry("sdxl-turbo", "stabilityai/sdxl-turbo", MLXModel::ModelCategory::creative,
                         {"text-to-image"}, 16),
            catalogEntry("vision-1", "mlx-community/vision-1", MLXModel::ModelCategory::vision),
            catalogEntry("flux-kontext", "black-forest-labs/FLUX.1-Kontext-dev",
                         MLXModel::ModelCategory::creative, {"text-to-image", "image-to-image"}),
            catalogEntry("odd", "owner/odd", MLXModel::ModelCategory::creative, {"upscale"}),
        });
        ConsoleCapture console;
        ImageGenerationManager::syncModelsFromBackend();

        const QList<ImageGenModel>& models = ImageGenerationManager::availableModels();
        // Three of five entries remain, chosen by the creative category. "odd" stays although its
        // capability is not a known one; it is merely labelled Unknown in the log.
        QCOMPARE(models.size(), 3);
        QCOMPARE(models[0].id, QStringLiteral("sdxl-turbo"));
        QCOMPARE(models[0].minRAMGB, 16);
        QVERIFY(!models[0].isDefault);
        QCOMPARE(models[1].id, QStringLiteral("flux-kontext"));
        QCOMPARE(models[1].minRAMGB, 8); // none in the catalog
        QVERIFY(models[1].isDefault);
        QCOMPARE(models[1].huggingFaceId, QStringLiteral("black-forest-labs/FLUX.1-Kontext-dev"));
        QCOMPARE(console.lines(),
                 QStringList{"[ImageGen] Synced 3 models from backend: [SDXL-TURBO (Generate Only), "
                             "FLUX-KONTEXT (Generate & Edit), ODD (Unknown)]"});

        // An empty catalog has to empty the list, so a sync replaces the earlier models and does
        // not add to them.
        ModelManager::shared().applyCatalog({});
        ImageGenerationManager::syncModelsFromBackend();
        QVERIFY(ImageGenerationManager::availableModels().isEmpty());
    }

    void discoveryAdoptsCachedModelsAndWritesBothFiles()
    {
        // Removes the recommendation the slot before has left behind.
        ModelManager::recommendedImageGenModelId.reset();
        ModelManager::shared().applyCatalog({
            catalogEntry("sd-unet", "stabilityai/sd-2-1", MLXModel::ModelCategory::creative),
            catalogEntry("flux-config", "black-forest-labs/flux", MLXModel::ModelCategory::creative),
            catalogEntry("absent", "owner/absent", MLXModel::ModelCategory::creative),
            catalogEntry("other-file", "owner/other", MLXModel::ModelCategory::creative),
            catalogEntry("escape", "../outside", MLXModel::ModelCategory::creative),
            catalogEntry("chat-1", "owner/chat", MLXModel::ModelCategory::chat),
        });
        ImageGenerationManager::syncModelsFromBackend();
        // A folder "unet" or a file "config.json" marks a repository as cached. The weights file
        // alone in owner/other is not enough, and owner/chat has the right file but is no image
        // model.
        putInCache("stabilityai/sd-2-1", "unet", true);
        putInCache("black-forest-labs/flux", "config.json", false);
        putInCache("owner/other", "model.safetensors", false);
        putInCache("owner/chat", "config.json", false);
        // A folder that a repository id with ".." would reach.
        QVERIFY(QDir().mkpath(AppPaths::weightsCache() + "/../outside/unet"));

        ImageGenerationManager& images = ImageGenerationManager::shared();
        ConsoleCapture console;
        images.discoverCachedModels();

        QCOMPARE(images.downloadedModels(), (QSet<QString>{"sd-unet", "flux-config"}));
        QCOMPARE(images.downloadedModelInfos().value("flux-config"),
                 QStringLiteral("black-forest-labs/flux"));
        QCOMPARE(console.lines(),
                 (QStringList{"[ImageGen] Discovering cached models...",
                              "[ImageGen] Cache base: " + AppPaths::weightsCache(),
                              "[ImageGen] 🔍 Discovered cached model: SD-UNET (sd-unet)",
                              "[ImageGen] 🔍 Discovered cached model: FLUX-CONFIG (flux-config)",
                              "[ImageGen] ✅ Added 2 discovered models to tracking"}));

        // The ids come from a set and have no fixed order, so the test asks for membership and
        // does not compare the arrays.
        const QJsonArray ids = readJson(ImageGenerationManager::downloadedModelsPath()).array();
        QCOMPARE(ids.size(), 2);
        QVERIFY(ids.contains(QJsonValue("sd-unet")) && ids.contains(QJsonValue("flux-config")));
        const QJsonObject infos = readJson(ImageGenerationManager::downloadedModelInfosPath()).object();
        QCOMPARE(infos,
                 (QJsonObject{{"sd-unet", "stabilityai/sd-2-1"}, {"flux-config", "black-forest-labs/flux"}}));

        // What is tracked survives a restart; a second discovery finds nothing new and writes nothing.
        images.reloadBookkeeping();
        QCOMPARE(images.downloadedModels().size(), 2);
        // With the file gone, any write during the second discovery would bring it back, and the
        // last check would notice.
        QFile::remove(ImageGenerationManager::downloadedModelsPath());
        console.clear();
        images.discoverCachedModels();
        // The first run printed five lines: two to open, one per hit and a summary. Two are left
        // when nothing is added.
        QCOMPARE(console.lines().size(), 2);
        QVERIFY(!QFile::exists(ImageGenerationManager::downloadedModelsPath()));
    }

    void damagedBookkeepingCountsAsEmpty()
    {
        // The folder may not exist yet if this slot is run alone.
        QVERIFY(QDir().mkpath(AppPaths::applicationSupport()));
        for (const QString& path : {ImageGenerationManager::downloadedModelsPath(),
                                    ImageGenerationManager::downloadedModelInfosPath()}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // The two files are damaged in different ways. The id list breaks off in the middle
            // and is no JSON; the infos are valid JSON, but the value is a number where text is
            // expected.
            f.write(path.endsWith("infos.json") ? "{\"a\": 5}" : "[\"a\", ");
        }
        // In a full run the manager still tracks two models from the slot before, so the empty
        // results also show that a failed read clears what was in memory.
        ImageGenerationManager::shared().reloadBookkeeping();
        QVERIFY(ImageGenerationManager::shared().downloadedModels().isEmpty());
        QVERIFY(ImageGenerationManager::shared().downloadedModelInfos().isEmpty());
    }
};

QTEST_GUILESS_MAIN(ImageGenerationManagerTest)
#include "ImageGenerationManagerTest.moc"
