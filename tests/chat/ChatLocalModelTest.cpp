#include "ChatFakes.h"
#include "Core/AI/LLMEngine.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/FetchDescriptor.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContainer.h"
#include "Core/Data/ModelContext.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "EngineTestSupport.h"
#include "Features/Chat/ChatController.h"
#include "Features/Chat/ChatTextRules.h"
#include "tiny_models/TinyModel.h"

#include <QTemporaryDir>
#include <QtTest>

// A message sent through the chat screen to a tiny generated model on the real engine
// and runtime: the streamed reply and the title end up in the store.
class ChatLocalModelTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void theStreamedReplyReachesTheStore()
    {
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        const std::filesystem::path folder = m_dir.filePath("qwen3").toStdString();
        tiny_models::ModelOptions options;
        options.seed = 7;
        tiny_models::write_tiny_model(options, folder);
        bool loaded = false;
        LLMEngine::shared().loadModelFromDirectory(QString::fromStdString(folder.string()), "local/qwen3", {},
                                                   [&](std::optional<LLMError> e) { loaded = !e; });
        QVERIFY(waitFor([&] { return LLMEngine::shared().isModelLoaded(); }));
        QVERIFY(loaded);

        QString error;
        auto store = ModelContainer::open(m_dir.filePath("store.sqlite"), &error);
        QVERIFY2(store, qPrintable(error));
        FakeAppState app;
        FakeImageService images;
        ChatEnvironment env;
        env.appState = &app;
        env.context = store->mainContext();
        env.images = &images;
        ChatController chat(env);

        chat.setInputText("Hello there, tiny model");
        chat.sendMessage();
        Message* reply = chat.currentConversation()->messages().last();
        QString streamed;
        connect(reply, &Message::contentChanged, this, [&] {
            if (!reply->isComplete())
                streamed = reply->content();
        });
        QVERIFY(waitFor([&] { return !chat.isGenerating(); }));
        QVERIFY(reply->isComplete());
        QVERIFY(!streamed.isEmpty());

        auto reader = ModelContainer::open(store->path(), &error);
        QVERIFY(reader);
        const QList<Message*> stored =
            reader->mainContext()->fetchMessages(FetchDescriptor::sortedBy("createdAt"));
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored[1]->content(), reply->content());
        QCOMPARE(stored[1]->content(), ChatTextRules::cleanupResponse(streamed, chat.canContinue()));
        const QList<Conversation*> conversations = reader->mainContext()->fetchConversations();
        QCOMPARE(conversations.size(), 1);
        QCOMPARE(conversations[0]->title(), ChatTextRules::generateSmartTitle("Hello there, tiny model"));
    }
};

QTEST_GUILESS_MAIN(ChatLocalModelTest)
#include "ChatLocalModelTest.moc"
