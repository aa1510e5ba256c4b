/*
 * Shows the real message list in a window and drives it with synthetic clicks and wheel turns.
 * Before each test, init() loads a tiny model into the shared engine, opens a new store and builds
 * a ChatController on fakes for the app state and the image service; the test then fills a
 * conversation, calls showList() and finds items by object name. The scripted model's token gate
 * decides when reply text may arrive, which lets a test stop in the middle of a stream. QML
 * warnings gather in a shared list, and cleanup() fails the test if any are left. Rendering and
 * streaming need the event loop, so such results are polled with QTRY macros.
 */
#include "ChatFakes.h"
#include "Core/AI/LLMEngine.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContainer.h"
#include "Core/Data/ModelContext.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "EngineTestSupport.h"
#include "Features/Chat/ChatController.h"
#include "QmlProblems.h"
#include "ScriptedRuntime.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMutex>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Items below `root` with this object name, in drawing order.
QList<QQuickItem*> itemsNamed(QQuickItem* root, const QString& name)
{
    // Walks the visual tree through childItems(), not the QObject tree, and puts a match ahead of
    // matches inside it. root itself can match.
    QList<QQuickItem*> found;
    if (root->objectName() == name)
        found << root;
    for (QQuickItem* child : root->childItems())
        found << itemsNamed(child, name);
    return found;
}

bool shown(QQuickItem* item)
{
    // Accepts null. isVisible() already takes hidden ancestors into account, while opacity() is
    // the item's own value, so a faded-out item counts as not shown.
    return item && item->isVisible() && item->opacity() > 0;
}

QPoint centre(QQuickItem* item)
{
    // Scene coordinates match window coordinates here, so the result can be used directly as a
    // mouse position.
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

QByteArray picture(int width, int height, bool photo)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, width, height);
    // photo only switches the gradient colours, so that an attached picture and a generated one
    // differ in the screenshots.
    sky.setColorAt(0, photo ? QColor("#f6c177") : QColor("#31748f"));
    sky.setColorAt(1, photo ? QColor("#eb6f92") : QColor("#9ccfd8"));
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(255, 255, 255, 200));
    painter.setPen(Qt::NoPen);
    // A disc placed in proportion to the size: for 480x320 its centre is (312, 128) and its radius
    // 57.6.
    painter.drawEllipse(QPointF(width * 0.65, height * 0.4), height * 0.18, height * 0.18);
    // The painter has to let go of the image before it is saved.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// One reply with headings, nested and numbered lists, tasks, a table, a quote, code, a rule, a
// picture, a link and raw HTML. Tests depend on details in it, such as the table's nine cells and
// the python label, and the streaming test reads it in slices of 90, so edits here can break them.
const QString kLongReply =
    QStringLiteral("# Planning a small garden\n\n"
                   "A garden starts with **light**, *soil* and `water`. Pick the spot first, then the plants "
                   "([a guide](https://example.org/garden)).\n\n"
                   "## What to plant\n\n"
                   "- Tomatoes, in full sun\n"
                   "- Basil, beside the tomatoes\n"
                   "  - Thai basil for a change\n"
                   "1. Dig the bed\n"
                   "2. Add compost\n\n"
                   "- [x] Buy seeds\n"
                   "- [ ] Build the fence\n\n"
                   "| Plant | Sun | Water (l/week) |\n"
                   "| :--- | :---: | ---: |\n"
                   "| Tomato | Full | 10 |\n"
                   "| Basil | Partial | 4 |\n\n"
                   "> Water early in the morning, so the leaves dry by noon.\n\n"
                   "```python\n"
                   "def water_needed(plants):\n"
                   "    return sum(p.litres for p in plants)  # weekly total\n"
                   "```\n\n"
                   "---\n\n"
                   "![A sketch of the bed](https://example.org/bed.png)\n\n"
                   "<b>Raw HTML stays text</b> and `inline code` keeps its monospace.");

} // namespace

