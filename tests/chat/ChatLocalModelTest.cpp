/*
 * Drives a real ChatController against the process-wide LLMEngine, with tiny models written to a
 * temporary folder and fakes only for app state and images. A test writes and loads a model, opens
 * its own sqlite store, sends a message and waits until generation ends, then checks the reply
 * object and what was kept. The engine is shared by both tests, so the second one starts with the
 * first one's model possibly still loaded.
 */
#include "ChatFakes.h"
#include "Core/AI/LLMEngine.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/FetchDescriptor.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContainer.h"
#include "Core/Data/ModelContext.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Services/Console.h"
#include "EngineTestSupport.h"
#include "Features/Chat/ChatAccessories.h"
#include "Features/Chat/ChatController.h"
#include "Features/Chat/ChatTextRules.h"
#include "tiny_models/TinyModel.h"
#include "tiny_models/TinyVisionModel.h"

#include <QBuffer>
#include <QMutex>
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
        // Installed before the engine is first used here, so secrets come from memory and not from
        // the machine's keychain.
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        const std::filesystem::path folder = m_dir.filePath("qwen3").toStdString();
        tiny_models::ModelOptions options;
        options.seed = 7;
        tiny_models::write_tiny_model(options, folder);
        bool loaded = false;
        LLMEngine::shared().loadModelFromDirectory(QString::fromStdString(folder.string()), "local/qwen3", {},
                                                   [&](std::optional<LLMError> e) { loaded = !e; });
        // Loading finishes later through the callback, so the test waits for the engine and then
        // checks that the callback reported no error.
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
        // The reply is already the last message when sendMessage() returns, so the connection
        // below is made before the text streams in.
        Message* reply = chat.currentConversation()->messages().last();
        QString streamed;
        // Only text seen before completion is kept. The final, cleaned content is left out, so
        // streamed ends as the last raw text.
        connect(reply, &Message::contentChanged, this, [&] {
            if (!reply->isComplete())
                streamed = reply->content();
        });
        QVERIFY(waitFor([&] { return !chat.isGenerating(); }));
        QVERIFY(reply->isComplete());
        QVERIFY(!streamed.isEmpty());

        // A second container on the same file reads what was written to disk, not the objects the
        // controller still holds.
        auto reader = ModelContainer::open(store->path(), &error);
        QVERIFY(reader);
        const QList<Message*> stored =
            reader->mainContext()->fetchMessages(FetchDescriptor::sortedBy("createdAt"));
        // Sorted by creation, the user's message is at 0 and the reply at 1.
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored[1]->content(), reply->content());
        // For a short first reply canContinue() is true just when the limit was hit, so it can
        // serve as the clean-up's limit argument.
        QCOMPARE(stored[1]->content(), ChatTextRules::cleanupResponse(streamed, chat.canContinue()));
        const QList<Conversation*> conversations = reader->mainContext()->fetchConversations();
        QCOMPARE(conversations.size(), 1);
        QCOMPARE(conversations[0]->title(), ChatTextRules::generateSmartTitle("Hello there, tiny model"));
    }

    // A picture attached in the chat goes with the message to a vision-language model on the
    // real engine, which streams a reply about it.
    void anAttachedImageGoesToAVisionModel()
    {
        const std::filesystem::path folder = m_dir.filePath("qwen2_5_vl").toStdString();
        tiny_models::ModelOptions options;
        options.seed = 5;
        tiny_models::write_tiny_vision_model(options, {}, folder);
        bool loaded = false;
        LLMEngine::shared().loadModelFromDirectory(QString::fromStdString(folder.string()),
                                                   "local/qwen2.5-vl", {},
                                                   [&](std::optional<LLMError> e) { loaded = !e; });
        // Waits for this load's own callback, because isModelLoaded() could still be true from the
        // model of the other test.
        QVERIFY(waitFor([&] { return loaded; }));
        QVERIFY(LLMEngine::shared().isCurrentModelVLM());

        QString error;
        auto store = ModelContainer::open(m_dir.filePath("vision.sqlite"), &error);
        QVERIFY2(store, qPrintable(error));
        FakeAppState app;
        app.vlmMode = true;
        FakeImageService images;
        ChatEnvironment env;
        env.appState = &app;
        env.context = store->mainContext();
        env.images = &images;
        ChatController chat(env);

        QImage picture(100, 70, QImage::Format_RGB888);
        picture.fill(QColor(200, 120, 40));
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        QVERIFY(picture.save(&buffer, "JPEG"));
        // The message carries the encoded bytes as well as the decoded picture; the last check
        // compares those bytes.
        chat.setAttachedImage(PickedImage::make(jpeg, picture));

        QStringList lines;
        // Console lines may come from another thread while the reply is generated.
        QMutex lock;
        const Console::Sink previous = Console::setSink([&](const QString& line) {
            QMutexLocker locker(&lock);
            lines << line;
        });
        chat.setInputText("What colour is this?");
        chat.sendMessage();
        Message* reply = chat.currentConversation()->messages().last();
        QVERIFY(waitFor([&] { return !chat.isGenerating(); }));
        // The sink refers to the local list and lock, so the previous one goes back before the
        // list is read without locking.
        Console::setSink(previous);
        QVERIFY(reply->isComplete());
        QVERIFY(!reply->content().isEmpty());
        // A tiny model's words prove nothing about the picture, so the engine's log line is the
        // evidence that it was passed on.
        QVERIFY(lines.contains(QStringLiteral("[LLMEngine] VLM: Attached image to user message")));
        const QList<Message*> messages = chat.currentConversation()->messages();
        QCOMPARE(messages.first()->attachedImageData(), std::optional<QByteArray>(jpeg));
    }
};

QTEST_GUILESS_MAIN(ChatLocalModelTest)
#include "ChatLocalModelTest.moc"
