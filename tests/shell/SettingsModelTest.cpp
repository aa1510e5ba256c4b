/*
 * Drives the settings model against the real shared managers for chat, image and imported models,
 * the task queue and a temporary store. Helpers put one imported model, one image model and one
 * row per store table in place, and the cases then check counts, menu options and the two outcomes
 * of deleting everything. The managers outlive each case, so the cases run in an order that
 * matters: the first one expects no models at all.
 */
#include "Features/Settings/SettingsModel.h"
#include "../data/StoreFixture.h"
#include "ConsoleCapture.h"
#include "Core/AI/CustomModelManager.h"
#include "Core/AI/ModelManager.h"
#include "Core/Background/BackgroundTaskQueue.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Memory.h"
#include "Core/Data/Message.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Memory/MemoryExtractionAgent.h"
#include "Core/Memory/MemoryManager.h"
#include "Core/Services/FolderDisposal.h"
#include "Core/Services/UserDefaults.h"
#include "Features/Settings/DataWipe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

namespace {

// One imported model in the stored registry, with a folder of its own.
CustomModel storeImportedModel()
{
    // The id names both the registry entry and the folder, which lets a test check later that this
    // very folder is gone.
    CustomModel model;
    model.id = QUuid::createUuid();
    model.huggingFaceId = "someone/tiny";
    model.displayName = "tiny";
    model.downloadedAt = QDateTime::currentDateTimeUtc();
    const QDir folder(CustomModelManager::customModelsDirectory());
    // The folder name is the id in upper case without braces. The wipe test builds the same name,
    // so both places have to change together.
    folder.mkpath(model.id.toString(QUuid::WithoutBraces).toUpper());
    // This replaces the whole registry with a one-element array, so calling the helper again
    // leaves one imported model, not two. The shared manager learns of it only through
    // loadFromDisk() below.
    UserDefaults::standard().setValue(
        CustomModelManager::storageKey,
        QJsonDocument(QJsonArray{model.toJson()}).toJson(QJsonDocument::Compact));
    CustomModelManager::shared().loadFromDisk();
    return model;
}

// Rewrites the list of downloaded image models so that it holds just this id, then has the shared
// manager read it again. A failing QVERIFY leaves only this helper, not the calling test, which is
// why callers compare the count with 1 afterwards.
void storeImageModel(const QString& id)
{
    // Opening a file for writing does not create its parent folder, so that has to exist first.
    QDir().mkpath(QFileInfo(ImageGenerationManager::downloadedModelsPath()).path());
    QFile file(ImageGenerationManager::downloadedModelsPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonArray{id}).toJson());
    file.close();
    ImageGenerationManager::shared().reloadBookkeeping();
}

// Puts exactly one row into each of conversations, messages and memories. The failed-wipe test
// relies on these counts of 1.
void fillStore(ModelContext* context)
{
    auto* conversation = new Conversation(QUuid::createUuid(), "Plans");
    context->insert(conversation);
    conversation->addMessage(new Message("I live in Porto", MessageRole::user));
    context->insert(
        new Memory(QUuid::createUuid(), "Lives in Porto", MemoryCategory::fact, conversation->id(), false));
    QString error;
    QVERIFY2(context->save(&error), qPrintable(error));
}

} // namespace

class SettingsModelTest : public QObject {
    Q_OBJECT
private slots:
    void modelsRowCountsEveryKindAndFollowsChanges()
    {
        SettingsModel model;
        // Needs untouched managers, so this case has to stay ahead of those that store models.
        QCOMPARE(model.modelsValue(), QString("0 downloaded"));
        QSignalSpy changed(&model, &SettingsModel::modelsChanged);
        ModelManager::shared().setDownloadedModels({"a", "b"}, {});
        storeImageModel("flux-tiny");
        QCOMPARE(ImageGenerationManager::shared().downloadedModels().size(), 1);
        storeImportedModel();
        // Three kinds of model change below the spy, so at least three signals are due. More are
        // allowed, since one change may be announced more than once.
        QVERIFY(changed.count() >= 3);
        // Two chat models, one image model and one imported model make 4. Emptying the chat set
        // then leaves 0 + 1 + 1 = 2.
        QCOMPARE(model.modelsValue(), QString("4 downloaded"));
        ModelManager::shared().setDownloadedModels({}, {});
        QCOMPARE(model.totalDownloadedModels(), 2);
    }

    void autoUnloadMenuAndOfflineIcon()
    {
        SettingsModel model;
        // The two lists run in parallel: the label at an index belongs to the seconds at that
        // index, and 0 seconds stands for Never.
        const QStringList labels = {"2 minutes", "10 minutes", "1 hour", "Never"};
        const QList<int> seconds = {120, 600, 3600, 0};
        model.setIdleTimeoutSeconds(0);
        QCOMPARE(model.idleTimeoutLabel(), QString("Never"));
        const QVariantList options = model.idleTimeoutOptions();
        QCOMPARE(options.size(), 4);
        for (int i = 0; i < 4; ++i) {
            const QVariantMap option = options.at(i).toMap();
            QCOMPARE(option.value("label").toString(), labels.at(i));
            QCOMPARE(option.value("seconds").toInt(), seconds.at(i));
            // Exactly one entry may be checked. With 0 held, that is the last one, and 120, 600
            // and 3600 stay unchecked.
            QCOMPARE(option.value("checked").toBool(), seconds.at(i) == 0);
        }
        // Choosing the case already held is assigned again.
        QSignalSpy chosen(&model, &SettingsModel::idleTimeoutChosen);
        model.chooseIdleTimeout(0);
        QCOMPARE(chosen.count(), 1);

        QCOMPARE(model.networkSymbol(), QString("wifi"));
        model.setOfflineMode(true);
        QCOMPARE(model.networkSymbol(), QString("wifi.slash"));
        QCOMPARE(SettingsModel::versionText(), QString("1.0.0"));
        QVERIFY(SettingsModel::privacyAddress().endsWith("/privacy.html"));
    }