// The message list and its rows in a window (offscreen, software), driven as a user
// would, against the real engine on a scripted runtime and the real store.
class MessageViewsTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Shared with the engine, which is a singleton, and kept for the whole run; the members below
    // are rebuilt for each test.
    std::shared_ptr<ScriptedRuntime> m_runtime = std::make_shared<ScriptedRuntime>();
    std::unique_ptr<ModelContainer> m_store;
    std::unique_ptr<FakeAppState> m_app;
    std::unique_ptr<FakeImageService> m_images;
    std::unique_ptr<ChatController> m_chat;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
    // The component's root object belongs to this pointer; its place in the window is a visual
    // parent only.
    std::unique_ptr<QQuickItem> m_view;

    LLMEngine& engine() { return LLMEngine::shared(); }
    // Asked for again at each use because init() loads a model before every test, so a stored
    // pointer could refer to an earlier one.
    std::shared_ptr<ScriptedModel> model() { return m_runtime->lastModel(); }
    ModelContext* context() { return m_store->mainContext(); }

    void loadModel()
    {
        const QString folder = m_dir.filePath("model");
        writeTinyModel(folder.toStdString());
        bool finished = false;
        // Loading reports back through the callback, so the helper waits for it before a test may
        // script the model.
        engine().loadModelFromDirectory(folder, "local/tiny", {}, [&](auto) { finished = true; });
        QVERIFY(waitFor([&] { return finished; }));
    }

    // A selected conversation holding `messages`, a second apart.
    Conversation* conversationWith(const QList<Message*>& messages)
    {
        auto* c = new Conversation();
        context()->insert(c);
        // Starting an hour back keeps these messages older than anything a test sends later, and
        // the one-second steps give them distinct times in list order.
        const QDateTime t0 = QDateTime::currentDateTimeUtc().addSecs(-3600);
        for (int i = 0; i < messages.size(); ++i) {
            messages[i]->setCreatedAt(t0.addSecs(i));
            c->addMessage(messages[i]);
        }
        // Selected last, so that the conversation is already filled when it becomes current.
        m_app->selectConversation(c->id());
        return c;
    }
    static Message* user(const QString& text) { return new Message(text, MessageRole::user); }
    static Message* assistant(const QString& text, bool complete = true)
    {
        return new Message(QUuid::createUuid(), text, MessageRole::assistant, 0, complete);
    }

    QQuickItem* showList(QSize size = {760, 640})
    {
        m_engine = std::make_unique<QQmlEngine>();
        m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Warnings raised at any time during the test, such as a failing binding, end up in the
        // list that cleanup() inspects.
        connect(m_engine.get(), &QQmlEngine::warnings, this, [](const QList<QQmlError>& warnings) {
            for (const QQmlError& w : warnings)
                qmlProblems().append(w.toString());
        });
        QQmlComponent component(m_engine.get(), QUrl("qrc:/qt/qml/Quorlin/Chat/MessageListView.qml"));
        // Returns null with the reason recorded, so that callers can print it from qmlProblems().
        if (component.isError()) {
            qmlProblems().append(component.errorString());
            return nullptr;
        }
        // Passed as an initial property so that the controller is set before the bindings are
        // first evaluated; setting it afterwards would let them run against null.
        QObject* object =
            component.createWithInitialProperties({{"controller", QVariant::fromValue(m_chat.get())}});
        if (!object) {
            qmlProblems().append(component.errorString());
            return nullptr;
        }
        m_view.reset(qobject_cast<QQuickItem*>(object));
        m_window = std::make_unique<QQuickWindow>();
        m_window->setColor(Qt::white);
        m_window->resize(size);
        // Makes the item part of the window's scene. It does not transfer ownership, so m_view
        // still deletes it.
        m_view->setParentItem(m_window->contentItem());
        m_view->setSize(size);
        m_window->show();
        // Nothing is drawn until the window is exposed, and clicks and item positions are
        // meaningful only after that.
        if (!QTest::qWaitForWindowExposed(m_window.get()))
            return nullptr;
        return m_view.get();
    }
    QQuickItem* list() { return m_view->property("list").value<QQuickItem*>(); }
    QObject* scroll() { return m_view->property("scroll").value<QObject*>(); }
    double distanceToEnd()
    {
        // Gap between the bottom of the content and the bottom of the viewport. With originY 0,
        // contentHeight 1500 and height 640, a contentY of 860 gives 0 and a contentY of 700 gives
        // 160. originY takes part because a ListView may move its origin as rows are added or
        // estimated anew.
        QQuickItem* l = list();
        return l->property("originY").toDouble() + l->property("contentHeight").toDouble() -
               (l->property("contentY").toDouble() + l->height());
    }
    QQuickItem* rowOf(Message* message)
    {
        // A ListView creates delegates just for rows in or near the viewport, so a message far
        // outside it yields null. Tests that need several rows at once open a taller window.
        for (QQuickItem* item : list()->property("contentItem").value<QQuickItem*>()->childItems())
            if (item->property("message").value<QObject*>() == message)
                return item;
        return nullptr;
    }
    QQuickItem* only(QQuickItem* root, const QString& name)
    {
        QList<QQuickItem*> found;
        for (QQuickItem* item : itemsNamed(root, name))
            if (shown(item))
                found << item;
        // Null for no match and also for several, so a non-null result proves that exactly one
        // such item is visible.
        return found.size() == 1 ? found.first() : nullptr;
    }
    // A turn of the mouse wheel over the list (the list flicks up).
    void wheelUp(int points)
    {
        const QPoint at = centre(list());
        // Sends a pixel delta together with an angle delta in eighths of a degree: wheelUp(40)
        // means 40 pixels and 320 units. Positive values move the view towards the start of the
        // list.
        QWheelEvent wheel(at, m_window->mapToGlobal(at), QPoint(0, points), QPoint(0, points * 8),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(m_window.get(), &wheel);
    }
    void click(QQuickItem* item) { QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centre(item)); }
    void save(const QString& name) { QVERIFY(m_window->grabWindow().save(screenshotPath(name))); }

