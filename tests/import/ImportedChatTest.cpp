/*
 * Takes models from a local fake Hub through the whole path: validate, import, select in AppState,
 * and generate with the shared LLMEngine. The tests run in the order they are declared and build
 * on each other: the first leaves its model imported and loaded, the second deletes that model,
 * and the third imports one the runtime cannot load. The manager and the engine are shared
 * objects, so their state carries over from test to test. The secret store and the network source
 * are replaced before any of this starts.
 */
#include "../app/FakePathSource.h"
#include "App/AppState.h"
#include "Core/AI/CustomModelManager.h"
#include "Core/AI/LLMEngine.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Network/NetworkMonitor.h"
#include "Features/ModelHub/ModelHubModel.h"
#include "ImportFixtures.h"
#include "Shared/JsonConventions.h"

#include <QSignalSpy>
#include <QtTest>

using namespace ImportFixtures;
using Kind = CustomModelImportState::Kind;

// An imported model is selected and chats through the engine like a catalog model; one whose
// architecture the runtime does not run fails to load and is marked broken.
class ImportedChatTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Hub> m_hub;
    CustomModelManager& manager() { return CustomModelManager::shared(); }

    // Validates and imports in one blocking step and returns the stored model. An input that does
    // not validate gives a default-constructed model, which the caller's next comparison then
    // catches.
    CustomModel imported(const QString& input)
    {
        manager().validateModel(input);
        // QVERIFY contains a plain return, which does not compile in a function that returns a
        // value. The lambda called on the spot gives it a void function to leave.
        [&] { QVERIFY(waitFor([&] { return manager().importState().kind != Kind::validating; })); }();
        if (manager().importState().kind != Kind::validated)
            return {};
        // Takes a copy, because the import replaces the state that holds this info.
        const CustomModelInfo info = *manager().importState().info;
        [&] {
            QVERIFY(manager().importModel(info));
            QVERIFY(waitFor([&] { return manager().importState().kind == Kind::completed; }));
        }();
        return *manager().importState().model;
    }

    // Turns the callback into a blocking call. The callback runs after a failed load too, so the
    // caller has to look at loadError().
    void select(AppState& state, const CustomModel& model)
    {
        bool done = false;
        state.selectCustomModel(model, [&done] { done = true; });
        QVERIFY(waitFor([&] { return done; }));
    }

