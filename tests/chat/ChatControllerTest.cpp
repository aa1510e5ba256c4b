/*
 * Drives a ChatController through sends, stops, regenerations, image requests, downloads and
 * attachments, then checks messages, flags, log lines and stored data. A text reply runs from a
 * queued script through the engine's worker and posted callbacks into a message, so tests pump
 * events with waitFor and drainEvents before they compare. The model's tokenGate holds the worker
 * between tokens, which makes states in the middle of a reply reachable. Engine, runtime and clock
 * outlive single tests; init renews the model, store, fakes and controller, and cleanup has to let
 * the engine finish before these go.
 */
#include "Features/Chat/ChatController.h"
#include "ChatFakes.h"
#include "ConsoleCapture.h"
#include "Core/AI/LLMEngine.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/FetchDescriptor.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContainer.h"
#include "Core/Data/ModelContext.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Services/Clock.h"
#include "EngineTestSupport.h"
#include "ScriptedRuntime.h"

#include <QBuffer>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <thread>

using namespace std::chrono_literals;

namespace {

// The display name differs from the id ("flux name" for "flux"), so a check can tell which of the
// two reached the screen or the message.
MLXModel catalogModel(const QString& id, MLXModel::ModelCategory category)
{
    MLXModel m;
    m.id = id;
    m.name = id + QStringLiteral(" name");
    m.huggingFaceId = QStringLiteral("org/") + id;
    m.category = category;
    return m;
}

// The writes to the app state, in order, that end a successful default-model download. The
// download test compares a row's ending with this list to decide whether the selected chat should
// have been cleared, so the list in its `_data` slot has to stay equal to this one.
QStringList success()
{
    return {"downloading=0", "loading=0", "loaded=1", "id=qwen-default"};
}

// The bytes are a marker word and the picture is null. That is enough where a test checks which
// attachment survived or was sent, since nothing decodes the data again.
PickedImage picked(const QByteArray& jpeg)
{
    return PickedImage::make(jpeg, QImage());
}

std::string replyText(const std::vector<TokenId>& tokens)
{
    return ScriptedTokenizer().decode(tokens);
}

} // namespace