private slots:
    void initTestCase()
    {
        installQmlProblemRecorder();
        // A Quick Controls style has to be chosen before the first QML that imports the controls
        // is loaded.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QFont font(QStringLiteral("Inter"));
        // The second family supplies the emoji glyphs that the first one lacks.
        font.setFamilies({QStringLiteral("Inter"), QStringLiteral("Noto Color Emoji")});
        QGuiApplication::setFont(font);
        // Replaces the shared secret store with one in memory, ahead of any code in init() that
        // might ask for it.
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        // Has to come before the first loadModel(), which relies on the scripted runtime having
        // been installed.
        engine().setRuntime(m_runtime);
    }
    void init()
    {
        loadModel();
        QString error;
        // m_dir lives for the whole run, so a random name gives each test a database of its own
        // with no rows from the one before.
        m_store = ModelContainer::open(
            m_dir.filePath(QStringLiteral("store-%1.sqlite").arg(QUuid::createUuid().toString(QUuid::Id128))),
            &error);
        QVERIFY2(m_store, qPrintable(error));
        m_app = std::make_unique<FakeAppState>();
        m_images = std::make_unique<FakeImageService>();
        ChatEnvironment env;
        env.appState = m_app.get();
        env.context = context();
        env.images = m_images.get();
        // Built last, because the environment hands it plain pointers to the app state, the
        // context and the image service.
        m_chat = std::make_unique<ChatController>(env);
        // Problems noted during setup are dropped; what counts starts here.
        qmlProblems().clear();
    }
    void cleanup()
    {
        // A test may end with the gate closed and a reply half written. Opening it lets the run
        // finish, without which the next line would wait in vain.
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return !engine().hasUnfinishedRuns() && !engine().isGenerating(); }));
        drainEvents();
        // Copied before the teardown, so that messages caused by the teardown itself are not held
        // against the test.
        const QStringList problems = qmlProblems();
        qmlProblems().clear();
        // Users go before what they use: the view before its window and QML engine, those before
        // the controller the view is bound to, and the controller before the store. The two fakes
        // stay until init() replaces them, when the controller that pointed at them is gone.
        m_view.reset();
        m_window.reset();
        m_engine.reset();
        m_chat.reset();
        m_store.reset();
        // Checked last because a failure returns at once and would skip the teardown.
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }
    void cleanupTestCase() { removeQmlProblemRecorder(); }

    void listFollowsAStreamingReplyAndOffersTheWayBackPastOneHundredPoints()
    {
        // Four questions with answers of 300 characters each ("Answer 1. " thirty times), enough
        // to make the list taller than its 640-point window.
        QList<Message*> earlier;
        for (int i = 0; i < 4; ++i)
            earlier
                << user(QStringLiteral("Question %1: what else should I know about the garden?").arg(i + 1))
                << assistant(QStringLiteral("Answer %1. ").arg(i + 1).repeated(30));
        conversationWith(earlier);
        QVERIFY2(showList(), qPrintable(qmlProblems().join(QLatin1Char(10))));
        // Appearing shows the top of the conversation.
        QCOMPARE(list()->property("contentY").toDouble(), list()->property("originY").toDouble());

        // Closed before sending, so that the reply stays empty and its waiting state can be
        // observed.
        model()->tokenGate.close();
        model()->script(ScriptedTokenizer::bytes(kLongReply.toStdString()));
        m_chat->setInputText(QStringLiteral("How do I plan a garden?"));
        m_chat->sendMessage();
        QVERIFY(m_chat->isGenerating());
        // Sending adds the user's message and then an empty reply, so the reply is the last one.
        Message* reply = m_chat->currentConversation()->messages().last();
        QTRY_VERIFY(distanceToEnd() < 1);
        // Before the first fragment the reply waits with the typing dots.
        QQuickItem* row = rowOf(reply);
        QVERIFY(row);
        QTRY_VERIFY(only(row, "waitingIndicator"));

        // Each fragment keeps the end in view.
        for (int step = 1; step <= 4; ++step) {
            // Lets 90 more tokens through and no further, so the stream halts at a known length.
            model()->tokenGate.release(90);
            // The script is made of single bytes, so a token is about one character; four are
            // allowed for. At step 2 the content must have reached 176.
            QTRY_VERIFY(reply->content().size() >= 90 * step - 4);
            QTRY_VERIFY2(distanceToEnd() < 1, qPrintable(QString::number(distanceToEnd())));
            QVERIFY(!scroll()->property("showsScrollToBottom").toBool());
        }
        QVERIFY(!only(row, "waitingIndicator"));
        save("chat-streaming");

        // The wheel moves the list more than 100 points up: the button shows and the follow stops.
        QQuickItem* button = only(m_view.get(), "scrollToBottomButton");
        QVERIFY(!button);
        QTRY_VERIFY(distanceToEnd() < 1);
        wheelUp(40);
        // The wheel starts a flick. Its end is awaited next, since the position keeps changing
        // until then.
        QVERIFY(list()->property("moving").toBool());
        QTRY_VERIFY(!list()->property("moving").toBool());
        QVERIFY2(distanceToEnd() > 100, qPrintable(QString::number(distanceToEnd())));
        QVERIFY(scroll()->property("showsScrollToBottom").toBool());
        // Looked up anew on each attempt, and accepted only at full opacity, so the button has
        // finished fading in when it is clicked.
        QTRY_VERIFY((button = only(m_view.get(), "scrollToBottomButton")) && button->opacity() == 1.0);
        // Position and height before more text arrives: the reader must stay put while the content
        // grows underneath.
        const double readingAt = list()->property("contentY").toDouble();
        const double height = list()->property("contentHeight").toDouble();
        model()->tokenGate.release(200);
        // Proves that new text was really laid out; without it the unchanged position below would
        // say nothing.
        QTRY_VERIFY(list()->property("contentHeight").toDouble() > height + 20);
        QCOMPARE(list()->property("contentY").toDouble(), readingAt);
        save("chat-scrolled-up");

        click(button);
        // The click brings the end back into view, and the button leaves once it has no purpose.
        QTRY_VERIFY(distanceToEnd() < 1);
        QTRY_VERIFY(!only(m_view.get(), "scrollToBottomButton"));

        // The reply completes and gets its action row, still in view.
        model()->tokenGate.open();
        QTRY_VERIFY(reply->isComplete());
        QTRY_VERIFY(only(row, "actionRow"));
        // The action row makes the last message taller, so the list has to follow once more after
        // the text has ended.
        QTRY_VERIFY(distanceToEnd() < 1);
    }

    void longMarkdownReplyRendersEveryBlockKind()
    {
        Message* reply = assistant(kLongReply);
        conversationWith({user(QStringLiteral("How do I plan a garden?")), reply});
        // Tall enough for the whole reply, so its blocks can be seen at once in the window and the
        // screenshot.
        QVERIFY2(showList({760, 1500}), qPrintable(qmlProblems().join(QLatin1Char(10))));
        QQuickItem* row = rowOf(reply);
        QVERIFY(row);

        QStringList texts;
        // A reply is split over several text items; joining them lets the checks ignore which
        // block holds what.
        for (QQuickItem* text : itemsNamed(row, "markdownText"))
            texts << text->property("text").toString();
        const QString all = texts.join('\n');
        // Raw HTML is shown as text; the link and the inline code are the renderer's markup.
        QVERIFY2(all.contains("&lt;b&gt;Raw HTML stays text&lt;/b&gt;"), qPrintable(all));
        QVERIFY(all.contains("href=\"https://example.org/garden\""));
        QVERIFY(only(row, "codeLanguage"));
        QCOMPARE(only(row, "codeLanguage")->property("text").toString(), QStringLiteral("python"));
        // Three columns times a header and two body rows. The line of dashes and colons sets the
        // alignment and produces no cells.
        QCOMPARE(itemsNamed(row, "tableCell").size(), 9);
        QQuickItem* image = only(row, "markdownImage");
        QVERIFY(image);
        QVERIFY(only(row, "actionRow"));
        QVERIFY(only(row, "copyButton") && only(row, "regenerateButton"));
        QVERIFY(!only(row, "startOverButton"));
        save("chat-markdown");
    }

    void codeBlockScrollsSidewaysUnderItsFixedHeader()
    {
        // The first line is 371 characters long: 10, then forty times 9, then the closing bracket.
        // That cannot fit into a window 760 points wide.
        const QString code = QStringLiteral("values = [") + QStringLiteral("1234567, ").repeated(40) +
                             QStringLiteral("]\nprint(len(values))");
        Message* reply = assistant(QStringLiteral("Here it is:\n\n```\n") + code + QStringLiteral("\n```\n"));
        conversationWith({user(QStringLiteral("A long line, please")), reply});
        QVERIFY2(showList({760, 420}), qPrintable(qmlProblems().join(QLatin1Char(10))));
        QQuickItem* row = rowOf(reply);
        QQuickItem* area = only(row, "codeArea");
        QQuickItem* header = only(row, "codeHeader");
        QVERIFY(area && header);
        // Without a language the header says "code".
        QCOMPARE(only(row, "codeLanguage")->property("text").toString(), QStringLiteral("code"));
        // Makes sure there is something to scroll before scrolling is tested.
        QVERIFY(area->property("contentWidth").toDouble() > area->width() + 100);
        const QPointF headerAt = header->mapToScene({0, 0});
        const double headerWidth = header->width();
        QCOMPARE(headerWidth, area->width());

        const QPoint at = centre(area);
        // A purely horizontal turn of three notches of 120 units; the negative sign moves the view
        // to the right. There is no pixel delta, as with a plain mouse wheel.
        QWheelEvent wheel(at, m_window->mapToGlobal(at), QPoint(), QPoint(-360, 0), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(m_window.get(), &wheel);
        QTRY_VERIFY(area->property("contentX").toDouble() > 50);
        // Compared in scene coordinates, so the header would be caught moving even if a parent
        // carried it along.
        QCOMPARE(header->mapToScene({0, 0}), headerAt);
        QCOMPARE(header->width(), headerWidth);
        save("chat-code-block");

        // Emptied first, so that text left by an earlier copy cannot pass the check.
        QGuiApplication::clipboard()->clear();
        click(only(row, "codeCopyButton"));
        QCOMPARE(QGuiApplication::clipboard()->text(), code);
    }

    void completeRepliesGetTheirActionRowAndAnErrorOffersStartOver()
    {
        // Three finished replies, one for each outcome: a closed empty section, a section that was
        // never closed, and an error.
        Message* plain = assistant(QStringLiteral("<think>\n\n</think>\n\nHello"));
        Message* unclosed = assistant(QStringLiteral("<think>The model never closed this"));
        Message* error = assistant(QStringLiteral("Error: The model could not be loaded."));
        conversationWith({user(QStringLiteral("Hi")), plain, user(QStringLiteral("And?")), unclosed,
                          user(QStringLiteral("Again")), error});
        QVERIFY2(showList({760, 720}), qPrintable(qmlProblems().join(QLatin1Char(10))));

        for (Message* reply : {plain, unclosed}) {
            QQuickItem* row = rowOf(reply);
            QVERIFY(row);
            QVERIFY2(only(row, "copyButton") && only(row, "regenerateButton"), qPrintable(reply->content()));
            QVERIFY(!only(row, "startOverButton"));
            // An unclosed section in a finished reply must not leave the row thinking forever.
            QVERIFY(!only(row, "thinkingIndicator"));
        }
        QQuickItem* errorRow = rowOf(error);
        QVERIFY(only(errorRow, "startOverButton"));
        QVERIFY(!only(errorRow, "copyButton") && !only(errorRow, "regenerateButton"));
        save("chat-error-reply");

        // Copy takes the visible text only; the icon turns into a check mark.
        QQuickItem* copy = only(rowOf(plain), "copyButton");
        click(copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Hello"));
        // Read right after the click without polling, as the check mark disappears again after a
        // while.
        QCOMPARE(copy->property("iconSymbol").toString(), QStringLiteral("checkmark"));

        // Start over reaches the screen: a fresh conversation takes the list.
        const std::optional<QUuid> before = m_app->selected;
        click(only(errorRow, "startOverButton"));
        // Compares the selection instead of a signal: start over must select another conversation,
        // and the list then empties to match.
        QTRY_VERIFY(m_app->selected != before);
        QTRY_COMPARE(list()->property("count").toInt(), 0);
    }

    void regenerateReplacesTheReplyAtItsIndex()
    {
        Message* reply = assistant(QStringLiteral("The first answer."));
        Conversation* c = conversationWith({user(QStringLiteral("Hi")), reply});
        QVERIFY2(showList(), qPrintable(qmlProblems().join(QLatin1Char(10))));
        // Scripted before the click, because the click starts the generation that consumes it.
        model()->script(ScriptedTokenizer::bytes("A second answer."));
        click(only(rowOf(reply), "regenerateButton"));
        // The count stays at 2 while the last entry becomes another object. reply is only compared
        // by address from here on, since the message it pointed to has been replaced.
        QTRY_VERIFY(c->messages().size() == 2 && c->messages().last() != reply &&
                    c->messages().last()->isComplete());
        QCOMPARE(c->messages().last()->content(), QStringLiteral("A second answer."));
        // The row is searched for again on each attempt because the delegate of the new message
        // may not exist at first.
        QTRY_VERIFY(rowOf(c->messages().last()) && only(rowOf(c->messages().last()), "actionRow"));
    }

    void imageCardAndAttachedPicture()
    {
        auto* asked = new Message(QUuid::createUuid(), QStringLiteral("Make this sunset into a poster"),
                                  MessageRole::user, 0, true, std::nullopt, false, std::nullopt, std::nullopt,
                                  std::nullopt, picture(480, 320, true));
        auto* generated = new Message(QUuid::createUuid(), QStringLiteral("Generated image"),
                                      MessageRole::assistant, 0, true, picture(768, 512, false), true, 12.345,
                                      42, QStringLiteral("FLUX.1 schnell <4-bit>"));
        auto* broken =
            new Message(QUuid::createUuid(), QStringLiteral("Generated image"), MessageRole::assistant, 0,
                        true, QByteArray("not a picture"), true, 0.04, 7, std::nullopt);
        conversationWith({asked, generated, broken});
        QVERIFY2(showList({760, 1100}), qPrintable(qmlProblems().join(QLatin1Char(10))));

        QQuickItem* userRow = rowOf(asked);
        QQuickItem* attached = only(userRow, "attachedImage");
        QVERIFY(attached);
        // The picture keeps its 3:2 shape at 200 points wide: 200 x 320 / 480 is 133.3, which
        // becomes 133.
        QCOMPARE(QSizeF(attached->width(), attached->height()), QSizeF(200, 133));
        QVERIFY(only(userRow, "userBubble"));
        // Crops the window's picture to the user row, so this screenshot shows the bubble and its
        // attachment alone.
        QVERIFY(m_window->grabWindow()
                    .copy(QRect(userRow->mapToScene({0, 0}).toPoint(), userRow->size().toSize()))
                    .save(screenshotPath("chat-attached-image")));

        QQuickItem* card = rowOf(generated);
        QVERIFY(only(card, "imageArea") && only(card, "expandBadge"));
        // The tiles exist on both cards; what differs is whether they are enabled, so a picture
        // that cannot be decoded offers nothing to save or share.
        QVERIFY(only(card, "saveTile")->isEnabled() && only(card, "shareTile")->isEnabled());
        QQuickItem* brokenCard = rowOf(broken);
        QVERIFY(!only(brokenCard, "imageArea"));
        QVERIFY(!only(brokenCard, "saveTile")->isEnabled());
        QVERIFY(!only(brokenCard, "shareTile")->isEnabled());

        // Share copies the picture and says so.
        QGuiApplication::clipboard()->clear();
        click(only(card, "shareTile"));
        // The original 768x512 is copied, not the smaller size drawn on the card.
        QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(768, 512));
        QTRY_VERIFY(only(card, "imageNotice"));
        save("chat-image-card");

        // A click on the picture's margin opens the preview; Done closes it.
        QQuickItem* target = only(card, "previewTarget");
        // Four points in from the corner, rather than the centre, to show that the edge of the
        // target reacts as well.
        QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, target->mapToScene({4, 4}).toPoint());
        QQuickItem* done = nullptr;
        // Searched from the window's content item, because the preview may sit beside the message
        // list and not inside it.
        QTRY_VERIFY((done = only(m_window->contentItem(), "previewDone")));
        save("chat-image-preview");
        click(done);
        QTRY_VERIFY(!only(m_window->contentItem(), "previewDone"));
    }

    void progressCardShowsWhileTheImageServiceWorks()
    {
        // Image mode and the model have to be set before sending, as they decide which service
        // receives the prompt.
        m_app->imageMode = true;
        m_app->modelId = QStringLiteral("flux");
        MLXModel flux;
        flux.id = QStringLiteral("flux");
        flux.name = QStringLiteral("FLUX.1 schnell");
        flux.huggingFaceId = QStringLiteral("org/flux");
        flux.category = MLXModel::ModelCategory::creative;
        m_app->model = flux;
        conversationWith({user(QStringLiteral("A lighthouse")), assistant(QStringLiteral("Here you go."))});
        QVERIFY2(showList({760, 760}), qPrintable(qmlProblems().join(QLatin1Char(10))));
        m_chat->setInputText(QStringLiteral("A lighthouse at dusk"));
        m_chat->sendMessage();
        // The controller reports the work at once, while the call to the service is polled for on
        // the next line.
        QVERIFY(m_chat->isGeneratingImage());
        QTRY_COMPARE(m_images->generateCalls, 1);

        QQuickItem* card = nullptr;
        QTRY_VERIFY((card = only(m_view.get(), "imageProgressCard")));
        // Until the first report there are no steps to show, so the card appears without its
        // progress section.
        QVERIFY(!only(card, "imageProgressSection"));
        // The typing dots must not run next to the card: they are either hidden or inactive.
        QVERIFY(!only(m_view.get(), "typingIndicator") ||
                !only(m_view.get(), "typingIndicator")->property("active").toBool());

        // Step 3 of 16 at 2.36 seconds a step, which the card shows as "Step 3/16" and, rounded to
        // one decimal, "2.4s/step".
        m_images->progress({3, 16, 2.36});
        QTRY_VERIFY(only(card, "imageProgressSection"));
        QCOMPARE(only(card, "imageStepText")->property("text").toString(), QStringLiteral("Step 3/16"));
        QCOMPARE(only(card, "imageSpeedText")->property("text").toString(), QStringLiteral("2.4s/step"));
        QQuickItem* fill = only(card, "imageProgressFill");
        // The bar fills 3/16 of its track; a track of 320 points would give 60. Both sides are
        // rounded to absorb fractions of a point, and the polling leaves time for the width to
        // settle.
        QTRY_COMPARE(qRound(fill->width()), qRound(fill->parentItem()->width() * 3 / 16));
        QTRY_VERIFY(distanceToEnd() < 1);
        save("chat-image-progress");

        click(only(card, "imageStopButton"));
        // Either outcome shows that the stop arrived: the service was told to cancel, or the
        // controller has already left the generating state.
        QTRY_VERIFY(m_images->cancels >= 1 || !m_chat->isGeneratingImage());
        // The fake does not end by itself, so the test delivers the cancelled result; afterwards
        // the card has to vanish.
        m_images->finish(ImageGenError::generationFailed(QStringLiteral("cancelled")));
        QTRY_VERIFY(!m_chat->isGeneratingImage());
        QTRY_VERIFY(!only(m_view.get(), "imageProgressCard"));
    }
};

// The test class is declared in this .cpp, so its moc output is included right after the generated
// main function.
QTEST_MAIN(MessageViewsTest)
#include "MessageViewsTest.moc"
