/*
 * Checks which title, cards and model row the chat offers before a conversation has content or a
 * usable model. The pure rules are called as static functions over tables of input, while the live
 * objects are built on an environment that points to fakes from ChatFakes.h. Those objects are
 * then driven by changing the fake's fields or the shared ModelManager and reading the getters
 * again. ModelManager is one instance for the whole process, so a test that depends on its
 * contents sets them first.
 */
#include "Features/Chat/ChatEmptyState.h"
#include "ChatFakes.h"
#include "Core/AI/ModelManager.h"
#include "Features/Chat/NoModelCardModel.h"

#include <QtTest>

// What the empty chat and the no-model card show, from the app state and the catalog.
class ChatEmptyStateTest : public QObject {
    Q_OBJECT

private slots:
    // The first row sets both modes to pin the precedence: image mode is tested before vision, and
    // plain chat is what remains when neither is set. The capability notice belongs to image mode
    // alone.
    void theModeDecidesTitleNoticeAndCards_data()
    {
        QTest::addColumn<bool>("imageMode");
        QTest::addColumn<bool>("visionMode");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("notice");
        QTest::addColumn<QStringList>("cards");
        QTest::newRow("image wins over vision")
            << true << true << "What would you like to create?" << true
            << QStringList{"Portrait", "Landscape", "Abstract art", "Product shot"};
        QTest::newRow("vision") << false << true << "What would you like to analyze?" << false
                                << QStringList{"Describe image", "Extract text", "Ask question",
                                               "Identify objects"};
        QTest::newRow("chat") << false << false << "What can I help with?" << false
                              << QStringList{"Summarize text", "Write code", "Plan a trip", "Brainstorm"};
    }
    void theModeDecidesTitleNoticeAndCards()
    {
        QFETCH(bool, imageMode);
        QFETCH(bool, visionMode);
        FakeAppState app;
        app.imageMode = imageMode;
        app.vlmMode = visionMode;
        ChatEnvironment env;
        env.appState = &app;
        ChatEmptyState state(env);
        QTEST(state.title(), "title");
        QTEST(state.showsCapabilityNotice(), "notice");
        QStringList titles;
        for (const QVariant& card : state.cardValues())
            titles << card.toMap().value("title").toString();
        QTEST(titles, "cards");

        // A model choice changes the empty state at once.
        QSignalSpy changed(&state, &ChatEmptyState::changed);
        // Writing the fake's fields emits nothing, so the test sends the signal itself, once for
        // both fields. The count must be 1 even in the "chat" row, where the title stays the same:
        // the signal is passed on without comparing old and new content.
        app.imageMode = false;
        app.vlmMode = false;
        emit app.changed();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(state.title(), QStringLiteral("What can I help with?"));
    }

    // Three modes with four cards each give the 12 prompts. Nine end in a space, ready for the
    // user to go on typing, and the other three are complete requests. Trimming a prompt would
    // lower the second count.
    void cardPromptsAreInsertedExactly()
    {
        QStringList prompts;
        int trailingSpace = 0;
        for (auto mode :
             {ChatEmptyState::Mode::image, ChatEmptyState::Mode::vision, ChatEmptyState::Mode::chat})
            for (const ChatEmptyState::SuggestionCard& card : ChatEmptyState::cards(mode)) {
                prompts << card.prompt;
                trailingSpace += card.prompt.endsWith(' ');
                QVERIFY(!card.description.isEmpty());
            }
        QCOMPARE(prompts.size(), 12);
        QCOMPARE(trailingSpace, 9);
        QVERIFY(prompts.contains("Summarize the following text: "));
        QVERIFY(prompts.contains("What is "));
        QVERIFY(prompts.contains("List all objects and items visible in this image"));
        const auto chat = ChatEmptyState::cards(ChatEmptyState::Mode::chat);
        // Index 1 is the "Write code" card, so this also depends on the card order that the table
        // above fixes. Just the two ends of the description are compared.
        QVERIFY(chat[1].description.startsWith("Python, "));
        QVERIFY(chat[1].description.endsWith(", JavaScript..."));
    }

    // The rows fix the order of the decision. A loaded catalog with a default model wins even over
    // an earlier error; otherwise an error gives failed, and without one the card keeps loading. A
    // default model that did not come from the backend is not enough, as the last two rows show.
    void theCatalogSlot_data()
    {
        using Slot = NoModelCardModel::Slot;
        QTest::addColumn<bool>("loadedFromBackend");
        QTest::addColumn<bool>("hasDefault");
        QTest::addColumn<bool>("fetchError");
        QTest::addColumn<NoModelCardModel::Slot>("slot");
        QTest::newRow("loaded, default, earlier error") << true << true << true << Slot::recommendedModel;
        QTest::newRow("loaded, default") << true << true << false << Slot::recommendedModel;
        QTest::newRow("loaded, no default, error") << true << false << true << Slot::failed;
        QTest::newRow("loaded, no default") << true << false << false << Slot::loading;
        QTest::newRow("not loaded, error") << false << true << true << Slot::failed;
        QTest::newRow("not loaded") << false << true << false << Slot::loading;
    }
    void theCatalogSlot()
    {
        QFETCH(bool, loadedFromBackend);
        QFETCH(bool, hasDefault);
        QFETCH(bool, fetchError);
        QTEST(NoModelCardModel::slotFor(loadedFromBackend, hasDefault, fetchError), "slot");
    }