    void deleteAllDataEmptiesTheStoreJobsAndModelsInOrder()
    {
        StoreFixture store;
        fillStore(store.context());
        // The settings model is handed no store of its own, so the test's store is made the shared
        // one before the wipe.
        MemoryManager::shared().setModelContext(store.context());
        ModelManager::shared().setDownloadedModels({"chat-model"}, {});
        storeImageModel("flux-tiny");
        QCOMPARE(ImageGenerationManager::shared().downloadedModels().size(), 1);
        const CustomModel imported = storeImportedModel();
        BackgroundTaskQueue::shared().enqueueMemoryCompaction();
        auto* held = new Message("Remember that I like tea", MessageRole::user);
        MemoryExtractionAgent::shared().bufferMessage(*held, QUuid::createUuid());
        // Deleted while its text is still buffered: the buffer must not depend on this object
        // staying alive.
        delete held;
        UserDefaults::standard().setValue("isOfflineMode", true);

        SettingsModel model;
        // Only asks for confirmation. The deletion itself starts with deleteAllData().
        model.requestDeleteAllData();
        QVERIFY(model.showDeleteConfirmation());
        QSignalSpy deleted(&model, &SettingsModel::dataDeleted);
        ConsoleCapture console;
        model.deleteAllData();
        // Checked before waiting for the folder disposal: the signal comes within deleteAllData()
        // and does not depend on the folders being gone.
        QCOMPARE(deleted.count(), 1);
        // Folders are disposed of in the background, so the checks on disk below need this wait.
        FolderDisposal::shared().waitForDone();
        QVERIFY(!model.showDeleteConfirmation());
        QVERIFY(model.deleteError().isEmpty());

        // Read from the database file by its path rather than through the context, so the rows
        // must be gone from disk and not just from memory.
        for (const char* table : {"conversations", "messages", "memories"})
            QCOMPARE(StoreFixture::rawColumn(store.path(), QString("SELECT COUNT(*) FROM %1").arg(table)),
                     QVariantList{0});
        QVERIFY(BackgroundTaskQueue::shared().pendingTasks().isEmpty());
        QVERIFY(MemoryExtractionAgent::shared().bufferedMessages().isEmpty());
        QVERIFY(ModelManager::shared().downloadedModels().isEmpty());
        QVERIFY(ImageGenerationManager::shared().downloadedModels().isEmpty());
        QVERIFY(CustomModelManager::shared().customModels().isEmpty());
        QVERIFY(!QDir(CustomModelManager::customModelsDirectory())
                     .exists(imported.id.toString(QUuid::WithoutBraces).toUpper()));
        // The settings stay.
        QCOMPARE(UserDefaults::standard().value("isOfflineMode"), QVariant(true));

        const QStringList order = {
            "[Settings] Deleted all conversations", "[Settings] Deleted all LLM models",
            "[Settings] Deleted all ImageGen models", "[Settings] Deleted all Custom models"};
        // indexOf gives -1 for a missing line, so starting at -1 makes a missing first line fail
        // too. Positions have to rise: 2, 5, 6, 9 passes, while 2, 6, 5 fails at the third line.
        qsizetype last = -1;
        for (const QString& line : order) {
            const qsizetype at = console.lines().indexOf(line);
            QVERIFY2(at > last, qPrintable(line));
            last = at;
        }
    }

    void aFailedStoreWipeIsShownAndDeletesNothing()
    {
        StoreFixture store;
        fillStore(store.context());
        MemoryManager::shared().setModelContext(store.context());
        ModelManager::shared().setDownloadedModels({"chat-model"}, {});
        // The file refuses to let memories go: the one transaction must take nothing.
        StoreFixture::rawColumn(store.path(), "CREATE TRIGGER keep BEFORE DELETE ON memories "
                                              "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");

        SettingsModel model;
        QSignalSpy deleted(&model, &SettingsModel::dataDeleted);
        ConsoleCapture console;
        model.deleteAllData();
        // dataDeleted stands for success, so a failed wipe must not emit it.
        QCOMPARE(deleted.count(), 0);
        QVERIFY2(model.deleteError().contains("disk says no"), qPrintable(model.deleteError()));
        QVERIFY(
            console.lines().contains("[Settings] Failed to delete conversations: " + model.deleteError()));
        QVERIFY(!console.lines().contains("[Settings] Deleted all conversations"));
        // Every table still holds the one row from fillStore. Rows deleted before the trigger
        // fired have to come back with the rollback.
        for (const char* table : {"conversations", "messages", "memories"})
            QCOMPARE(StoreFixture::rawColumn(store.path(), QString("SELECT COUNT(*) FROM %1").arg(table)),
                     QVariantList{1});
        // Models go only after the store has been emptied, so a failure there leaves the chat
        // model listed.
        QCOMPARE(ModelManager::shared().downloadedModels(), QSet<QString>{"chat-model"});
        model.dismissDeleteError();
        QVERIFY(model.deleteError().isEmpty());
    }
};

QTEST_GUILESS_MAIN(SettingsModelTest)
#include "SettingsModelTest.moc"
