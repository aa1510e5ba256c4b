/*
 * Drives AppState through model selection, navigation, conversation switching and the onboarding
 * reset, on top of process-wide singletons for the engine, the catalog, the image models and the
 * imported models. initTestCase seeds those once, with a scripted runtime in the engine and a fake
 * hub behind HF_ENDPOINT. A typical test builds its own AppState, starts a selection, waits for
 * its completion callback, then compares state, console lines and the number of folders the
 * runtime has loaded. Because the singletons outlive each AppState, init empties the engine before
 * every test, while load statuses and stored defaults carry over from one test to the next.
 */
#include "App/AppState.h"
#include "ConsoleCapture.h"
#include "Core/AI/CustomModelManager.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Memory/MemoryExtractionAgent.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Network/NetworkMonitor.h"
#include "Core/Services/UserDefaults.h"
#include "EngineTestSupport.h"
#include "FakePathSource.h"
#include "ModelFixtures.h"
#include "ScriptedRuntime.h"
#include "fake_hub/FakeHub.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace fs = std::filesystem;

namespace {

// The upper-case spelling matters: tests compare this text literally with the current model id and
// the folder path, while QUuid::toString() would give lower case.
const QString kTextUuid = QStringLiteral("3C1D2E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F");
// Gets a record but no folder, so that loading it has to fail.
const QString kMissingUuid = QStringLiteral("9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D");
const QString kImageUuid = QStringLiteral("6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8");

// Returns a copy, so a test that wants to see a changed load status has to call this again after
// the selection. The lookup result is dereferenced unchecked: the uuid must be one of the records
// stored in initTestCase.
CustomModel imported(const QString& uuid)
{
    return *CustomModelManager::shared().model(QUuid::fromString(uuid));
}

// Gives adoptLoadedModel something to hold, so a test can start with an occupied engine and watch
// an image selection empty it.
class LoadedStub : public LoadedLanguageModel {};

// Runs a selection to its end.
template <typename Select> void runSelection(Select select)
{
    // A flag set by the callback, not a signal wait, so a selection that ends before the wait
    // begins is not missed. If the callback does not come, QVERIFY records the failure and returns
    // from this helper only; the calling test goes on to its next line.
    bool ended = false;
    select([&ended] { ended = true; });
    QVERIFY(waitFor([&] { return ended; }));
}

} // namespace

// Selecting catalog, imported and image models, and the navigation operations.
class ModelSelectionTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_hubRoot;
    // Declared after m_hubRoot and therefore destroyed before it, while the folder it was given
    // still exists.
    std::unique_ptr<fakehub::FakeHub> m_hub;
    // Shared with the engine through setRuntime. The tests keep this pointer to hold loads at
    // loadGate and to read which folders were loaded.
    std::shared_ptr<ScriptedRuntime> m_runtime = std::make_shared<ScriptedRuntime>();
    LLMEngine& engine() { return LLMEngine::shared(); }