// One chat screen against the real engine (scripted runtime, fragments from its worker),
// the real store in a temporary folder and a scripted image service.
class ChatControllerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Moves just when a test calls advance, which makes the duplicate window and the download rate
    // exact. It keeps its time from one test to the next.
    ManualClock m_clock;
    std::shared_ptr<ScriptedRuntime> m_runtime = std::make_shared<ScriptedRuntime>();
    // Declared ahead of the controller and so destroyed after it. environment() hands the
    // controller raw pointers to the context, the app state and the image service, which have to
    // outlive it; cleanup keeps the same order when it resets them by hand.
    std::unique_ptr<ModelContainer> m_store;
    std::unique_ptr<ModelContainer> m_reader; // a second connection, to read what was written
    std::unique_ptr<FakeAppState> m_app;
    std::unique_ptr<FakeImageService> m_images;
    std::unique_ptr<ChatController> m_chat;
    // Message texts handed to the bufferMemory hook, in call order.
    QList<QString> m_buffered;

    LLMEngine& engine() { return LLMEngine::shared(); }
    // The newest model the runtime loaded. Every loadModel call changes it, so a script or gate
    // setting made before a reload belongs to the old model; fetch it again afterwards.
    std::shared_ptr<ScriptedModel> model() { return m_runtime->lastModel(); }
    ModelContext* context() { return m_store->mainContext(); }

    // Loading finishes through a callback that writes to a local, so the wait also keeps that
    // local alive until the callback has run. A QVERIFY that fails here records the failure but
    // returns just from this helper, not from the test that called it.
    void loadModel()
    {
        const QString folder = m_dir.filePath("model");
        writeTinyModel(folder.toStdString());
        bool finished = false;
        engine().loadModelFromDirectory(folder, "local/tiny", {}, [&](auto) { finished = true; });
        QVERIFY(waitFor([&] { return finished; }));
        QVERIFY(engine().isModelLoaded());
    }
    // Leaves the download service and the PDF reader unset. Tests that need one set it on their
    // own copy and build a new controller from that.
    ChatEnvironment environment()
    {
        ChatEnvironment env;
        env.appState = m_app.get();
        env.context = context();
        env.images = m_images.get();
        env.bufferMemory = [this](const Message& m, QUuid) { m_buffered.append(m.content()); };
        return env;
    }
    // Both conditions are needed: after a stop isGenerating() is false at once, while the stopped
    // run may still be winding down on the worker and has its completion to deliver.
    bool engineIdle() { return !engine().hasUnfinishedRuns() && !engine().isGenerating(); }
    // Goes through the input field like a user would, so a refused send can be recognised by the
    // text that stays there.
    void send(const QString& text)
    {
        m_chat->setInputText(text);
        m_chat->sendMessage();
    }
    // Needs a current conversation, so call it after a send or a selection.
    QList<Message*> messages() { return m_chat->currentConversation()->messages(); }
    // A conversation already holding `texts`, alternating user and assistant, selected.
    Conversation* storedConversation(const QStringList& texts)
    {
        auto* c = new Conversation();
        context()->insert(c);
        // Even positions are the user's: {"q1", "a1", "q2", "a2"} gives user, assistant, user,
        // assistant. Tests rely on this when they pass an index to regenerateResponse.
        for (int i = 0; i < texts.size(); ++i)
            c->addMessage(new Message(texts[i], i % 2 == 0 ? MessageRole::user : MessageRole::assistant));
        m_app->selectConversation(c->id());
        return c;
    }
    // What another connection reads from the store.
    QList<Message*> storedMessages()
    {
        QString error;
        m_reader = ModelContainer::open(m_store->path(), &error);
        return m_reader ? m_reader->mainContext()->fetchMessages(FetchDescriptor::sortedBy("createdAt"))
                        : QList<Message*>{};
    }
    QString storedTitle(const QUuid& id)
    {
        QString error;
        m_reader = ModelContainer::open(m_store->path(), &error);
        const QList<Conversation*> found =
            m_reader ? m_reader->mainContext()->fetchConversations(FetchDescriptor::where("id", id))
                     : QList<Conversation*>{};
        return found.isEmpty() ? QString() : found.first()->title();
    }
    void attachPicture() { m_chat->setAttachedImage(picked("jpeg")); }
    // a.png (6×4), b.png (2×2), a truncated JPEG, a text file and a file named like a PDF.
    void writeAttachmentFiles()
    {
        QImage a(6, 4, QImage::Format_RGB32);
        a.fill(Qt::green);
        QVERIFY(a.save(m_dir.filePath("a.png")));
        QImage b(2, 2, QImage::Format_RGB32);
        b.fill(Qt::red);
        QVERIFY(b.save(m_dir.filePath("b.png")));
        // Forty bytes of this JPEG end within its headers. The name ends in .jpg, so a drop is
        // accepted, and the failure shows later, in decoding.
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImage(64, 64, QImage::Format_RGB32).save(&buffer, "JPEG");
        for (const auto& [name, bytes] : {std::pair<QString, QByteArray>{"cut.jpg", jpeg.left(40)},
                                          {"notes.txt", "some notes"},
                                          {"PAPER.PDF", "%PDF-1.4 broken"}}) {
            QFile f(m_dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
    }
    // The text of the newest prompt the model was given.
    QString lastPrompt() { return QString::fromStdString(replyText(model()->prompts().back())); }

private slots:
    // The in-memory secret store goes in before the engine and the controllers are used, so no
    // test depends on or changes the machine's own keychain. The runtime has to be set before the
    // first load, which takes the scripted model from it.
    void initTestCase()
    {
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        Clock::install(&m_clock);
        engine().setRuntime(m_runtime);
        loadModel();
    }
    void init()
    {
        // A fresh model: a script left by a run stopped before its first token stays behind.
        loadModel();
        QString error;
        // A new file name for each test gives an empty store without deleting the last one, which
        // makes counts such as "two messages stored" exact.
        m_store = ModelContainer::open(
            m_dir.filePath(QStringLiteral("store-%1.sqlite").arg(QUuid::createUuid().toString(QUuid::Id128))),
            &error);
        QVERIFY2(m_store, qPrintable(error));
        m_app = std::make_unique<FakeAppState>();
        m_images = std::make_unique<FakeImageService>();
        m_chat = std::make_unique<ChatController>(environment());
        m_buffered.clear();
        m_clock.advance(10s); // out of any earlier duplicate window
    }
    // Runs after failed tests too, when the gate may still be closed and a worker parked at it;
    // opening it first lets the run end. Then come the callbacks already posted to the main
    // thread, and last the objects they touch: controller, reader, store. Resetting the store
    // earlier would leave late callbacks with deleted messages.
    void cleanup()
    {
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return engineIdle(); }));
        drainEvents();
        m_chat.reset();
        m_reader.reset();
        m_store.reset();
    }
    // The clock is a member of this object, so the global pointer to it is taken back before the
    // object goes away.
    void cleanupTestCase() { Clock::install(nullptr); }

    void sendStreamsTheReplyIntoTheStore()
    {
        model()->script(ScriptedTokenizer::bytes("Hello there."));
        send(QStringLiteral("  \r\nWhat is up?\n "));
        // Checked without a wait: the send itself stores the trimmed user message and an
        // unfinished reply, and empties the field, before the first token arrives. The tokens need
        // the event loop, which has not run yet.
        QVERIFY(m_chat->isGenerating());
        QCOMPARE(m_chat->inputText(), QString());
        Conversation* c = m_chat->currentConversation();
        QVERIFY(c);
        QCOMPARE(c->modelId(), QStringLiteral("tiny-chat")); // the model it began with
        QCOMPARE(m_buffered, QStringList{"What is up?"});
        QCOMPARE(c->messages().size(), 2);
        QCOMPARE(c->messages()[0]->content(), QStringLiteral("What is up?"));
        QVERIFY(!c->messages()[1]->isComplete());

        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        Message* reply = c->messages()[1];
        QCOMPARE(reply->content(), QStringLiteral("Hello there."));
        QVERIFY(reply->isComplete());
        // The script holds twelve one-byte tokens for "Hello there.", so this count is not the
        // number of tokens the model produced.
        QCOMPARE(reply->tokenCount(), 3);
        QVERIFY(!m_chat->canContinue());
        // The system turn opens with /no_think because thinking is off by default; the engineInput
        // test below turns it on and finds /think there.
        QVERIFY(lastPrompt().startsWith("<|im_start|>system\n/no_think\nBe brief.<|im_end|>\n"
                                        "<|im_start|>user\nWhat is up?<|im_end|>\n"));

        // The completion saved: another connection reads the finished reply.
        QVERIFY(!context()->hasChanges());
        QString error;
        auto other = ModelContainer::open(m_store->path(), &error);
        QVERIFY(other);
        const QList<Message*> stored =
            other->mainContext()->fetchMessages(FetchDescriptor::sortedBy("createdAt"));
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored[1]->content(), QStringLiteral("Hello there."));
        QVERIFY(stored[1]->isComplete());
    }

    void streamedFragmentsArriveInOrderBeforeTheCompletion()
    {
        // Closed before the send, so no fragment can arrive before contentChanged is connected.
        // Each release() then lets one token through, and the content grows by one character: "a",
        // "ab", "abc".
        model()->tokenGate.close();
        model()->script(ScriptedTokenizer::bytes("abcdef"));
        send("go");
        Message* reply = messages().last();
        QStringList seen;
        connect(reply, &Message::contentChanged, this, [&] { seen.append(reply->content()); });
        for (int i = 1; i <= 3; ++i) {
            model()->tokenGate.release();
            QVERIFY(waitFor([&] { return reply->content().size() == i; }));
            QVERIFY(!reply->isComplete());
            QVERIFY(m_chat->showsTypingIndicator() == false); // the growing row shows the progress
        }
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return reply->isComplete(); }));
        // Compares just the first six changes, one per token, since finishing a reply may set its
        // content once more.
        QCOMPARE(seen.mid(0, 6), (QStringList{"a", "ab", "abc", "abcd", "abcde", "abcdef"}));
        QCOMPARE(reply->content(), QStringLiteral("abcdef"));
    }

    void theEngineReadsTheLastTenMessagesAndTheNewestImage()
    {
        QStringList texts;
        for (int i = 1; i <= 12; ++i)
            texts << QStringLiteral("m%1").arg(i);
        // Twelve messages leave m3 to m12 as the last ten, and the system turn makes eleven:
        // input[1] is m3 and input[10] is m12. m3 stands at index 2, an even place, so it is the
        // user's.
        Conversation* c = storedConversation(texts);
        // Both pictures lie inside the window of ten, so the choice between them is by position,
        // and the later one wins.
        c->messages()[6]->setAttachedImageData(QByteArray("older"));  // user m7
        c->messages()[8]->setAttachedImageData(QByteArray("newest")); // user m9
        m_chat->setThinkingEnabled(true);
        std::optional<QByteArray> image;
        const std::vector<lm::ChatTurn> input = m_chat->engineInput(c, &image);
        QCOMPARE(input.size(), size_t(11));
        QCOMPARE(input[0].content, std::string("/think\nBe brief."));
        QCOMPARE(input[1].content, std::string("m3"));
        QCOMPARE(input[1].role, lm::ChatRole::user);
        QCOMPARE(input[2].role, lm::ChatRole::assistant);
        QCOMPARE(input[10].content, std::string("m12"));
        QCOMPARE(image, std::optional<QByteArray>("newest"));

        // A send: the new message is last and the empty reply is not sent.
        send("m13");
        // With m13 stored the window moves on by one to m4 to m13. That is why m3 has to be gone
        // from the prompt and m4, an assistant turn, has to follow the system text. The prompt
        // ends in an open assistant turn, with no trace of the empty reply row.
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        const QString prompt = lastPrompt();
        QVERIFY(!prompt.contains("\nm3<"));
        QVERIFY(prompt.contains("assistant\nm4<|im_end|>"));
        QVERIFY(prompt.endsWith("user\nm13<|im_end|>\n<|im_start|>assistant\n"));
    }

    // Each row: what the screen holds, and whether a send stores a message.
    void sendGuards_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("vlm");
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("modelLoading");
        QTest::addColumn<bool>("imageServiceBusy");
        QTest::addColumn<int>("stored");
        QTest::newRow("empty") << "" << false << false << false << false << 0;
        // U+2028 is a Unicode line separator, so trimming has to know more than the ASCII blanks.
        QTest::newRow("white space only") << " \t\r\n\u2028" << false << false << false << false << 0;
        // This row and the next differ in the mode alone: a picture without text is a message for
        // a vision model and nothing to send for a text model.
        QTest::newRow("image alone, text model") << "" << false << true << false << false << 0;
        QTest::newRow("image alone, vision model") << "" << true << true << false << false << 1;
        QTest::newRow("model loading") << "hi" << false << false << true << false << 0;
        QTest::newRow("image service busy") << "hi" << false << false << false << true << 0;
        QTest::newRow("emoji and marks")
            << "e\u0301 👩‍👩‍👧" << false << false << false << false << 1;
    }
    void sendGuards()
    {
        QFETCH(QString, text);
        QFETCH(bool, vlm);
        QFETCH(bool, image);
        QFETCH(bool, modelLoading);
        QFETCH(bool, imageServiceBusy);
        QFETCH(int, stored);
        m_app->vlmMode = vlm;
        m_app->loading = modelLoading;
        m_images->generating = imageServiceBusy;
        if (image)
            m_chat->setAttachedImage(picked("jpeg"));
        send(text);
        Conversation* c = m_chat->currentConversation();
        // A send stores two messages, the question and its reply, so 2 / 2 = 1. A refused send may
        // not even have created a conversation, which counts as 0.
        QCOMPARE(c ? int(c->messages().size()) / 2 : 0, stored);
        if (!stored) {
            QCOMPARE(m_chat->inputText(), text); // a refused send leaves the field and the attachment
            QCOMPARE(m_chat->hasAttachedImage(), image);
            return;
        }
        Message* user = c->messages().first();
        if (image) {
            // Holds because the one row with a picture that gets this far has no text, and a
            // default question takes its place.
            QCOMPARE(user->content(), QStringLiteral("What's in this image?"));
            QCOMPARE(user->attachedImageData(), std::optional<QByteArray>("jpeg"));
        }
        QVERIFY(!m_chat->hasAttachedImage());
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
    }

    void theSameTextWithinTwoSecondsIsSentOnce()
    {
        send("twice");
        // The first run has to be over, or the next send would be refused because the engine is
        // busy and the test would say nothing about the window.
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        send("twice");
        QCOMPARE(messages().size(), 2);
        QCOMPARE(m_chat->inputText(), QStringLiteral("twice"));
        // The clock stands at 0 ms for the first two sends, then at 1999 and 2000. The send at
        // 1999 is refused and the one at 2000 goes through, so the window ends at exactly two
        // seconds and a refused try does not start it again.
        m_clock.advance(1999ms);
        m_chat->sendMessage();
        QCOMPARE(messages().size(), 2);
        m_clock.advance(1ms);
        m_chat->sendMessage();
        QCOMPARE(messages().size(), 4);
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
    }

    void aSendWhileARunIsActiveChangesNothing()
    {
        model()->tokenGate.close();
        send("first");
        // Another text than the first, so the duplicate rule cannot be what refuses it. The closed
        // gate keeps the first run active throughout.
        send("second");
        QCOMPARE(messages().size(), 2);
        QCOMPARE(m_chat->inputText(), QStringLiteral("second"));
        m_chat->regenerateResponse(m_chat->currentConversation(), 1);
        QCOMPARE(messages().size(), 2);
        QVERIFY(!messages()[1]->isDeleted());
    }

    void withNoModelTheReplySaysSo()
    {
        // The send is accepted all the same: question and reply are stored, and the reply is
        // complete at once without a run to wait for. The next init loads a model again.
        engine().unloadModel();
        send("hello");
        QCOMPARE(messages().size(), 2);
        QCOMPARE(
            messages()[1]->content(),
            QStringLiteral("⚠️ No model loaded. Please download a model first from the Models screen."));
        QVERIFY(messages()[1]->isComplete());
        QVERIFY(!m_chat->isGenerating());
    }

    void anEngineFailureReplacesTheStreamedText()
    {
        // The failure belongs to the coming run of this model. Its text replaces the reply's
        // content and completes it, and an error offers no continuation.
        model()->failNext("boom");
        send("hello");
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        QVERIFY(messages()[1]->content().startsWith("Error: "));
        QVERIFY(messages()[1]->content().contains("boom"));
        QVERIFY(messages()[1]->isComplete());
        QVERIFY(!m_chat->canContinue());
    }

    // After a stop nothing more of that run is appended, whenever the stop comes.
    void stopEndsTheRunAtOnce_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<bool>("inFlight"); // a fragment posted to the screen, not yet delivered
        for (int n : {0, 1, 3, 7}) {
            QTest::addRow("after %d tokens", n) << n << false;
            QTest::addRow("after %d tokens, one in flight", n) << n << true;
        }
    }
    void stopEndsTheRunAtOnce()
    {
        QFETCH(int, before);
        QFETCH(bool, inFlight);
        model()->tokenGate.close();
        model()->script(ScriptedTokenizer::bytes("0123456789"));
        send("count");
        Message* reply = messages().last();
        model()->tokenGate.release(before);
        QVERIFY(waitFor([&] { return reply->content().size() == before; }));
        if (inFlight) {
            // The worker posts the next fragment and waits at the following token; the
            // main thread has not run the post yet when the stop comes.
            const int handed = model()->tokensHandedOut();
            QVERIFY(waitFor([&] { return model()->tokenGate.waiting() == 1; }));
            model()->tokenGate.release();
            // Spins instead of using waitFor, which would run the event loop and deliver the very
            // fragment that has to stay pending. With 3 tokens shown, the loop ends once the
            // fourth is handed out and the worker waits for the fifth; by then the fourth has been
            // posted.
            while (model()->tokensHandedOut() == handed || model()->tokenGate.waiting() != 1)
                std::this_thread::yield();
        }
        // The flags drop at once, before the worker has noticed. The gate opens afterwards, so the
        // remaining digits could flow if the stop did not hold, and the content must still be the
        // first `before` characters.
        m_chat->stopGeneration();
        QVERIFY(!m_chat->isGenerating());
        QVERIFY(!engine().isGenerating());
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return engineIdle() && reply->isComplete(); }));
        drainEvents();
        QCOMPARE(reply->content(), QStringLiteral("0123456789").left(before));
        QVERIFY(!m_chat->isGenerating());
    }

    // A new send while the stopped run winds down gets a reply of its own, after it.
    void aSendAfterAStopDoesNotInheritTheStoppedRun()
    {
        model()->tokenGate.close();
        // Scripts queue up and each run takes the next one. If the stopped run went on, or the
        // second reply listened to the first run, the texts "old reply" and "new" would show up in
        // the wrong message.
        model()->script(ScriptedTokenizer::bytes("old reply"));
        model()->script(ScriptedTokenizer::bytes("new"));
        send("one");
        Message* first = messages().last();
        model()->tokenGate.release(2);
        QVERIFY(waitFor([&] { return first->content() == "ol"; }));
        m_chat->stopGeneration();
        // Sent while the gate is still closed, so the stopped run cannot have ended yet. The new
        // send is accepted nonetheless and waits behind it.
        send("two");
        QVERIFY(m_chat->isGenerating());
        Message* second = messages().last();
        QVERIFY(second != first);
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        QCOMPARE(first->content(), QStringLiteral("ol"));
        QVERIFY(first->isComplete());
        QCOMPARE(second->content(), QStringLiteral("new"));
        QVERIFY(second->isComplete());
    }

    // The screen goes away mid-reply: the late fragments and the completion reach only
    // the message, which is still completed and stored.
    void lateCallbacksAfterTheScreenIsGone()
    {
        model()->tokenGate.close();
        model()->script(ScriptedTokenizer::bytes("late text"));
        send("bye");
        // Turns null if the message is deleted along with the controller, so the check below fails
        // cleanly instead of reading freed memory.
        QPointer<Message> reply = messages().last();
        model()->tokenGate.release(3);
        QVERIFY(waitFor([&] { return reply->content().size() == 3; }));
        m_chat.reset();
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return engineIdle(); }));
        drainEvents();
        QVERIFY(reply);
        QCOMPARE(reply->content(), QStringLiteral("late text"));
        QVERIFY(reply->isComplete());
        m_chat = std::make_unique<ChatController>(environment());
    }

    void regenerateReplacesOnlyAnAssistantReply()
    {
        Conversation* c = storedConversation({"q1", "a1", "q2", "a2"});
        const QList<Message*> before = c->messages();
        // Out of range on both sides (-1, 4, 99) and two user messages (0, 2). Comparing the lists
        // of pointers shows that not even an equal copy was put in place.
        for (int index : {-1, 0, 2, 4, 99}) {
            m_chat->regenerateResponse(c, index);
            QCOMPARE(c->messages(), before);
            QVERIFY(!m_chat->isGenerating());
        }
        // With no model loaded nothing is deleted.
        engine().unloadModel();
        m_chat->regenerateResponse(c, 1);
        QCOMPARE(c->messages(), before);
        // Brings a new model, so the script has to be queued after this line to reach the run.
        loadModel();

        model()->script(ScriptedTokenizer::bytes("again"));
        m_chat->regenerateResponse(c, 1);
        QVERIFY(m_chat->isGenerating());
        // The deleted message is still readable here; the deletion is a state it carries and not
        // yet the end of the object.
        QVERIFY(before[1]->isDeleted());
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        // q1 a1 q2 a2 becomes q1 q2 a2 again: removing a1 moves the rest up, so a2, once at index
        // 3, is now at 2. The new reply is generated from that remaining history, which is why the
        // prompt ends with a2 and not with q1.
        const QList<Message*> after = c->messages();
        QCOMPARE(after.size(), 4);
        QCOMPARE(after[0], before[0]);
        QCOMPARE(after[2], before[3]);
        QCOMPARE(after[3]->content(), QStringLiteral("again")); // appended at the end
        QVERIFY(lastPrompt().endsWith("assistant\na2<|im_end|>\n<|im_start|>assistant\n"));
    }

    void startOverOpensAFreshChatAndKeepsTheText()
    {
        model()->failNext("broken");
        send("fails");
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        Conversation* failed = m_chat->currentConversation();
        m_chat->setInputText("draft");
        m_chat->setAttachedImage(picked("jpeg"));
        m_chat->setStagedFile(FileMetadata{QUuid::createUuid(), "doc.pdf", 1, 10, "application/pdf", {}});
        // Clears what belongs to the failed attempt (picture, file, flags) but keeps the typed
        // draft. The failed conversation keeps its two messages.
        m_chat->startOverAfterError();
        Conversation* fresh = m_chat->currentConversation();
        QVERIFY(fresh && fresh != failed);
        QCOMPARE(fresh->title(), QStringLiteral("New Chat"));
        QCOMPARE(fresh->messages().size(), 0);
        QCOMPARE(failed->messages().size(), 2);
        QVERIFY(!failed->isDeleted());
        QCOMPARE(m_chat->inputText(), QStringLiteral("draft"));
        QVERIFY(!m_chat->hasAttachedImage());
        QVERIFY(!m_chat->hasStagedFile());
        QVERIFY(!m_chat->isGenerating() && !m_chat->canContinue() && m_chat->continueCount() == 0);
    }

    void aReplyCutAtTheTokenLimitOffersAContinuation()
    {
        // One token per character, enough to run into the reply's token limit. A reply that stops
        // there, and not at the end of its text, is what switches the continue offer on.
        model()->script(std::vector<TokenId>(4096, TokenId('a')));
        send("long please");
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        QVERIFY(m_chat->canContinue());
        QVERIFY(m_chat->showsContinueRow());
        QCOMPARE(m_chat->continueCount(), 0);

        model()->script(ScriptedTokenizer::bytes(" more"));
        m_chat->continueGeneration(m_chat->currentConversation());
        // Counts the continuation while it runs. One that ends by itself clears the offer and sets
        // the count back to 0, as checked below.
        QCOMPARE(m_chat->continueCount(), 1);
        QVERIFY(m_chat->isGenerating());
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        // The continuation is added to the old reply without a separator; the blank comes from the
        // script's own " more".
        QVERIFY(messages().last()->content().endsWith("a more"));
        QVERIFY(lastPrompt().contains(
            "user\nContinue from where you left off. Do not repeat what you already said."));
        QVERIFY(!m_chat->canContinue());
        QCOMPARE(m_chat->continueCount(), 0);
    }

    // ---- titles and clean-up reach the store ----

    void theTitleIsSetOnSendAndAgainAtTheFirstCompletion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("image");
        QTest::addColumn<QString>("atSend");
        QTest::addColumn<QString>("stored");
        QTest::newRow("topic") << "How do I make pasta?" << false << "Make pasta"
                               << "Make pasta";
        // Too little is left of this question for a title. The fallback "New chat" is spelled
        // differently from the "New Chat" of a fresh conversation, so the row also shows that a
        // title was set.
        QTest::newRow("short topic") << "What is AI?" << false << "New chat"
                                     << "New chat";
        // The lead-in "Help me" goes and the title starts at "fix", so the rule for help requests
        // has to come before one for fixes.
        QTest::newRow("help before fix") << "Help me fix my code" << false << "Fix my code"
                                         << "Fix my code";
        QTest::newRow("translation") << "Please translate this into French" << false << "Translation request"
                                     << "Translation request";
        QTest::newRow("filler") << "hello there, friend!" << false << "There, friend"
                                << "There, friend";
        // The two columns differ here: the send marks the picture and keeps the letters as typed,
        // and the completion works the title out again without the mark and with a capital.
        QTest::newRow("image prefix only at send")
            << "look at this photo" << true << "[Image] look at this photo"
            << "Look at this photo";
    }
    void theTitleIsSetOnSendAndAgainAtTheFirstCompletion()
    {
        QFETCH(QString, text);
        QFETCH(bool, image);
        QFETCH(QString, atSend);
        QFETCH(QString, stored);
        if (image) {
            m_app->vlmMode = true;
            attachPicture();
        }
        // Holds the reply back, so the title given at the send can be read before the first
        // completion sets it again.
        model()->tokenGate.close();
        model()->script(ScriptedTokenizer::bytes("Sure."));
        send(text);
        Conversation* c = m_chat->currentConversation();
        QCOMPARE(c->title(), atSend);
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        QCOMPARE(storedTitle(c->id()), stored);

        // A later reply leaves the title alone.
        model()->script(ScriptedTokenizer::bytes("Again."));
        m_clock.advance(10s);
        // A text that would give a title of its own, so a title that was set again would show.
        send(QStringLiteral("Write a poem about rain"));
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        QCOMPARE(storedTitle(c->id()), stored);
    }

    void theFinishedReplyIsCleanedBeforeItIsStored_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("stored");
        // The cut falls at the start of the repeated sentence, and what follows goes with it: "The
        // end" is dropped although it is no repeat.
        QTest::newRow("repeated sentence") << "The cat sat. The dog ran. The cat sat. The end"
                                           << "The cat sat. The dog ran.";
        QTest::newRow("short tail") << "Done. And so on"
                                    << "Done. And so on";
        // Not at the token limit: an unfinished tail stays.
        QTest::newRow("tail without limit") << "Done. This sentence never gets to the"
                                            << "Done. This sentence never gets to the";
        // The same kind of repeat as in the first row, but between the think tags, where the text
        // stays as it is.
        QTest::newRow("repeats inside the reasoning") << "<think>A b. C d. A b. E f</think>The answer."
                                                      << "<think>A b. C d. A b. E f</think>The answer.";
        QTest::newRow("trimmed") << "\n  Hi there.  \n"
                                 << "Hi there.";
    }
    void theFinishedReplyIsCleanedBeforeItIsStored()
    {
        QFETCH(QString, reply);
        QFETCH(QString, stored);
        model()->script(ScriptedTokenizer::bytes(reply.toStdString()));
        send("tell me");
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        QCOMPARE(messages().last()->content(), stored);
        // Read through a second connection, so the cleaned text has to be on disk, not just in the
        // live message.
        QCOMPARE(storedMessages().last()->content(), stored);
        QVERIFY(storedMessages().last()->isComplete());
    }

    // The guard trips on a continuation that repeats itself: the engine is stopped and no
    // fragment after the tripping one is appended, although more are on their way.
    void aRepeatingContinuationIsCancelledByItsGuard()
    {
        model()->script(std::vector<TokenId>(4096, TokenId('a')));
        send("long please");
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        QVERIFY(m_chat->canContinue());
        Message* reply = messages().last();
        const QString before = reply->content();

        QString loop;
        // "tick tock " has 10 characters, so the loop grows to 3000, far beyond the point where
        // the guard has to act.
        while (loop.size() < 3000)
            loop += QStringLiteral("tick tock ");
        // Where the guard trips on this text fed one character at a time, as the model does.
        ChatTextRules::ContinuationGuard guard;
        // Counts the pieces the guard accepts. It stops at the first refusal, so 200 means that
        // the characters at index 0 to 199 pass and the 201st trips it.
        qsizetype accepted = 0;
        while (guard.accept(loop.mid(accepted, 1)))
            ++accepted;
        QCOMPARE(accepted, 200);

        model()->script(ScriptedTokenizer::bytes(loop.toStdString()));
        m_chat->continueGeneration(m_chat->currentConversation());
        QVERIFY(waitFor([&] { return !m_chat->isGenerating() && engineIdle(); }));
        drainEvents();
        // The expected text goes through the same clean-up as the reply. Comparing with the raw
        // text would fail, as the 200 accepted characters end in a blank that is trimmed.
        QCOMPARE(reply->content(), ChatTextRules::cleanupResponse(before + loop.left(accepted), false));
        QVERIFY(reply->isComplete());
        QCOMPARE(storedMessages().last()->content(), reply->content());
        QVERIFY(!m_chat->canContinue());
        QCOMPARE(m_chat->continueCount(), 0);
    }

    // A stopped reply or continuation ends as its completion would: no continue offer
    // under it, however the reply before it ended.
    void aStoppedRunOffersNoContinuation_data()
    {
        QTest::addColumn<bool>("continuation");
        QTest::newRow("new reply") << false;
        QTest::newRow("continuation") << true;
    }
    void aStoppedRunOffersNoContinuation()
    {
        QFETCH(bool, continuation);
        model()->script(std::vector<TokenId>(4096, TokenId('a')));
        send("long please");
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        QVERIFY(m_chat->canContinue());

        model()->tokenGate.close();
        model()->script(ScriptedTokenizer::bytes("more to say"));
        if (continuation) {
            m_chat->continueGeneration(m_chat->currentConversation());
            QCOMPARE(m_chat->continueCount(), 1);
        } else {
            send("next");
        }
        Message* reply = messages().last();
        // A new reply starts at 0 and a continuation at the length of the reply it extends, so two
        // released tokens give 2 in one case and the old length plus 2 in the other.
        const qsizetype before = reply->content().size();
        model()->tokenGate.release(2);
        QVERIFY(waitFor([&] { return reply->content().size() == before + 2; }));
        m_chat->stopGeneration();
        // Checked here and again after the events are drained, because the stopped run's
        // completion arrives later and must not bring the offer back.
        QVERIFY(!m_chat->canContinue());
        QVERIFY(!m_chat->showsContinueRow());
        QCOMPARE(m_chat->continueCount(), 0);
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return engineIdle() && reply->isComplete(); }));
        drainEvents();
        QVERIFY(!m_chat->showsContinueRow());
        QCOMPARE(m_chat->continueCount(), 0);
    }

    // The guard trips after the screen is gone: the engine is still released at once
    // instead of running the repeating continuation to its token limit.
    void aRepeatingContinuationOfAGoneScreenIsCancelled()
    {
        model()->script(std::vector<TokenId>(4096, TokenId('a')));
        send("long please");
        QVERIFY(waitFor([&] { return !m_chat->isGenerating(); }));
        QPointer<Message> reply = messages().last();
        const QString before = reply->content();
        QString loop;
        while (loop.size() < 3000)
            loop += QStringLiteral("tick tock ");

        // Closed until the controller is gone, so the guard has to trip in code that no longer has
        // a screen to go through.
        model()->tokenGate.close();
        model()->script(ScriptedTokenizer::bytes(loop.toStdString()));
        m_chat->continueGeneration(m_chat->currentConversation());
        m_chat.reset();
        // More than the 201 needed to trip the guard and far fewer than the 3000 in the script.
        // The worker then stands at the gate, so isGenerating() can turn false just through a
        // cancel, not because the text ran out.
        model()->tokenGate.release(250); // the guard trips at the 201st character
        QVERIFY(waitFor([&] { return !engine().isGenerating(); }));
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return engineIdle(); }));
        drainEvents();
        // The count covers both runs of this model: 4096 for the first reply and at most about 250
        // for the continuation. Running the whole loop would bring it to 7096.
        QVERIFY(model()->tokensHandedOut() < 4096 + 300);
        QVERIFY(reply);
        QCOMPARE(reply->content(), ChatTextRules::cleanupResponse(before + loop.left(200), false));
        m_chat = std::make_unique<ChatController>(environment());
    }

    void continueIsIgnoredWithoutAnAssistantReply()
    {
        Conversation* c = storedConversation({"only a question"});
        // The last message is the user's, so there is no reply to extend and no run starts.
        m_chat->continueGeneration(c);
        QCOMPARE(m_chat->continueCount(), 0);
        QVERIFY(!m_chat->isGenerating());
    }

    // ---- image requests ----

    void imageRequestExits_data()
    {
        QTest::addColumn<bool>("haveModel");
        QTest::addColumn<bool>("attach");
        QTest::addColumn<int>("outcome"); // 0 image, 1 cancelled, 2 load fails, -1 no service call
        QTest::addColumn<QString>("reply");
        QTest::newRow("no image model")
            << false << false << -1 << "❌ Image generation failed: No image generation model selected.";
        // The picture is refused before the image service is asked for anything, hence -1.
        QTest::newRow("source picture")
            << true << true << -1
            << "❌ Error: This model doesn't support image editing. Please use FLUX "
               "Kontext for image-to-image editing.";
        // On success the message text is the trimmed prompt itself; the picture travels in fields
        // of its own.
        QTest::newRow("image") << true << false << 0 << "a red fox";
        QTest::newRow("cancelled") << true << false << 1
                                   << "❌ Image generation failed: Generation failed: Generation cancelled";
        QTest::newRow("not downloaded") << true << false << 2
                                        << "❌ Image generation failed: Image generation model not "
                                           "downloaded. Please download from Model Hub.";
    }
    void imageRequestExits()
    {
        QFETCH(bool, haveModel);
        QFETCH(bool, attach);
        QFETCH(int, outcome);
        QFETCH(QString, reply);
        m_app->imageMode = true;
        m_app->modelId = "flux";
        if (haveModel)
            m_app->model = catalogModel("flux", MLXModel::ModelCategory::creative);
        if (outcome == 2)
            m_images->loadError = ImageGenError::modelNotDownloaded();
        if (attach)
            m_chat->setAttachedImage(picked("jpeg"));
        send("  a red fox ");
        // A request refused up front, or one whose model fails to load, may be over already, so
        // its flag is not checked here.
        QVERIFY(m_chat->isGeneratingImage() || outcome < 0 || outcome == 2);
        if (outcome == 0 || outcome == 1) {
            // The service is called some time after the send returns, so the recorded arguments
            // can be read just after this wait.
            QVERIFY(waitFor([&] { return m_images->generateCalls == 1; }));
            QCOMPARE(m_images->lastPrompt, QStringLiteral("a red fox"));
            QCOMPARE(m_images->lastSteps, 16);
            QCOMPARE(m_images->lastGuidance, 7.5);
            QCOMPARE(m_images->forConversation, m_chat->currentConversation()->id());
            QVERIFY(m_chat->showsImageProgress());
            QVERIFY(!m_chat->showsTypingIndicator());
            if (outcome == 1) {
                // The stop reaches the service and clears the screen's flag at once, yet no reply
                // exists. That is written when the service reports the cancelled request, which
                // finish() does on the next line.
                m_chat->stopGeneration();
                QCOMPARE(m_images->cancels, 1);
                QVERIFY(!m_chat->isGeneratingImage());
                m_images->finish(ImageGenError::generationFailed("Generation cancelled"));
            } else {
                QImage picture(4, 4, QImage::Format_RGB32);
                picture.fill(Qt::red);
                ImageGenResult result;
                result.image = picture;
                result.seed = 42;
                m_images->finish(result);
            }
        }
        QVERIFY(waitFor([&] { return messages().size() == 2; }));
        drainEvents();
        // Tells an error from the service from a refusal before it: the load failure and the two
        // -1 rows must not have started a generation.
        QCOMPARE(m_images->generateCalls, outcome == 0 || outcome == 1 ? 1 : 0);
        Message* answer = messages().last();
        QCOMPARE(answer->content(), reply);
        QVERIFY(answer->isComplete());
        QCOMPARE(answer->isImageGeneration(), outcome == 0);
        if (outcome == 0) {
            QVERIFY(answer->imageData()->startsWith("\x89PNG"));
            QCOMPARE(answer->imageSeed(), std::optional<qint64>(42));
            QCOMPARE(answer->generationModel(), std::optional<QString>("flux name"));
            QVERIFY(answer->generationTime().has_value());
        }
        QVERIFY(!m_chat->isGeneratingImage());
        // Once the request has ended, the service must name no conversation, or a screen opened
        // later would take it for one still running.
        QVERIFY(!m_chat->imageGenProgress());
        if (outcome >= 0)
            QVERIFY(!m_images->forConversation);
    }

    // Regenerate deletes nothing while send would refuse, on either route.
    void regenerateRefusesWhatSendRefuses_data()
    {
        QTest::addColumn<bool>("imageRoute");
        QTest::addColumn<QString>("busy");
        // Two routes times four busy states, eight rows. Both kinds of work block both routes: a
        // text reply is refused while the image service is busy, and the other way round.
        for (bool image : {false, true})
            for (const char* busy : {"image service generating", "image service loading",
                                     "text engine generating", "model loading"})
                QTest::addRow("%s route, %s", image ? "image" : "text", busy) << image << QString(busy);
    }
    void regenerateRefusesWhatSendRefuses()
    {
        QFETCH(bool, imageRoute);
        QFETCH(QString, busy);
        m_app->imageMode = imageRoute;
        m_app->modelId = "flux";
        m_app->model = catalogModel("flux", MLXModel::ModelCategory::creative);
        m_images->generating = busy == "image service generating";
        m_images->loading = busy == "image service loading";
        m_app->loading = busy == "model loading";
        if (busy == "text engine generating") {
            model()->tokenGate.close();
            // A run under a fresh conversation id, held at the closed gate, makes the engine busy
            // with work this screen did not start.
            engine().generate({{lm::ChatRole::user, "elsewhere"}}, QUuid::createUuid(), std::nullopt, 64,
                              0.7f, false, {}, {});
            QVERIFY(engine().isGenerating());
        }
        // On the image route the old reply is a failed image reply, the kind regenerate can ask
        // for again, so the busy state is the one reason left for refusing.
        Conversation* c = storedConversation(
            {"a cat", imageRoute ? "❌ Image generation failed: Generation failed: x" : "an answer"});
        const QList<Message*> before = c->messages();
        m_chat->regenerateResponse(c, 1);
        QCOMPARE(c->messages(), before);
        QVERIFY(!before[1]->isDeleted());
        QVERIFY(!m_chat->isGenerating() && !m_chat->isGeneratingImage());
        QCOMPARE(m_images->generateCalls, 0);
    }

    // The image service does not keep naming a conversation whose request no screen holds.
    void theImageServiceForgetsAnAbandonedRequest_data()
    {
        QTest::addColumn<bool>("startOver"); // otherwise the screen goes away
        QTest::newRow("start over") << true;
        QTest::newRow("screen gone") << false;
    }
    void theImageServiceForgetsAnAbandonedRequest()
    {
        QFETCH(bool, startOver);
        m_app->imageMode = true;
        m_app->modelId = "flux";
        m_app->model = catalogModel("flux", MLXModel::ModelCategory::creative);
        send("a fox");
        QVERIFY(waitFor([&] { return m_images->generateCalls == 1; }));
        Conversation* c = m_chat->currentConversation();
        QCOMPARE(m_images->forConversation, std::optional<QUuid>(c->id()));
        if (startOver) {
            m_chat->startOverAfterError();
            QCOMPARE(m_images->cancels, 1);
            // Starting over clears the name at once. With the screen gone it is checked just after
            // the service has finished, further down.
            QVERIFY(!m_images->forConversation);
        } else {
            m_chat.reset();
        }
        m_images->finish(ImageGenError::generationFailed("Generation cancelled"));
        // The request still ends with a reply in its conversation although no screen waits for it.
        QVERIFY(waitFor([&] { return c->messages().size() == 2; }));
        QVERIFY(!m_images->forConversation);
        if (!m_chat)
            m_chat = std::make_unique<ChatController>(environment());
    }

    void anotherConversationForgetsTheImageRequestWithoutStoppingIt()
    {
        m_app->imageMode = true;
        m_app->modelId = "flux";
        m_app->model = catalogModel("flux", MLXModel::ModelCategory::creative);
        send("a fox");
        QVERIFY(waitFor([&] { return m_images->generateCalls == 1; }));
        Conversation* first = m_chat->currentConversation();
        QVERIFY(m_chat->isGeneratingImage());

        // storedConversation also selects what it creates, and that selection is the switch under
        // test.
        storedConversation({"older question", "older answer"});
        QVERIFY(!m_chat->isGeneratingImage());
        QVERIFY(!m_chat->imageGenProgress());
        QCOMPARE(m_images->cancels, 0);

        // The request runs on: its progress no longer reaches this screen, its picture
        // still lands in its own conversation.
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::red);
        ImageGenResult result;
        result.image = picture;
        m_images->finish(result);
        QVERIFY(
            waitFor([&] { return first->messages().size() == 2 && first->messages().last()->isComplete(); }));
        QVERIFY(first->messages().last()->imageData().has_value());
        QVERIFY(!m_chat->isGeneratingImage());
        QVERIFY(!m_chat->imageGenProgress());
    }

    // Setting the value it already has logs nothing, so three calls give two lines. The filter
    // drops lines other code may have written meanwhile.
    void thePhotoPickerLogsEachChange()
    {
        ConsoleCapture console;
        m_chat->setShowPhotoPicker(false); // no change, no line
        m_chat->setShowPhotoPicker(true);
        m_chat->setShowPhotoPicker(false);
        const QStringList lines = console.lines().filter("showPhotoPicker");
        QCOMPARE(lines, QStringList({"[ChatView] 📷 showPhotoPicker changed: false → true",
                                     "[ChatView] 📷 showPhotoPicker changed: true → false"}));
    }

    void regeneratingAFailedImageReplyAsksForTheImageAgain()
    {
        m_app->imageMode = true;
        m_app->modelId = "flux";
        m_app->model = catalogModel("flux", MLXModel::ModelCategory::creative);
        Conversation* c = storedConversation({"a cat", "❌ Image generation failed: Generation failed: x"});
        // The prompt comes from the user message before the failed reply. The old reply is removed
        // and the new failure takes its place, so two messages remain at the end.
        m_chat->regenerateResponse(c, 1);
        QVERIFY(m_chat->isGeneratingImage());
        QVERIFY(waitFor([&] { return m_images->generateCalls == 1; }));
        QCOMPARE(m_images->lastPrompt, QStringLiteral("a cat"));
        m_images->finish(ImageGenError::notImplemented());
        QVERIFY(waitFor([&] { return !m_chat->isGeneratingImage(); }));
        QCOMPARE(c->messages().size(), 2);
    }

    // A screen created while its conversation's work runs (the user came back to it)
    // stops that work, and leaves the engine alone when the work is not of this conversation.
    void aRecreatedScreenStopsItsConversationsWork_data()
    {
        QTest::addColumn<QString>("work"); // what runs for the shown conversation
        QTest::newRow("image request") << "image";
        QTest::newRow("text reply") << "text";
        QTest::newRow("nothing") << "none";
    }
    void aRecreatedScreenStopsItsConversationsWork()
    {
        QFETCH(QString, work);
        m_app->imageMode = work == "image";
        m_app->modelId = "flux";
        m_app->model = catalogModel("flux", MLXModel::ModelCategory::creative);
        model()->tokenGate.close();
        // Selected before anything starts, so the "nothing" row has a conversation on show too and
        // the new controller opens on the same one in the three cases.
        storedConversation({});
        if (work != "none")
            send("a fox");
        if (work == "image")
            QVERIFY(waitFor([&] { return m_images->generateCalls == 1; }));
        bool backgroundDone = true;
        if (work != "text") {
            // Background work holds the text engine meanwhile; it is no screen's to stop.
            backgroundDone = false;
            // Given no conversation id, so no screen can claim it. The callback writes to a local,
            // which is why the test must not return before the last wait has seen it run.
            engine().generate(
                {{lm::ChatRole::user, "extract"}}, std::nullopt, std::nullopt, 64, 0.7f, false, {}, {},
                [&](auto) { backgroundDone = true; }, LLMEngine::Priority::background);
            QVERIFY(engine().isGenerating());
        }
        // The new controller is built before the assignment destroys the old one, so for a moment
        // both exist. It took no part in starting the work and has to find it through the engine
        // and the image service.
        m_chat = std::make_unique<ChatController>(environment());
        QCOMPARE(m_chat->showsImageProgress(), work == "image");
        m_chat->stopGeneration();
        QCOMPARE(m_images->cancels, work == "image" ? 1 : 0);
        QVERIFY(!m_images->forConversation);
        // Stopping the text reply frees the engine; in the other two rows the background run has
        // to go on, still held at the gate.
        QCOMPARE(engine().isGenerating(), work != "text");
        if (work == "image") {
            m_images->finish(ImageGenError::generationFailed("Generation cancelled"));
            QVERIFY(waitFor([&] { return messages().size() == 2; }));
        }
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return backgroundDone && engineIdle(); }));
    }

    // ---- the default-model download ----

    void theDefaultDownloadRecordsItsOutcome_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("sameId"); // the app state already names the default model
        QTest::addColumn<QStringList>("ending");
        const QStringList success{"downloading=0", "loading=0", "loaded=1", "id=qwen-default"};
        QTest::newRow("downloaded and loaded") << "loaded" << false << success;
        QTest::newRow("same id keeps the chat") << "loaded" << true << success;
        // The download may report success before the engine holds the model. Then one load
        // follows, and its result decides between this row's ending and the next.
        QTest::newRow("returned early, loaded after") << "early" << false << success;
        QTest::newRow("returned early, load fails")
            << "early-fails" << false << QStringList{"downloading=0", "loading=0", "error=No weights"};
        QTest::newRow("download fails")
            << "fails" << false
            << QStringList{"downloading=0", "loading=0", "error=A download is already in progress."};
        QTest::newRow("screen gone first") << "gone" << false << success;
    }
    void theDefaultDownloadRecordsItsOutcome()
    {
        QFETCH(QString, outcome);
        QFETCH(bool, sameId);
        QFETCH(QStringList, ending);
        FakeModelDownloads downloads;
        downloads.model = catalogModel("qwen-default", MLXModel::ModelCategory::chat);
        downloads.model.sizeGB = 2.0;
        // In these rows the model is in the engine when the download reports back, so no separate
        // load may be asked for.
        downloads.engineHolds = outcome == "loaded" || outcome == "gone";
        ChatEnvironment env = environment();
        env.downloads = &downloads;
        m_chat = std::make_unique<ChatController>(env);
        m_app->loaded = false;
        m_app->modelId = sameId ? "qwen-default" : "loading-models";
        Conversation* c = storedConversation({"q"});

        m_chat->startDefaultModelDownload();
        // The fake records the writes in order, and a start makes exactly these two.
        QCOMPARE(m_app->writes, (QStringList{"downloading=1", "loading=1"}));
        QCOMPARE(m_app->progress, 0.0);
        QVERIFY(m_chat->showsDownloadOverlay());
        QVERIFY(!m_chat->shouldShowNoModelPrompt());
        QVERIFY(!m_chat->showsLoadingPill());
        // The overlay names and sizes the model being downloaded, not the app state's.
        QCOMPARE(m_chat->downloadTitle(), QStringLiteral("Downloading qwen-default name..."));
        QCOMPARE(m_chat->downloadSizeText(), QStringLiteral("0 / 2048 MB"));
        QCOMPARE(m_chat->downloadRateText(), QString());
        m_chat->startDefaultModelDownload(); // one download at a time
        QCOMPARE(downloads.downloads, 1);

        // 2 GB counts as 2048 MB. The report at 0.4 s gives no rate; the one at 2.0 s gives 0.25 *
        // 2048 = 512 MB over the full 2 s, so 256.0 MB/s. Had the early report been taken as a
        // sample, the rate would be 307.2 MB over 1.6 s, or 192.
        m_clock.advance(400ms);
        downloads.progress(0.1); // within half a second of the start: no sample
        QCOMPARE(m_chat->downloadRate(), 0.0);
        m_clock.advance(1600ms);
        downloads.progress(0.25); // 512 MB in 2 s since the start
        QCOMPARE(m_chat->downloadRateText(), QStringLiteral("256.0 MB/s"));
        QCOMPARE(m_chat->downloadSizeText(), QStringLiteral("512 / 2048 MB"));
        QCOMPARE(m_chat->downloadPercentText(), QStringLiteral("25%"));
        downloads.progress(0.995);
        QVERIFY(!m_chat->showsDownloadOverlay()); // finishing: nothing covers the chat

        // Drops the two writes of the start, so the comparison with `ending` covers just the
        // writes that finish the download.
        m_app->writes.clear();
        if (outcome == "gone")
            m_chat.reset();
        // Like the application's state, the fake follows the engine's model as soon as
        // the engine holds it, before the download's callback runs.
        auto engineLoaded = [&] { m_app->modelId = downloads.model.id; };
        if (outcome == "fails") {
            downloads.downloadDone(QStringLiteral("A download is already in progress."));
        } else {
            if (downloads.engineHolds)
                engineLoaded();
            downloads.downloadDone(std::nullopt);
            if (outcome.startsWith("early")) {
                QCOMPARE(downloads.loads, 1);
                QVERIFY(m_app->writes.isEmpty()); // not done before the engine holds the model
                if (outcome == "early")
                    engineLoaded();
                downloads.loadDone(outcome == "early-fails" ? std::optional<QString>("No weights")
                                                            : std::nullopt);
            } else {
                QCOMPARE(downloads.loads, 0);
            }
        }
        QCOMPARE(m_app->writes, ending);
        // The chat is cleared when a different model has been loaded. A failed load or an
        // unchanged id keeps the selection; the row without a screen clears it all the same, so
        // that step does not depend on the controller being alive.
        const bool cleared = ending == success() && !sameId;
        QCOMPARE(m_app->selected, cleared ? std::nullopt : std::optional<QUuid>(c->id()));
        if (!m_chat)
            m_chat = std::make_unique<ChatController>(environment());
    }

    // ---- attachments ----

    void dropsAndImportsBecomeTheAttachment_data()
    {
        QTest::addColumn<bool>("vision");
        QTest::addColumn<QString>("how"); // drop, drop2 (two files), import
        QTest::addColumn<QString>("file");
        // For an import, which gives no answer, true just means that the test waits for the
        // decode.
        QTest::addColumn<bool>("taken"); // the drop's answer
        QTest::addColumn<bool>("attached");
        QTest::addColumn<QString>("line");
        QTest::newRow("drop png") << true << "drop"
                                  << "a.png" << true << true << "[ChatView] 📎 Image attached via drag & drop";
        QTest::newRow("drop, text model")
            << false << "drop"
            << "a.png" << false << false
            << "[ChatView] 🚫 Image drop rejected - not in VLM or ImageGen edit mode";
        QTest::newRow("drop a text file") << true << "drop"
                                          << "notes.txt" << false << false << "";
        QTest::newRow("drop two, first wins")
            << true << "drop2"
            << "a.png" << true << true << "[ChatView] 📎 Image attached via drag & drop";
        QTest::newRow("drop a truncated jpeg") << true << "drop"
                                               << "cut.jpg" << true << false << "";
        QTest::newRow("import png") << true << "import"
                                    << "a.png" << true << true << "[ChatView] Image attached: a.png";
        QTest::newRow("import not an image") << true << "import"
                                             << "notes.txt" << true << false << "";
    }
    void dropsAndImportsBecomeTheAttachment()
    {
        QFETCH(bool, vision);
        QFETCH(QString, how);
        QFETCH(QString, file);
        QFETCH(bool, taken);
        QFETCH(bool, attached);
        QFETCH(QString, line);
        m_app->vlmMode = vision;
        writeAttachmentFiles();
        const QUrl url = QUrl::fromLocalFile(m_dir.filePath(file));
        // An attachment is already there, so a failed drop or import can be seen to leave it alone
        // and a good one to replace it.
        m_chat->setAttachedImage(picked("earlier"));
        ConsoleCapture console;
        QSignalSpy handled(m_chat.get(), &ChatController::attachmentHandled);
        if (how == "import") {
            m_chat->handleImageImport(QList<QUrl>{url});
        } else {
            QList<QUrl> urls{url};
            if (how == "drop2")
                urls << QUrl::fromLocalFile(m_dir.filePath("b.png"));
            QCOMPARE(m_chat->handleImageDrop(urls), taken);
        }
        // Decoding goes on after the call returns, and attachmentHandled marks its end for
        // failures as well, as the truncated JPEG shows. A refused drop starts no decoding, so
        // there is no signal to wait for.
        if (taken)
            QVERIFY(handled.wait(20000));
        QCOMPARE(m_chat->hasAttachedImage(), true);
        const PickedImage& image = *m_chat->attachedImage();
        if (attached) {
            QVERIFY(image.data.startsWith("\xFF\xD8")); // a JPEG, never the PNG file
            QCOMPARE(image.image.size(), QSize(6, 4));  // the first file, not b.png
            // Sending hands the JPEG to the user message.
            model()->script(ScriptedTokenizer::bytes("ok"));
            send("what is this");
            QCOMPARE(messages().first()->attachedImageData(), std::optional<QByteArray>(image.data));
        } else {
            QCOMPARE(image.data, QByteArray("earlier")); // the previous attachment stays
        }
        if (!line.isEmpty())
            QVERIFY2(console.contains(line), qPrintable(console.lines().join('\n')));
        if (!attached && how == "import")
            QVERIFY(console.contains("[ChatView] Failed to load image: " + url.toString()));
    }

    void anImportWithoutAFileChangesNothing()
    {
        m_chat->setAttachedImage(picked("earlier"));
        ConsoleCapture console;
        m_chat->handleImageImport(QList<QUrl>{});
        m_chat->handleFileImport(QList<QUrl>{});
        drainEvents();
        // The file importer logs that a result came in even when it is empty; the image importer
        // says nothing.
        QCOMPARE(console.lines().filter(QRegularExpression("^\\[ChatView\\]")),
                 QStringList{"[ChatView] 📁 fileImporter result received"});
        QCOMPARE(m_chat->attachedImage()->data, QByteArray("earlier"));
        QVERIFY(!m_chat->hasStagedFile());
    }

    // A removal, a start over or a gone screen wins over a decode still under way.
    void aPendingDecodeDoesNotOutliveItsScreenOrARemoval()
    {
        m_app->vlmMode = true;
        writeAttachmentFiles();
        const QUrl url = QUrl::fromLocalFile(m_dir.filePath("a.png"));
        // The first round removes the attachment and the second starts over, both before the
        // decode can report back. The signal still arrives, so the wait proves that the picture
        // was decoded and then dropped, not merely late.
        for (int step = 0; step < 2; ++step) {
            QSignalSpy handled(m_chat.get(), &ChatController::attachmentHandled);
            QVERIFY(m_chat->handleImageDrop(QList<QUrl>{url}));
            if (step == 0)
                m_chat->removeAttachedImage();
            else
                m_chat->startOverAfterError();
            QVERIFY(handled.wait(20000));
            QVERIFY(!m_chat->hasAttachedImage());
        }
        m_chat->handleImageImport(QList<QUrl>{url});
        m_chat->handleFileImport(QList<QUrl>{url});
        m_chat.reset();
        // Both imports are under way when the controller goes. Waiting for the pool lets the
        // workers finish and post their results, and draining the events then delivers them with
        // no controller left to receive them.
        QThreadPool::globalInstance()->waitForDone();
        drainEvents();
        m_chat = std::make_unique<ChatController>(environment());
    }

    void documentsAreStaged_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("opensAsPdf");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("line");
        QTest::newRow("text") << "notes.txt" << false << "text/plain"
                              << "[ChatView] File attached: notes.txt (0 KB)";
        // The sizes tell the sources apart: 2 KB is the 2048 the reader reports, while the last
        // row shows 0 KB for the few bytes on disk, because the reader gave nothing and the file
        // itself was measured.
        QTest::newRow("pdf in capitals") << "PAPER.PDF" << true << "application/pdf"
                                         << "[ChatView] PDF attached: PAPER.PDF (2 KB)";
        QTest::newRow("pdf that does not open") << "PAPER.PDF" << false << "text/plain"
                                                << "[ChatView] File attached: PAPER.PDF (0 KB)";
    }
    void documentsAreStaged()
    {
        QFETCH(QString, file);
        QFETCH(bool, opensAsPdf);
        QFETCH(QString, mime);
        QFETCH(QString, line);
        writeAttachmentFiles();
        ChatEnvironment env = environment();
        env.readPdf = [opensAsPdf](const QString& path) -> std::optional<FileMetadata> {
            if (!opensAsPdf)
                return std::nullopt;
            return FileMetadata{
                QUuid::createUuid(), QFileInfo(path).fileName(), 3, 2048, "application/pdf", {}};
        };
        m_chat = std::make_unique<ChatController>(env);
        ConsoleCapture console;
        // Watches the controller made just above; a spy created before that line would be attached
        // to the one it replaced.
        QSignalSpy handled(m_chat.get(), &ChatController::attachmentHandled);
        m_chat->handleFileImport(QList<QUrl>{QUrl::fromLocalFile(m_dir.filePath(file))});
        QVERIFY(handled.wait(20000));
        QVERIFY(m_chat->hasStagedFile());
        QCOMPARE(m_chat->stagedFile()->mimeType, mime);
        QCOMPARE(m_chat->stagedFileName(), file);
        QCOMPARE(m_chat->stagedFile()->pageCount, opensAsPdf ? std::optional<int>(3) : std::nullopt);
        QVERIFY2(console.contains(line), qPrintable(console.lines().join('\n')));
    }

    // ---- display decisions ----

    void placeholdersFollowTheModeAndOtherWork()
    {
        QCOMPARE(m_chat->inputPlaceholder(), QStringLiteral("What can I help you with?"));
        QCOMPARE(m_chat->sendButton(), ChatController::SendButton::idle);
        m_chat->setInputText("x");
        QCOMPARE(m_chat->sendButton(), ChatController::SendButton::ready);
        m_app->vlmMode = true;
        QCOMPARE(m_chat->inputPlaceholder(), QStringLiteral("Attach an image to analyze..."));
        m_chat->setAttachedImage(picked("j"));
        QCOMPARE(m_chat->inputPlaceholder(), QStringLiteral("Ask about this image..."));
        // The vision mode and the picture from the steps above are still set, so this shows that a
        // missing model outranks both. The image mode set below outranks them in the same way.
        m_app->loaded = false;
        QCOMPARE(m_chat->inputPlaceholder(), QStringLiteral("Download a model to start chatting"));
        QVERIFY(m_chat->isInputLocked());
        QCOMPARE(m_chat->sendButton(), ChatController::SendButton::blocked);
        m_app->loaded = true;
        m_app->imageMode = true;
        m_app->modelId = "flux";
        QCOMPARE(m_chat->inputPlaceholder(), QStringLiteral("Describe the image you want to create..."));

        // Another conversation's reply blocks this screen's input.
        m_app->imageMode = false;
        m_app->vlmMode = false;
        model()->tokenGate.close();
        // The closed gate keeps this reply running while another conversation is selected. The
        // same run then shows as `stop` in its own conversation and as `blockedBusy` in the other,
        // which may not stop it.
        send("in A");
        QCOMPARE(m_chat->sendButton(), ChatController::SendButton::stop);
        auto* other = new Conversation();
        context()->insert(other);
        m_app->selectConversation(other->id());
        QVERIFY(m_chat->isOtherConversationGenerating());
        QCOMPARE(m_chat->inputPlaceholder(), QStringLiteral("Wait for AI processing to complete..."));
        QCOMPARE(m_chat->sendButton(), ChatController::SendButton::blockedBusy);
    }
};

QTEST_GUILESS_MAIN(ChatControllerTest)
#include "ChatControllerTest.moc"