    void theRecommendedRowShowsSymbolAndSize()
    {
        // A missing symbol and a name that is not known both fall back to "cpu", so the row has an
        // icon in either case.
        QCOMPARE(NoModelCardModel::modelSymbol(std::nullopt), QStringLiteral("cpu"));
        QCOMPARE(NoModelCardModel::modelSymbol(QString("no.such.symbol")), QStringLiteral("cpu"));
        QCOMPARE(NoModelCardModel::modelSymbol(QString("airplane")), QStringLiteral("airplane"));
        MLXModel model;
        model.sizeGB = 1;
        QCOMPARE(NoModelCardModel::modelDetail(model), QString::fromUtf8("1.0 GB • Fast and efficient"));
        // Below 1 GB the size is given in whole megabytes with 1024 to the gigabyte: 0.5 * 1024 =
        // 512. Exactly 1 still counts as gigabytes and keeps its decimal.
        model.sizeGB = 0.5;
        QCOMPARE(NoModelCardModel::modelDetail(model), QString::fromUtf8("512 MB • Fast and efficient"));
    }

    void theVariantFollowsDownloadedModels()
    {
        FakeImageService images;
        ChatEnvironment env;
        env.images = &images;
        NoModelCardModel card(env);

        // Clears the process-wide list before the first check, since a language model left in it
        // would give the normal card whatever the image service says.
        ModelManager::shared().setDownloadedModels({}, {});
        images.anyDownloaded = false;
        QVERIFY(!card.hasOnlyImageGenModels());
        QCOMPARE(card.title(), QStringLiteral("Download a Model"));
        QCOMPARE(card.symbol(), QStringLiteral("arrow.down.circle"));
        QCOMPARE(card.colorToken(), QStringLiteral("accent"));

        // No signal follows this write, so the card has to ask the image service each time a
        // getter is called; a cached answer would fail here.
        images.anyDownloaded = true;
        QVERIFY(card.hasOnlyImageGenModels());
        QCOMPARE(card.title(), QStringLiteral("Chat Model Required"));
        QCOMPARE(card.symbol(), QStringLiteral("bubble.left.and.bubble.right"));
        QCOMPARE(card.colorToken(), QStringLiteral("systemOrange"));
        QCOMPARE(card.message(), QStringLiteral("You have image generation models, but chat requires a text "
                                                "model.\nDownload a chat model to start conversations."));

        // Any downloaded language model, even one for another platform, is the normal card.
        ModelManager::shared().setDownloadedModels({"elsewhere"}, {});
        QVERIFY(!card.hasOnlyImageGenModels());
    }

    void theCardFollowsTheCatalog()
    {
        MLXModel recommended;
        recommended.id = "qwen";
        // The markup characters must come out of modelName() unchanged, neither escaped nor
        // stripped.
        recommended.name = "Qwen <b>3</b>";
        recommended.huggingFaceId = "org/qwen";
        recommended.category = MLXModel::ModelCategory::chat;
        recommended.platforms = {"mac"};
        recommended.sizeGB = 2.5;
        // The default model is found through this id, so it has to match the catalog entry and be
        // in place before the catalog is applied.
        ModelManager::recommendedPrimaryModelId = "qwen";

        ChatEnvironment env;
        NoModelCardModel card(env);
        QSignalSpy changed(&card, &NoModelCardModel::changed);
        ModelManager::shared().setDownloadedModels({}, {});
        ModelManager::shared().applyCatalog({recommended});
        // Two manager calls come before this check, so it asks for at least one signal and leaves
        // the number open.
        QVERIFY(!changed.isEmpty());
        QCOMPARE(card.slot(), NoModelCardModel::Slot::recommendedModel);
        QCOMPARE(card.modelName(), QStringLiteral("Qwen <b>3</b>"));
        QCOMPARE(card.modelDetail(), QString::fromUtf8("2.5 GB • Fast and efficient"));

        // A later failed fetch keeps the row.
        ModelManager::shared().setBackendFetchError(QString("offline"));
        QCOMPARE(card.slot(), NoModelCardModel::Slot::recommendedModel);
        // An empty catalog takes the default model away. With the error set after it, nothing is
        // left to recommend and the slot becomes failed, where the same error was ignored a moment
        // ago.
        ModelManager::shared().applyCatalog({});
        ModelManager::shared().setBackendFetchError(QString("offline"));
        QCOMPARE(card.slot(), NoModelCardModel::Slot::failed);
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(ChatEmptyStateTest)
#include "ChatEmptyStateTest.moc"