private slots:
    // The network source, the secret store, the hub address and the runtime are all in place
    // before a test builds the first AppState. Anything added here that replaces a shared service
    // belongs before that point too.
    void initTestCase()
    {
        NetworkMonitor::useSourceForShared(std::make_unique<FakePathSource>(FakePathSource::online()));
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        const fs::path root = m_hubRoot.path().toStdString();
        writeTinyModel(root / "mlx-community" / "chat-a");
        writeTinyModel(root / "mlx-community" / "chat-b");
        writeTinyModel(root / "mlx-community" / "chat-broken");
        // chat-broken stays in the catalog and in the downloaded list, but its folder lacks the
        // tokenizer. Its selection therefore gets past the download check and fails during the
        // load.
        fs::remove(root / "mlx-community" / "chat-broken" / "tokenizer.json");
        m_hub = std::make_unique<fakehub::FakeHub>(root);
        m_hub->start();
        qputenv("HF_ENDPOINT", QByteArray::fromStdString(m_hub->baseUrl()));
        engine().setRuntime(m_runtime);

        using C = MLXModel::ModelCategory;
        ModelManager& models = ModelManager::shared();
        // The two absent entries are in the catalog but in no downloaded list. That keeps "not
        // downloaded", which opens the hub, apart from "not found", which the id "nowhere" covers.
        models.applyCatalog({catalogModel("chat-a", C::chat), catalogModel("chat-b", C::chat),
                             catalogModel("chat-broken", C::chat), catalogModel("chat-absent", C::chat),
                             catalogModel("paint", C::creative), catalogModel("paint-absent", C::creative)});
        models.setDownloadedModels({"chat-a", "chat-b", "chat-broken"}, {});

        // Downloaded image models are kept apart from the language models above, as a JSON array
        // of ids in a file. The folder has to be made first because QFile::open does not create
        // missing parents.
        QDir().mkpath(QFileInfo(ImageGenerationManager::downloadedModelsPath()).path());
        QFile images(ImageGenerationManager::downloadedModelsPath());
        QVERIFY(images.open(QIODevice::WriteOnly));
        images.write(QJsonDocument(QJsonArray{"paint"}).toJson());
        // Closing flushes the buffered text, so the reload on the next line reads a complete file.
        images.close();
        ImageGenerationManager::shared().reloadBookkeeping();

        // Started before the records exist, so its start-up clean-up keeps the one without a folder.
        CustomModelManager::shared();
        UserDefaults::standard().setValue(
            CustomModelManager::storageKey,
            QJsonDocument(QJsonArray{customRecord(kTextUuid, "text", "Tiny Text"),
                                     customRecord(kMissingUuid, "text", "Gone Text"),
                                     customRecord(kImageUuid, "imageGen", "Paint Local")})
                .toJson(QJsonDocument::Compact));
        // The manager is already running at this point, so the records just stored need this
        // explicit load to reach it.
        CustomModelManager::shared().loadFromDisk();
        // Only the text record gets a folder. The image record has none either, yet its selection
        // is expected to succeed.
        writeTinyModel(QDir(CustomModelManager::customModelsDirectory()).filePath(kTextUuid).toStdString());
    }

    // Runs before each test function, and before each row of a data-driven one.
    void init()
    {
        // Opened first, so that a load still held at the gate by a test that stopped half-way can
        // move on before the engine is unloaded and reset.
        m_runtime->loadGate.open();
        engine().unloadModel();
        engine().forceResetState();
    }

    // An unknown id must still call the completion callback, or runSelection would time out.
    // Unlike an entry that is merely not downloaded, it does not open the hub: the screen stays at
    // onboarding, where a fresh AppState starts.
    void lookupMissChangesNothing()
    {
        AppState state;
        const QString before = state.currentModelId();
        state.setSelectedConversationId(QUuid::createUuid());
        const auto conversation = state.selectedConversationId();
        ConsoleCapture console;
        runSelection([&](auto done) { state.selectModel("nowhere", done); });
        // Compares the full list instead of searching it, so one extra console line also fails the
        // test.
        QCOMPARE(console.lines(), QStringList({"[AppState] selectModel called with: nowhere",
                                               "[AppState] Model not found in availableModels: nowhere"}));
        QCOMPARE(state.currentModelId(), before);
        QCOMPARE(state.selectedConversationId(), conversation);
        QCOMPARE(state.currentScreen(), AppState::Screen::onboarding);
    }

    void modelsNotOnDiskOpenTheHub_data()
    {
        // One row for each kind of catalog model, since language and image entries are refused
        // with different wording.
        QTest::addColumn<QString>("modelId");
        QTest::addColumn<QString>("line");
        QTest::newRow("language") << "chat-absent"
                                  << "[AppState] Model not downloaded: chat-absent";
        QTest::newRow("image") << "paint-absent"
                               << "[AppState] Image gen model not downloaded: paint-absent";
    }
    void modelsNotOnDiskOpenTheHub()
    {
        QFETCH(QString, modelId);
        QFETCH(QString, line);
        AppState state;
        // Set beforehand so the test can tell that opening the hub records the screen the user
        // came from.
        state.showScreen(AppState::Screen::settings);
        const QString before = state.currentModelId();
        // The runtime is shared by all tests and keeps its list of loads, so the count is compared
        // with its earlier value, not with zero.
        const std::size_t loads = m_runtime->loadedFolders().size();
        ConsoleCapture console;
        runSelection([&](auto done) { state.selectModel(modelId, done); });
        QVERIFY(console.contains(line));
        QCOMPARE(state.currentScreen(), AppState::Screen::modelHub);
        QCOMPARE(state.previousScreen(), AppState::Screen::settings);
        QVERIFY(!state.isModelLoading());
        // A model that is not on disk is answered by navigation, not by an error.
        QVERIFY(!state.loadError());
        QCOMPARE(state.currentModelId(), before);
        QCOMPARE(m_runtime->loadedFolders().size(), loads);
    }

    // Makes three selections on one AppState: chat-a from a placeholder id, chat-b, then chat-b
    // again. The first two change the id and drop the conversation; the third loads again but
    // keeps it.
    void catalogLanguageModelLoadsAndClearsConversationOnlyWhenTheIdChanges()
    {
        AppState state;
        QList<double> progress;
        connect(&state, &AppState::modelLoadProgressChanged, this,
                [&] { progress.append(state.modelLoadProgress()); });
        // Any id other than chat-a would do. It makes the first selection count as a change, which
        // is what clears the conversation set below.
        state.setCurrentModelId("loading-models");
        const QUuid conversation = QUuid::createUuid();
        state.setSelectedConversationId(conversation);

        ConsoleCapture console;
        runSelection([&](auto done) { state.selectModel("chat-a", done); });
        QCOMPARE(state.currentModelId(), QStringLiteral("chat-a"));
        QVERIFY(state.isModelLoaded());
        QVERIFY(!state.isModelLoading());
        QCOMPARE(state.modelLoadProgress(), 1.0);
        QVERIFY(!state.selectedConversationId());
        QCOMPARE(engine().currentModelId(), QStringLiteral("mlx-community/chat-a"));
        QVERIFY(console.contains("[AppState] Found model: CHAT-A (mlx-community/chat-a) category: chat"));
        QVERIFY(console.contains("[AppState] Loading model: mlx-community/chat-a"));
        const int cleared = console.indexOf("[AppState] Cleared conversation for new model");
        QVERIFY(cleared >= 0);
        // The conversation has to be cleared before the success line is written, so the positions
        // of the two lines are compared, not just their presence.
        QVERIFY(cleared < console.indexOf("[AppState] ✅ Model loaded: CHAT-A"));
        QCOMPARE(progress.last(), 1.0);
        // Equal neighbours pass, so a repeated value is fine; a step backwards fails.
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));

        // The engine announces the new model before the selection ends: the
        // conversation is still cleared for the other model.
        state.setSelectedConversationId(conversation);
        runSelection([&](auto done) { state.selectModel("chat-b", done); });
        QCOMPARE(state.currentModelId(), QStringLiteral("chat-b"));
        QVERIFY(!state.selectedConversationId());

        // The same model again reloads it and keeps the conversation.
        state.setSelectedConversationId(conversation);
        // The first two selections logged the "Cleared conversation" line, so the capture must be
        // emptied for the negative check below to speak about the third one only.
        console.clear();
        runSelection([&](auto done) { state.selectModel("chat-b", done); });
        QCOMPARE(state.selectedConversationId(), conversation);
        QVERIFY(!console.contains("[AppState] Cleared conversation for new model"));
        QVERIFY(console.contains("[AppState] ✅ Model loaded: CHAT-B"));
    }

    // Loads chat-a first so there is something to lose. After chat-broken fails, the id, the
    // loaded flag and the conversation must still be those of chat-a, with loadError as the
    // visible trace of the attempt.
    void failedLoadKeepsTheCurrentModel()
    {
        AppState state;
        runSelection([&](auto done) { state.selectModel("chat-a", done); });
        const QUuid conversation = QUuid::createUuid();
        state.setSelectedConversationId(conversation);
        ConsoleCapture console;
        runSelection([&](auto done) { state.selectModel("chat-broken", done); });
        QVERIFY(!state.isModelLoading());
        QVERIFY(state.isModelLoaded());
        QCOMPARE(state.currentModelId(), QStringLiteral("chat-a"));
        QCOMPARE(state.selectedConversationId(), conversation);
        // Checked for presence before the next lines dereference it.
        QVERIFY(state.loadError());
        QVERIFY(!state.loadError()->isEmpty());
        QVERIFY(console.contains("[AppState] ❌ Failed to load model: " + *state.loadError()));
    }

    // Holds the first load at the closed gate, tries a catalog and an imported selection
    // meanwhile, then opens the gate and lets the first one finish as if nothing had happened.
    void selectionRefusedWhileLoadingLeavesTheRunningLoadAlone()
    {
        AppState state;
        m_runtime->loadGate.close();
        bool firstEnded = false;
        state.selectModel("chat-a", [&] { firstEnded = true; });
        // One waiter shows that the load has reached the runtime; before that, the later
        // selections might not meet a running load.
        QVERIFY(waitFor([&] { return m_runtime->loadGate.waiting() == 1; }));
        // Delivers the updates the first load has already queued. Left pending, they would arrive
        // after the spies are set up and be counted against the refused selections.
        drainEvents();
        QVERIFY(state.isModelLoading());
        const double progress = state.modelLoadProgress();

        QSignalSpy loading(&state, &AppState::isModelLoadingChanged);
        QSignalSpy progressed(&state, &AppState::modelLoadProgressChanged);
        const CustomModel text = imported(kTextUuid);
        // Both calls return while the gate is still closed, which shows that a refused selection
        // ends by itself and does not wait for the running load.
        runSelection([&](auto done) { state.selectModel("chat-b", done); });
        runSelection([&](auto done) { state.selectCustomModel(text, done); });
        QCOMPARE(loading.count(), 0);
        QCOMPARE(progressed.count(), 0);
        QVERIFY(state.isModelLoading());
        QCOMPARE(state.modelLoadProgress(), progress);
        QCOMPARE(state.loadError(), LLMError::alreadyLoading().errorDescription());
        // Another model's load does not make the imported one broken.
        QCOMPARE(imported(kTextUuid).loadStatus, text.loadStatus);

        m_runtime->loadGate.open();
        QVERIFY(waitFor([&] { return firstEnded; }));
        QCOMPARE(state.currentModelId(), QStringLiteral("chat-a"));
        QVERIFY(!state.isModelLoading());
        QCOMPARE(state.modelLoadProgress(), 1.0);
    }

    void catalogImageModelIsMarkedWithoutLoading()
    {
        AppState state;
        // Occupies the engine, so the isModelLoaded check after the selection proves that choosing
        // an image model unloads the language model.
        engine().adoptLoadedModel(std::make_shared<LoadedStub>(), "mlx-community/chat-a", false);
        state.setSelectedConversationId(QUuid::createUuid());
        const std::size_t loads = m_runtime->loadedFolders().size();
        ConsoleCapture console;
        runSelection([&](auto done) { state.selectModel("paint", done); });
        QVERIFY(!engine().isModelLoaded());
        QCOMPARE(m_runtime->loadedFolders().size(), loads);
        QCOMPARE(state.currentModelId(), QStringLiteral("paint"));
        // AppState reports the image model as loaded although the engine holds nothing: for image
        // models the flag means selected and ready, not held in memory.
        QVERIFY(state.isModelLoaded());
        QCOMPARE(state.modelLoadProgress(), 1.0);
        QVERIFY(!state.selectedConversationId());
        // Cuts off whatever was logged before the selecting line, then requires exactly these
        // three lines up to the end, in this order.
        QCOMPARE(console.lines().mid(console.indexOf("[AppState] Selecting catalog image gen model: PAINT")),
                 QStringList({"[AppState] Selecting catalog image gen model: PAINT",
                              "[AppState] Cleared conversation for new image gen model",
                              "[AppState] ✅ Image gen model selected: PAINT"}));
    }

    void importedTextModelLoadsFromItsFolder()
    {
        AppState state;
        ConsoleCapture console;
        runSelection([&](auto done) { state.selectCustomModel(imported(kTextUuid), done); });
        const QString folder = QDir(CustomModelManager::customModelsDirectory()).filePath(kTextUuid);
        QVERIFY(console.contains("[AppState] selectCustomModel called: Tiny Text (type: text)"));
        QVERIFY(console.contains("[AppState] Loading custom model from: " + folder));
        // The last entry belongs to this selection; earlier ones come from other tests. The full
        // path is compared, so the folder name must match the upper-case uuid.
        QCOMPARE(QString::fromStdString(m_runtime->loadedFolders().back().string()), folder);
        QCOMPARE(state.currentModelId(), "custom:" + kTextUuid);
        QVERIFY(state.isModelLoaded());
        // Read again from the manager, as the copy passed to the selection would not show the
        // change from the stored "unknown".
        QCOMPARE(imported(kTextUuid).loadStatus, CustomModel::LoadStatus::working);
        QVERIFY(console.contains("[AppState] Cleared conversation for new custom model"));
        QVERIFY(console.contains("[AppState] ✅ Custom model loaded: Tiny Text"));
    }

    // The failure is recorded twice with the same text: in AppState's loadError and in the
    // record's errorMessage. A selection refused because another load is running leaves the
    // record's status alone.
    void importedModelWithoutFolderIsMarkedBroken()
    {
        AppState state;
        const QString before = state.currentModelId();
        runSelection([&](auto done) { state.selectCustomModel(imported(kMissingUuid), done); });
        QVERIFY(!state.isModelLoading());
        QCOMPARE(state.currentModelId(), before);
        QVERIFY(state.loadError());
        const CustomModel after = imported(kMissingUuid);
        QCOMPARE(after.loadStatus, CustomModel::LoadStatus::broken);
        QCOMPARE(after.errorMessage, state.loadError());
    }

    // Follows the same path as a catalog image model, with the "custom:" id and a record to mark
    // as working. No folder exists for this record, so success also shows that none is needed
    // here.
    void importedImageModelIsMarkedWithoutLoading()
    {
        AppState state;
        engine().adoptLoadedModel(std::make_shared<LoadedStub>(), "mlx-community/chat-a", false);
        const std::size_t loads = m_runtime->loadedFolders().size();
        ConsoleCapture console;
        runSelection([&](auto done) { state.selectCustomModel(imported(kImageUuid), done); });
        QVERIFY(!engine().isModelLoaded());
        QCOMPARE(m_runtime->loadedFolders().size(), loads);
        QCOMPARE(state.currentModelId(), "custom:" + kImageUuid);
        QVERIFY(state.isModelLoaded());
        QCOMPARE(imported(kImageUuid).loadStatus, CustomModel::LoadStatus::working);
        QVERIFY(console.contains("[AppState] Cleared conversation for new custom image gen model"));
        QVERIFY(console.contains("[AppState] ✅ Image gen model selected: Paint Local"));
    }

    // Goes chat, settings, memorySettings, then back twice, which must give settings and then
    // chat. The sidebar is opened again before the first step back because goBack has to close it
    // just as showScreen does.
    void navigationRemembersOneScreenAndClosesTheSidebar()
    {
        AppState state;
        state.setCurrentScreen(AppState::Screen::chat);
        state.toggleSidebar();
        QVERIFY(state.isSidebarOpen());
        state.showScreen(AppState::Screen::settings);
        QVERIFY(!state.isSidebarOpen());
        state.showScreen(AppState::Screen::memorySettings);
        state.toggleSidebar();
        state.goBack();
        QCOMPARE(state.currentScreen(), AppState::Screen::settings);
        QVERIFY(!state.isSidebarOpen());
        state.goBack();
        QCOMPARE(state.currentScreen(), AppState::Screen::chat);
    }

    void selectingAnotherConversationFlushesTheMemoryBuffer()
    {
        AppState state;
        MemoryExtractionAgent& agent = MemoryExtractionAgent::shared();
        const QUuid first = QUuid::createUuid();
        state.selectConversation(first);
        agent.bufferMessage(Message("I live in Lyon, France", MessageRole::user), first);
        // The agent is shared, so a count of one also relies on no earlier test having left a
        // message in the buffer.
        QCOMPARE(agent.bufferedMessages().size(), 1);

        state.toggleSidebar();
        state.selectConversation(first); // already shown: nothing happens
        QCOMPARE(agent.bufferedMessages().size(), 1);
        QVERIFY(state.isSidebarOpen());

        // Choosing no conversation counts as a switch as well: it flushes the buffer and closes
        // the sidebar, which the repeated selection above left untouched.
        state.selectConversation(std::optional<QUuid>());
        QVERIFY(agent.bufferedMessages().isEmpty());
        QVERIFY(!state.selectedConversationId());
        QVERIFY(!state.isSidebarOpen());
    }

    void resetOnboardingKeepsTheModelId()
    {
        AppState state;
        // Id and loaded flag are set directly, without a load, because only the reset is under
        // test.
        state.setCurrentModelId("chat-a");
        state.setModelLoaded(true);
        UserDefaults::standard().setValue("hasCompletedOnboarding", true);
        state.setCurrentScreen(AppState::Screen::settings);
        ConsoleCapture console;
        state.resetOnboarding();
        QCOMPARE(state.currentScreen(), AppState::Screen::onboarding);
        QVERIFY(!state.isModelLoaded());
        QCOMPARE(state.currentModelId(), QStringLiteral("chat-a"));
        // The flag must be stored as false; removing the key would not satisfy this comparison.
        QCOMPARE(UserDefaults::standard().value("hasCompletedOnboarding"), QVariant(false));
        QVERIFY(console.contains("[AppState] Onboarding reset!"));
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_MAIN(ModelSelectionTest)
#include "ModelSelectionTest.moc"