private slots:
    void initTestCase()
    {
        NetworkMonitor::useSourceForShared(std::make_unique<FakePathSource>(FakePathSource::online()));
        // An in-memory store keeps the tests away from the user's real keychain.
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        m_hub = std::make_unique<Hub>();
        writeTinyRepo(m_hub->repo("mlx-community/tiny-chat"), 11);
        // A family the import accepts but the runtime does not run yet.
        writeTinyRepo(m_hub->repo("mlx-community/tiny-idefics3"), 12);
        // The stream is a temporary and is closed at the end of this statement, before the same
        // file is written again below.
        nlohmann::json config =
            nlohmann::json::parse(std::ifstream(m_hub->repo("mlx-community/tiny-idefics3") / "config.json"));
        // Only the family name changes. The weights and the other settings stay those of a working
        // model, so the load can fail on the architecture alone.
        config["model_type"] = "idefics3";
        writeFile(m_hub->repo("mlx-community/tiny-idefics3") / "config.json", config.dump());
        // Reports 1 TiB free, so the import does not depend on the machine's disk.
        manager().setFreeSpaceProvider([] { return std::optional<qint64>(qint64(1) << 40); });
        manager().setPhasePauses(0, 0);
    }

    void anImportedTextModelChats()
    {
        const CustomModel model = imported("tiny-chat");
        QCOMPARE(model.huggingFaceId, "mlx-community/tiny-chat");
        AppState state;
        select(state, model);
        QVERIFY2(!state.loadError(), state.loadError() ? qPrintable(*state.loadError()) : "");
        // Imported models share the id space of the catalog models. The "custom:" prefix and the
        // upper-case UUID without braces tell them apart.
        QCOMPARE(state.currentModelId(), "custom:" + model.id.toString(QUuid::WithoutBraces).toUpper());
        // Asks the manager again by id, as `model` is the copy made before the load and does not
        // follow later changes.
        QCOMPARE(manager().model(model.id)->loadStatus, CustomModel::LoadStatus::working);
        QVERIFY(manager().model(model.id)->lastUsedAt.has_value());

        QString reply;
        bool finished = false;
        std::optional<LLMError> error;
        LLMEngine::shared().generate(
            {{lm::ChatRole::user, "Hello"}}, QUuid::createUuid(), std::nullopt, 8, 0.0f, false,
            [&reply](const QString& fragment) { reply += fragment; }, [](bool) {},
            [&](std::optional<LLMError> e) {
                // The error is stored before the flag that ends the wait. The callbacks hold
                // references to locals, so the function must not move on before the final one has
                // run.
                error = e;
                finished = true;
            });
        QVERIFY(waitFor([&] { return finished; }));
        QVERIFY2(!error, error ? qPrintable(error->errorDescription()) : "");
        QVERIFY(!reply.isEmpty());
    }

    // The imported model in use cannot be deleted while it generates; deleting it afterwards
    // unloads it first and asks the application to fall back to the default model.
    void deletingTheModelInUse()
    {
        // Uses the model that the previous test imported and left loaded in the engine.
        const CustomModel model = manager().customModels().first();
        const QString uuid = JsonConventions::uuidText(model.id);
        QVERIFY(LLMEngine::shared().isModelLoaded());
        ModelHubModel hub;
        // The hub knows which model is in use from this id, and the fallback signal depends on it.
        hub.setCurrentModelId("custom:" + uuid);
        QSignalSpy fallback(&hub, &ModelHubModel::currentModelDeleted);

        bool finished = false;
        bool refusedWhileGenerating = false;
        LLMEngine::shared().generate(
            {{lm::ChatRole::user, "Tell me a long story"}}, QUuid::createUuid(), std::nullopt, 100000, 1.0f,
            false,
            [&](const QString&) {
                // Fragments keep arriving until the stop takes effect. The flag makes the delete
                // attempt happen once, on the first fragment that arrives while the engine reports
                // that it is generating.
                if (refusedWhileGenerating || !LLMEngine::shared().isGenerating())
                    return;
                refusedWhileGenerating = !hub.canDeleteCustomModel(uuid);
                hub.deleteCustomModel(uuid); // refused: nothing happens
                // Ends the long reply early, so the test does not wait for the whole text.
                LLMEngine::shared().stopGeneration();
            },
            [](bool) {}, [&](std::optional<LLMError>) { finished = true; });
        QVERIFY(waitFor([&] { return finished; }));
        QVERIFY(refusedWhileGenerating);
        QVERIFY(manager().model(model.id).has_value());

        QVERIFY(hub.canDeleteCustomModel(uuid));
        hub.deleteCustomModel(uuid);
        // The engine, the list, the folder and the signal are checked without running the event
        // loop, so the delete does all four before it returns.
        QVERIFY(!LLMEngine::shared().isModelLoaded());
        QVERIFY(!manager().model(model.id));
        QVERIFY(!QFileInfo::exists(CustomModelManager::folderOf(model.id)));
        QCOMPARE(fallback.count(), 1);
    }

    void anArchitectureTheRuntimeLacksShowsAsBroken()
    {
        const CustomModel model = imported("tiny-idefics3");
        // The import accepts the repository as a text model. The unknown family shows up when the
        // runtime tries to load it.
        QCOMPARE(model.type, CustomModel::ModelType::text);
        AppState state;
        select(state, model);
        QVERIFY(state.loadError());
        // Reads the record again, because the failed load writes its status and message to the
        // manager's record and not to `model`.
        const CustomModel after = *manager().model(model.id);
        QCOMPARE(after.loadStatus, CustomModel::LoadStatus::broken);
        QCOMPARE(after.errorMessage, state.loadError());
        // The message names the family, so the user can see which architecture is the reason.
        QVERIFY2(after.errorMessage->contains("idefics3"), qPrintable(*after.errorMessage));
    }
};

// No window is drawn here, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(ImportedChatTest)
#include "ImportedChatTest.moc"
