/*
 * Exercises the application's central state object: its starting values, what it reads from and
 * writes to the stored defaults, and the name, mode and prompt it derives from the current model
 * id. Each state is built locally, but the defaults, model catalog, registry of imported models,
 * engine and notification center behind it are shared by the whole process. A test therefore
 * prepares those first, then constructs the state and compares. Qt Test runs the slots in
 * declaration order, and some expectations lean on that: the first test needs a catalog nobody has
 * filled yet, and the registry seeded in initTestCase serves the later ones.
 */
#include "App/AppState.h"
#include "ConsoleCapture.h"
#include "Core/AI/CustomModelManager.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Network/NetworkMonitor.h"
#include "Core/Services/Clock.h"
#include "Core/Services/NotificationCenter.h"
#include "Core/Services/UserDefaults.h"
#include "FakePathSource.h"
#include "ModelFixtures.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

namespace {

const QString kVisionUuid = QStringLiteral("0B7C2E4A-1F3D-4C5B-9A8E-7D6C5B4A3F21");
const QString kImageUuid = QStringLiteral("6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8");

// Adds nothing to its base class; it only gives the engine an object to hold, so that a row can
// pretend a model is loaded without reading any weights.
class LoadedStub : public LoadedLanguageModel {};

} // namespace

class AppStateTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Replaces the network source before the first AppState exists, so results don't depend on
        // the connection of the machine running the tests.
        NetworkMonitor::useSourceForShared(std::make_unique<FakePathSource>(FakePathSource::online()));
        // The order of the two records matters later: loadStatusIsRecordedInTheRegistry expects
        // the vision model as the first of two stored entries.
        UserDefaults::standard().setValue(
            CustomModelManager::storageKey,
            QJsonDocument(QJsonArray{customRecord(kVisionUuid, "vlm", "Pixie-VL", "Pixie-VL (Custom)"),
                                     customRecord(kImageUuid, "imageGen", "Paint", "Paint (Custom)")})
                .toJson(QJsonDocument::Compact));
        CustomModelManager::shared(); // reads the registry once, as at launch
        // The registry keeps both models in memory from here on. With the key gone, finding it in
        // the defaults again means the registry itself has written it.
        UserDefaults::standard().remove(CustomModelManager::storageKey);
    }

    void creationStoresNothing()
    {
        UserDefaults& defaults = UserDefaults::standard();
        // The file is deleted first and the defaults reloaded after, so that no value from an
        // earlier run survives in memory either. A file found after construction could then only
        // come from the constructor.
        QFile::remove(defaults.filePath());
        defaults.reload();
        // Capture and spy have to exist before the state, because what is checked is the output
        // and the posts of its constructor.
        ConsoleCapture console;
        QSignalSpy posted(&NotificationCenter::shared(), &NotificationCenter::posted);
        AppState state;
        QVERIFY(!QFile::exists(defaults.filePath()));
        QCOMPARE(posted.count(), 0);
        // No catalog has been applied in this process yet, so the default choice ends at a
        // placeholder id. Later tests fill the shared catalog, which is why this one comes first.
        QCOMPARE(state.currentModelId(), QStringLiteral("loading-models"));
        QCOMPARE(state.currentScreen(), AppState::Screen::onboarding);
        QVERIFY(!state.isOfflineMode());
        QCOMPARE(state.sidebarWidth(), 280.0);
        // The catalog service, created by the default-model choice, logs its own start.
        QStringList appLines = console.lines();
        appLines.removeIf([](const QString& line) { return line.startsWith("[ModelManager]"); });
        QCOMPARE(appLines, (QStringList{"[AppState] Init - hasCompletedOnboarding: false",
                                        "[AppState] Showing onboarding screen"}));
    }

    void completedOnboardingStartsInChat()
    {
        UserDefaults::standard().setValue("hasCompletedOnboarding", true);
        ConsoleCapture console;
        AppState state;
        QCOMPARE(state.currentScreen(), AppState::Screen::chat);
        // The previous screen starts out as chat too, not as onboarding, so going back from the
        // first screen can't reopen a finished onboarding.
        QCOMPARE(state.previousScreen(), AppState::Screen::chat);
        // Compared without filtering out the catalog service's lines: the shared service was
        // already created in creationStoresNothing and doesn't log its start a second time.
        QCOMPARE(console.lines(), (QStringList{"[AppState] Init - hasCompletedOnboarding: true",
                                               "[AppState] Skipping onboarding, going to chat"}));
        // The defaults outlive this test, so the flag is taken out again to let later states start
        // from onboarding.
        UserDefaults::standard().remove("hasCompletedOnboarding");
    }

    void idleTimeoutFromStoredSeconds_data()
    {
        QTest::addColumn<QVariant>("stored"); // invalid: absent
        QTest::addColumn<AppState::IdleTimeout>("timeout");
        // Absent and 0 must stay apart: code that read a missing key as the number 0 would turn
        // the two-minute default into never.
        QTest::newRow("absent") << QVariant() << AppState::IdleTimeout::twoMinutes;
        QTest::newRow("0 is never") << QVariant(0) << AppState::IdleTimeout::never;
        QTest::newRow("600") << QVariant(600) << AppState::IdleTimeout::tenMinutes;
        QTest::newRow("3600") << QVariant(3600) << AppState::IdleTimeout::oneHour;
        QTest::newRow("120") << QVariant(120) << AppState::IdleTimeout::twoMinutes;
        // A stored number outside the known delays gives the same result as no number: 45 ends as
        // twoMinutes, neither rounded to a neighbour nor taken as it is.
        QTest::newRow("45 is not a case") << QVariant(45) << AppState::IdleTimeout::twoMinutes;
    }
    void idleTimeoutFromStoredSeconds()
    {
        QFETCH(QVariant, stored);
        QFETCH(AppState::IdleTimeout, timeout);
        // Cleared for each row, since the absent row stores nothing itself and would otherwise see
        // the value of the row before.
        UserDefaults::standard().remove("idleTimeoutSeconds");
        if (stored.isValid())
            UserDefaults::standard().setValue("idleTimeoutSeconds", stored);
        AppState state;
        QCOMPARE(state.idleTimeout(), timeout);
        // For the absent row both sides are invalid variants, so the key must still be missing.
        // For 45 the store must still say 45, although the state holds 120 seconds.
        QCOMPARE(UserDefaults::standard().value("idleTimeoutSeconds"), stored); // not written back
    }

    void idleTimeoutRawValues()
    {
        QCOMPARE(AppState::idleTimeoutFromRawValue(3600), AppState::IdleTimeout::oneHour);
        QCOMPARE(AppState::idleTimeoutFromRawValue(0), AppState::IdleTimeout::never);
        // The conversion reports an unknown number as no value at all. The fallback to two minutes
        // seen in the previous test is thus added when the state is built and not by this
        // function.
        QVERIFY(!AppState::idleTimeoutFromRawValue(45));
    }

    void assigningIdleTimeoutStoresAndPosts()
    {
        AppState state;
        // Created after the state, so that only posts caused by the assignments below are counted.
        QSignalSpy posted(&NotificationCenter::shared(), &NotificationCenter::posted);
        state.setIdleTimeout(AppState::IdleTimeout::oneHour);
        QCOMPARE(UserDefaults::standard().value("idleTimeoutSeconds").toLongLong(), 3600);
        QCOMPARE(posted.count(), 1);
        // A post carries three arguments: the notification's name, a value, here the new timeout
        // as its enum type, and a map of extras, which stays empty for this one.
        QCOMPARE(posted[0][0].toString(), Notifications::idleTimeoutChanged);
        QCOMPARE(posted[0][1].value<AppState::IdleTimeout>(), AppState::IdleTimeout::oneHour);
        QVERIFY(posted[0][2].toMap().isEmpty());
        // The same value again is still an assignment.
        state.setIdleTimeout(AppState::IdleTimeout::oneHour);
        // The count is cumulative. A setter that returned early on an equal value would leave it
        // at 1, and listeners that restart a timer on the post would miss the second assignment.
        QCOMPARE(posted.count(), 2);
        UserDefaults::standard().remove("idleTimeoutSeconds");
    }

    void offlineFlagIsStoredOnEveryAssignment()
    {
        // Stored as true, the opposite of the starting value, so that a constructor which read the
        // key would be noticed.
        UserDefaults::standard().setValue("isOfflineMode", true);
        AppState state;
        QVERIFY(!state.isOfflineMode()); // the stored copy is never read back
        QSignalSpy changed(&state, &AppState::isOfflineModeChanged);
        state.setOfflineMode(false);
        QCOMPARE(UserDefaults::standard().value("isOfflineMode"), QVariant(false));
        // Writing and signalling follow different rules. The state was already false, so no change
        // is announced, yet the stored true has just been replaced by false.
        QCOMPARE(changed.count(), 0);
        state.setOfflineMode(true);
        QCOMPARE(UserDefaults::standard().value("isOfflineMode"), QVariant(true));
        QCOMPARE(changed.count(), 1);
        // A second object opened on the same path has to get the value from the file, which shows
        // that it has been written by now and has kept its boolean type rather than becoming a
        // number or text.
        QVERIFY(UserDefaults(UserDefaults::standard().filePath()).isBool("isOfflineMode"));
    }

    void sidebarWidthIsHeldInBounds_data()
    {
        // The width is limited to 200..400, and out-of-range input moves to the nearer limit
        // instead of being refused: 120 becomes 200, 900 becomes 400, and 333 passes unchanged.
        QTest::addColumn<qreal>("assigned");
        QTest::addColumn<qreal>("held");
        QTest::newRow("below") << 120.0 << 200.0;
        QTest::newRow("inside") << 333.0 << 333.0;
        QTest::newRow("above") << 900.0 << 400.0;
    }
    void sidebarWidthIsHeldInBounds()
    {
        QFETCH(qreal, assigned);
        QFETCH(qreal, held);
        AppState state;
        state.setSidebarWidth(assigned);
        QCOMPARE(state.sidebarWidth(), held);
    }

    void derivedModelValues_data()
    {
        QTest::addColumn<QString>("modelId");
        QTest::addColumn<bool>("catalogEmpty");
        QTest::addColumn<QString>("engineModel"); // empty: no model loaded
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("catalogEntry"); // id of currentModel, empty: none
        QTest::addColumn<QString>("customModel");  // displayName of currentCustomModel, empty: none
        QTest::addColumn<bool>("imageMode");
        QTest::addColumn<bool>("visionMode");

        // The return type is spelled out because a lambda would otherwise return by value, and
        // QTestData can't be copied; the streamed columns must land in the row Qt has registered.
        auto row = [](const char* tag) -> QTestData& { return QTest::newRow(tag); };
        row("catalog chat model") << "chat-1" << false << ""
                                  << "CHAT-1"
                                  << "chat-1"
                                  << "" << false << false;
        row("catalog vision model") << "vision-1" << false << ""
                                    << "VISION-1"
                                    << "vision-1"
                                    << "" << false << true;
        row("catalog image model") << "paint-1" << false << ""
                                   << "PAINT-1"
                                   << "paint-1"
                                   << "" << true << false;
        // An id starting with "custom:" is looked up in the registry seeded at the start, so there
        // is a custom model but no catalog entry. The record's type "vlm" is what switches vision
        // mode on.
        row("imported vision model") << "custom:" + kVisionUuid << false << ""
                                     << "Pixie-VL (Custom)"
                                     << ""
                                     << "Pixie-VL (Custom)" << false << true;
        // The registered id is in capitals and the one asked for isn't, so the match must not
        // depend on letter case.
        row("imported id in lower case") << "custom:" + kImageUuid.toLower() << false << ""
                                         << "Paint (Custom)"
                                         << ""
                                         << "Paint (Custom)" << true << false;
        // The catalog does hold chat-1, but the prefix decides: the remainder is not tried as a
        // catalog id, and the generic name is shown instead.
        row("imported id not a UUID") << "custom:chat-1" << false << ""
                                      << "Custom Model"
                                      << ""
                                      << "" << false << false;
        row("imported id not registered") << "custom:11111111-2222-3333-4444-555555555555" << false << ""
                                          << "Custom Model"
                                          << ""
                                          << "" << false << false;
        // The same id reads as still loading while the catalog is empty and as "No Model" once the
        // catalog has entries, as the next row shows.
        row("no models, empty catalog") << "error-no-models" << true << ""
                                        << "Loading..."
                                        << ""
                                        << "" << false << false;
        row("no models, catalog present") << "error-no-models" << false << ""
                                          << "No Model"
                                          << ""
                                          << "" << false << false;
        row("unknown id, nothing loaded") << "gone-model" << false << ""
                                          << "No Model"
                                          << ""
                                          << "" << false << false;
        // Only the part after the slash is displayed. The engine's model supplies a name here, but
        // neither a catalog entry nor a mode.
        row("unknown id, engine holds a hub model") << "gone-model" << false << "mlx-community/Tiny-Chat-4bit"
                                                    << "Tiny-Chat-4bit"
                                                    << ""
                                                    << "" << false << false;
        // Image mode comes from the image service's own list, so it is on even though the catalog
        // has no entry and the name falls back to "No Model".
        row("image list only") << "paint-retired" << false << ""
                               << "No Model"
                               << ""
                               << "" << true << false;
    }
    void derivedModelValues()
    {
        QFETCH(QString, modelId);
        QFETCH(bool, catalogEmpty);
        QFETCH(QString, engineModel);
        QFETCH(QString, name);
        QFETCH(QString, catalogEntry);
        QFETCH(QString, customModel);
        QFETCH(bool, imageMode);
        QFETCH(bool, visionMode);

        // The image service's list keeps a model the catalog no longer lists.
        ModelManager& models = ModelManager::shared();
        // The order of these steps builds the difference between the two lists: apply a catalog
        // with paint-retired, copy it to the image service, then replace the catalog by one
        // without it. Syncing after the second call would lose the model and break the last row.
        models.applyCatalog({catalogModel("paint-retired", MLXModel::ModelCategory::creative),
                             catalogModel("paint-1", MLXModel::ModelCategory::creative)});
        ImageGenerationManager::syncModelsFromBackend();
        if (catalogEmpty)
            models.applyCatalog({});
        else
            models.applyCatalog({catalogModel("chat-1", MLXModel::ModelCategory::chat),
                                 catalogModel("vision-1", MLXModel::ModelCategory::vision),
                                 catalogModel("paint-1", MLXModel::ModelCategory::creative)});
        // The engine is shared by all rows, so it is emptied first and filled only where the row
        // names a model.
        LLMEngine::shared().unloadModel();
        if (!engineModel.isEmpty())
            LLMEngine::shared().adoptLoadedModel(std::make_shared<LoadedStub>(), engineModel, false);

        AppState state;
        // Assigned after construction, because the constructor makes its own choice of a default
        // model from the catalog.
        state.setCurrentModelId(modelId);
        QCOMPARE(state.currentModelName(), name);
        QCOMPARE(state.currentModel() ? state.currentModel()->id : QString(), catalogEntry);
        QCOMPARE(state.currentCustomModel() ? state.currentCustomModel()->displayName : QString(),
                 customModel);
        QCOMPARE(state.isImageGenMode(), imageMode);
        QCOMPARE(state.isVLMMode(), visionMode);
        // Repeats two of the checks through the property system, the way views read them. A
        // missing catalog entry has to arrive there as an invalid variant, not as an empty object.
        QCOMPARE(state.property("currentModelName").toString(), name);
        QCOMPARE(state.property("currentModel").isValid(), !catalogEntry.isEmpty());
        LLMEngine::shared().unloadModel();
    }

    void derivedValuesAnnounceCatalogChanges()
    {
        ModelManager::shared().applyCatalog({});
        AppState state;
        // The id is chosen before any catalog lists it and is kept as it is, so the model can turn
        // up under it later.
        state.setCurrentModelId("chat-1");
        // Attached after the id was assigned; what it counts comes from the catalog change alone.
        QSignalSpy changed(&state, &AppState::currentModelChanged);
        // An empty catalog alone doesn't give "Loading..."; that text belongs to the
        // error-no-models id.
        QCOMPARE(state.currentModelName(), QStringLiteral("No Model"));
        ModelManager::shared().applyCatalog({catalogModel("chat-1", MLXModel::ModelCategory::chat)});
        // At least one signal is required and not an exact number, since the views only need to be
        // told to read again.
        QVERIFY(changed.count() >= 1);
        QCOMPARE(state.currentModelName(), QStringLiteral("CHAT-1"));
    }

    // Checks the idle side: no model is loaded and no generation has been started, so both flags
    // are down.
    void busyFlagsFollowTheEngine()
    {
        AppState state;
        QVERIFY(!state.isLLMBusy());
        QVERIFY(!state.isImageGenBusy());
    }

    void systemPromptBelongsToTheModeItWasSavedIn()
    {
        ModelManager::shared().applyCatalog({catalogModel("chat-1", MLXModel::ModelCategory::chat),
                                             catalogModel("vision-1", MLXModel::ModelCategory::vision),
                                             catalogModel("paint-1", MLXModel::ModelCategory::creative)});
        // Both keys go together: the prompt is one value and the mode it was saved in is the
        // other, and the state has to start with neither.
        UserDefaults::standard().remove("customSystemPrompt");
        UserDefaults::standard().remove("customPromptModelType");
        AppState state;
        state.setCurrentModelId("chat-1");
        const QString textPrompt = state.systemPrompt();
        // The exact length guards the middle of the text, which the check of its beginning doesn't
        // read.
        QCOMPARE(textPrompt.size(), 189);
        QVERIFY(
            textPrompt.startsWith("You are a helpful AI assistant. Be concise and direct.\n- Use markdown"));
        QVERIFY(!textPrompt.endsWith('\n'));

        state.setSystemPrompt("Answer like a pirate.");
        QCOMPARE(UserDefaults::standard().value("customPromptModelType").toString(), QStringLiteral("text"));

        struct Step {
            const char* modelId;
            QString prompt;
        };
        // The walk leaves the text model and returns to it. The last step shows that visiting the
        // other modes hides the saved prompt but doesn't discard it.
        const Step steps[] = {
            {"chat-1", "Answer like a pirate."},
            {"vision-1", "You are a vision AI assistant that can analyze and describe images."},
            {"paint-1", "You are an image generation AI that creates images from text descriptions."},
            {"chat-1", "Answer like a pirate."},
        };
        for (const Step& step : steps) {
            state.setCurrentModelId(step.modelId);
            QCOMPARE(state.systemPrompt(), step.prompt);
        }

        // Saved in vision mode, the text model gets its built-in prompt back.
        state.setCurrentModelId("vision-1");
        // There is one slot for a saved prompt, so this replaces the pirate one and changes the
        // mode tag to vision. Back on chat-1 the tag no longer fits, and the built-in text returns
        // instead of the earlier custom one.
        state.setSystemPrompt("Describe colours first.");
        QCOMPARE(UserDefaults::standard().value("customPromptModelType").toString(),
                 QStringLiteral("vision"));
        QCOMPARE(state.systemPrompt(), QStringLiteral("Describe colours first."));
        state.setCurrentModelId("chat-1");
        QCOMPARE(state.systemPrompt(), textPrompt);

        // Reset forgets the saved prompt and its mode; every mode has its built-in prompt.
        QSignalSpy changed(&state, &AppState::systemPromptChanged);
        state.resetSystemPrompt();
        // The signal is sent even though chat-1 was already showing its built-in prompt, so the
        // visible text is the same before and after the reset.
        QCOMPARE(changed.count(), 1);
        QVERIFY(!UserDefaults::standard().contains("customSystemPrompt"));
        QVERIFY(!UserDefaults::standard().contains("customPromptModelType"));
        state.setCurrentModelId("vision-1");
        QCOMPARE(state.systemPrompt(),
                 QStringLiteral("You are a vision AI assistant that can analyze and describe images."));
    }

    void loadStatusIsRecordedInTheRegistry()
    {
        // Times are stored as seconds counted from the start of 2001 in UTC. A clock set 1000
        // seconds past that moment makes the expected lastUsedAt exactly 1000.
        ManualClock clock(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).addSecs(1000));
        Clock::install(&clock);
        CustomModelManager& registry = CustomModelManager::shared();
        const QUuid id = QUuid::fromString(kVisionUuid);

        registry.updateLoadStatus(id, CustomModel::LoadStatus::broken, QStringLiteral("bad weights"));
        QCOMPARE(registry.model(id)->errorMessage.value_or(QString()), QStringLiteral("bad weights"));
        // A failed load records its message but doesn't count as a use, so there is no time stamp
        // until the model has worked.
        QVERIFY(!registry.model(id)->lastUsedAt);
        registry.updateLoadStatus(id, CustomModel::LoadStatus::working, std::nullopt);
        // Taken out before the local clock goes out of scope, as the installed pointer would
        // otherwise outlive it.
        Clock::install(nullptr);

        const QJsonArray stored =
            QJsonDocument::fromJson(UserDefaults::standard().dataValue(CustomModelManager::storageKey))
                .array();
        // An update of one model writes the whole registry, so the untouched image model must be
        // there as well.
        QCOMPARE(stored.size(), 2);
        const QJsonObject entry = stored[0].toObject();
        QCOMPARE(entry.value("id").toString(), kVisionUuid);
        QCOMPARE(entry.value("loadStatus").toString(), QStringLiteral("working"));
        QCOMPARE(entry.value("lastUsedAt").toDouble(), 1000.0);
        // Success clears the old message, and an absent value is left out of the record rather
        // than written as null.
        QVERIFY(!entry.contains("errorMessage"));

        // An id the registry does not hold changes and stores nothing.
        UserDefaults::standard().remove(CustomModelManager::storageKey);
        // The key has been removed just before, so its return would reveal even a write that
        // changed no model.
        registry.updateLoadStatus(QUuid::createUuid(), CustomModel::LoadStatus::working, std::nullopt);
        QVERIFY(!UserDefaults::standard().contains(CustomModelManager::storageKey));
    }
};

// No window is shown here, so a core application without the GUI is enough. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(AppStateTest)
#include "AppStateTest.moc"
