#pragma once

#include "ChatFakes.h"
#include "Core/AI/LLMEngine.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContainer.h"
#include "Core/Data/ModelContext.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Voice/VoiceInputManager.h"
#include "EngineTestSupport.h"
#include "Features/Chat/ChatController.h"
#include "Features/Chat/PdfStaging.h"
#include "ScriptedRuntime.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Stands in for the recognizer: reports a recording and its live text.
class ScriptedVoice : public VoiceInputManager {
public:
    ScriptedVoice() : VoiceInputManager(Authorization::authorized) {}
    void record(const QString& partial)
    {
        setRecording(true);
        setPartialTranscription(partial);
    }
};

// One chat screen as the input bar sees it: the real engine on a scripted runtime, the
// real store in a temporary folder, a fake app state and image service, and the real
// PDF reader.
class InputBarFixture {
public:
    QTemporaryDir dir;
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
    std::unique_ptr<ModelContainer> store;
    std::unique_ptr<FakeAppState> app;
    std::unique_ptr<FakeImageService> images;
    std::unique_ptr<ChatController> chat;

    static LLMEngine& engine() { return LLMEngine::shared(); }
    std::shared_ptr<ScriptedModel> model() { return runtime->lastModel(); }

    // Once per suite.
    bool start()
    {
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        engine().setRuntime(runtime);
        return loadModel();
    }
    bool loadModel()
    {
        const QString folder = dir.filePath("model");
        writeTinyModel(folder.toStdString());
        bool finished = false;
        engine().loadModelFromDirectory(folder, "local/tiny", {}, [&](auto) { finished = true; });
        return waitFor([&] { return finished; }) && engine().isModelLoaded();
    }
    // A fresh screen; each test begins here.
    bool reset()
    {
        if (!loadModel())
            return false;
        QString error;
        store = ModelContainer::open(
            dir.filePath(QStringLiteral("store-%1.sqlite").arg(QUuid::createUuid().toString(QUuid::Id128))),
            &error);
        if (!store)
            return false;
        app = std::make_unique<FakeAppState>();
        images = std::make_unique<FakeImageService>();
        ChatEnvironment env;
        env.appState = app.get();
        env.context = store->mainContext();
        env.images = images.get();
        env.bufferMemory = [](const Message&, QUuid) {};
        env.readPdf = readStagedPdf;
        chat = std::make_unique<ChatController>(env);
        return true;
    }
    bool finish()
    {
        model()->tokenGate.open();
        const bool idle = waitFor([] { return !engine().hasUnfinishedRuns() && !engine().isGenerating(); });
        drainEvents();
        chat.reset();
        store.reset();
        return idle;
    }

    // A stored conversation with one exchange, selected.
    Conversation* openConversation()
    {
        auto* c = new Conversation();
        store->mainContext()->insert(c);
        c->addMessage(new Message(QStringLiteral("Hi"), MessageRole::user));
        c->addMessage(new Message(QStringLiteral("Hello!"), MessageRole::assistant));
        app->selectConversation(c->id());
        return c;
    }
    // A reply of this screen that waits for its first token until finish().
    void holdReply(const QString& prompt = QStringLiteral("Tell me more"))
    {
        model()->tokenGate.close();
        model()->script(ScriptedTokenizer::bytes("Sure."));
        chat->setInputText(prompt);
        chat->sendMessage();
    }
    // The image service works for a conversation this screen does not show.
    void otherConversationWorks()
    {
        images->generating = true;
        images->forConversation = QUuid::createUuid();
        emit images->changed();
    }
    PickedImage picture(QSize size = QSize(64, 40))
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(QColor(0x3a, 0x7b, 0xd5));
        return PickedImage::make("jpeg", image);
    }
};
