/*
 * Loads the InputBar QML component into a real window, drives it with keys, clicks and state
 * changes, and checks item properties, text and a few rendered pixels. Each test gets its own QML
 * engine and window, created with the fixture's controller, and the bar's own rules object is
 * given the scripted voice source. Items are found by object name in the visual tree, and settle()
 * runs where a check depends on fresh layout. After each test the window, the engine and the
 * fixture are taken down in that order, and a recorded QML problem fails the test.
 */
#include "ConsoleCapture.h"
#include "Features/Chat/InputBarRules.h"
#include "InputBarFixture.h"
#include "QmlProblems.h"
#include "TinyPdf.h"

#include <QDir>
#include <QMutex>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The controller is a required property, so the window can only be created when it is passed in at
// creation. The bar is anchored to the bottom edge and therefore grows upwards. Its object name is
// what bar() searches for.
const char* const hostQml = R"(
import QtQuick
import Quorlin.Chat
import Quorlin.Shared

Window {
    id: host
    required property ChatController controller
    property alias bar: bar
    width: 760
    height: 460
    color: DS.backgroundPrimary

    InputBar {
        id: bar
        objectName: "inputBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        controller: host.controller
    }
}
)";

} // namespace

// The input bar in a window: keys, clicks and what each state looks like.
class InputBarViewTest : public QObject {
    Q_OBJECT

    InputBarFixture f;
    ScriptedVoice m_voice;
    // Deleted by hand in cleanup() after each test; the parent given in init() would otherwise
    // keep it until the test object goes.
    QQmlEngine* m_engine = nullptr;
    std::unique_ptr<QQuickWindow> m_window;

    ChatController& chat() { return *f.chat; }
    QQuickItem* bar() { return item("inputBar"); }
    // By the visual tree: delegates of repeaters are not QObject children of the window.
    static QQuickItem* find(QQuickItem* root, const QString& name)
    {
        // Depth first, with the root itself included, and the first match wins. A name that
        // several delegates share, such as "removeTool", has to be searched from its own pill.
        if (root->objectName() == name)
            return root;
        for (QQuickItem* child : root->childItems())
            if (QQuickItem* found = find(child, name))
                return found;
        return nullptr;
    }
    // Logs a missing name and returns null. Many callers use the result directly, so the item must
    // exist, even if it is hidden.
    QQuickItem* item(const QString& name)
    {
        QQuickItem* found = find(m_window->contentItem(), name);
        if (!found)
            qWarning("no item %s", qPrintable(name));
        return found;
    }
    QQuickItem* field() { return item("inputField"); }
    // An item that is missing, hidden itself or through a parent, or without size counts as not
    // shown. Opacity is not looked at. It uses find() because absence is a normal answer here and
    // needs no warning.
    bool shown(const QString& name)
    {
        QQuickItem* i = find(m_window->contentItem(), name);
        return i && i->isVisible() && i->width() > 0 && i->height() > 0;
    }
    // The click goes to the window at the item's centre in scene coordinates, so it takes the same
    // route as a user's click and an item lying on top would get it instead.
    void click(QQuickItem* target)
    {
        QVERIFY(target);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centre.toPoint());
    }
    void settle()
    {
        // Polish and layout run before the next frame; a grab forces one.
        QCoreApplication::processEvents();
        m_window->grabWindow();
        // The frame can set off further changes, so their events are handled too before anything
        // is read.
        QCoreApplication::processEvents();
    }
    // The pictures are meant for looking at: the test checks that they can be saved and compares
    // them with nothing. The folder is created first because saving an image does not create it.
    void screenshot(const QString& name)
    {
        settle();
        const QString folder = qEnvironmentVariable("QUORLIN_BUILD_DIR") + "/screenshots";
        QDir().mkpath(folder);
        QVERIFY(m_window->grabWindow().save(folder + "/" + name + ".png"));
    }
    // Keys are sent to the window, which passes them to the item with focus, so the focus must
    // have arrived before type() is called.
    void focusField()
    {
        field()->forceActiveFocus();
        QTRY_VERIFY(field()->hasActiveFocus());
    }
    // Sends one key per byte, so it suits ASCII text only.
    void type(const char* text)
    {
        for (const char* c = text; *c; ++c)
            QTest::keyClick(m_window.get(), *c);
    }
    // Measures the scroll area around the field, which is the part that stops growing after six
    // lines.
    qreal fieldHeight() { return item("inputFieldScroll")->height(); }

private slots:
    void initTestCase()
    {
        installQmlProblemRecorder();
        // The style has to be chosen before any QML that imports Qt Quick Controls is loaded;
        // later calls have no effect.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QFont font(QStringLiteral("Inter"));
        // The emoji font steps in for characters that the first family lacks.
        font.setFamilies({QStringLiteral("Inter"), QStringLiteral("Noto Color Emoji")});
        QGuiApplication::setFont(font);
        QVERIFY(f.start());
    }
    void cleanupTestCase() { removeQmlProblemRecorder(); }
    void init()
    {
        QVERIFY(f.reset());
        m_voice.clearTranscription();
        m_engine = new QQmlEngine(this);
        // Lets the engine find the modules that hostQml imports inside the program's own
        // resources.
        m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(m_engine);
        component.setData(hostQml, QUrl("qrc:/test/InputBarHost.qml"));
        // Initial properties are set while the object is being created. Setting the controller
        // afterwards would be too late for a required property.
        QObject* object =
            component.createWithInitialProperties({{"controller", QVariant::fromValue(f.chat.get())}});
        QVERIFY2(object, qPrintable(component.errorString()));
        m_window.reset(qobject_cast<QQuickWindow*>(object));
        QVERIFY(m_window);
        // The bar brings its own rules object, so the scripted voice is handed to that one; a
        // second rules object would have no link to what the window shows.
        auto* rules = bar()->property("rules").value<InputBarRules*>();
        QVERIFY(rules);
        rules->setVoiceManager(&m_voice);
        m_window->show();
        // Grabbed pictures and mouse positions need a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void cleanup()
    {
        // The window's items and bindings live in the engine, so the window must be gone before
        // the engine is deleted.
        m_window.reset();
        delete m_engine;
        m_engine = nullptr;
        QVERIFY(f.finish());
        // Checked last, so that problems reported while the window and engine go down count as
        // well.
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }

    // Follows the text both ways: keys typed into the field reach the controller, and when the
    // send clears the controller's text the field empties too.
    void returnSendsAndShiftReturnAddsALine()
    {
        QVERIFY(shown("quickActions")); // a new chat with a text model
        QCOMPARE(field()->property("placeholderText").toString(),
                 QStringLiteral("What can I help you with?"));
        screenshot("input-bar-idle");

        focusField();
        type("Hello");
        QTest::keyClick(m_window.get(), Qt::Key_Return, Qt::ShiftModifier);
        type("world");
        QCOMPARE(chat().inputText(), QStringLiteral("Hello\nworld"));
        QVERIFY(!chat().currentConversation());
        QVERIFY(shown("quickActions")); // it stays while typing in a new chat

        // Holds the reply, so that the second half of the test runs while the chat is still
        // generating.
        f.model()->tokenGate.close();
        f.model()->script(ScriptedTokenizer::bytes("Hi."));
        QTest::keyClick(m_window.get(), Qt::Key_Return);
        QVERIFY(chat().currentConversation());
        QCOMPARE(chat().currentConversation()->messages().first()->content(), QStringLiteral("Hello\nworld"));
        QCOMPARE(field()->property("text").toString(), QString());
        QVERIFY(chat().isGenerating());

        // While the reply runs, Return keeps the text and the button stops.
        type("more");
        QTest::keyClick(m_window.get(), Qt::Key_Return);
        QCOMPARE(chat().currentConversation()->messages().size(), 2);
        // Return neither sends nor leaves a line break behind while the reply runs: the text is
        // exactly "more".
        QCOMPARE(field()->property("text").toString(), QStringLiteral("more"));
        QVERIFY(field()->isEnabled());
    }

    void shiftReturnAppendsAtTheEndWhereverTheCaretIs()
    {
        focusField();
        type("abcdef");
        // With the caret between b and c, a plain insert would give "ab\ncdef". The bar adds its
        // line at the end instead.
        field()->setProperty("cursorPosition", 2);
        QTest::keyClick(m_window.get(), Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(chat().inputText(), QStringLiteral("abcdef\n"));
        // The caret follows to the end, so typing goes on the new line.
        type("g");
        QCOMPARE(chat().inputText(), QStringLiteral("abcdef\ng"));
    }

    void theFieldGrowsFromOneToSixLinesThenScrolls()
    {
        // Index n - 1 holds the height for n lines, so heights[5] is the height at six lines.
        QList<qreal> heights;
        QStringList lines;
        for (int n = 1; n <= 9; ++n) {
            lines << QStringLiteral("line %1").arg(n);
            chat().setInputText(lines.join('\n'));
            settle();
            // Makes sure the field really has n lines before its height is noted.
            QCOMPARE(field()->property("lineCount").toInt(), n);
            heights << fieldHeight();
            if (n == 4)
                screenshot("input-bar-multiline");
        }
        const qreal step = heights[1] - heights[0];
        // A field that never grew would give a step of 0 and pass the equal-step loop below, so a
        // step of more than 10 is required first.
        QVERIFY2(step > 10, qPrintable(QString::number(step)));
        // Compares the five steps from one line up to six; each extra line must add the same
        // height.
        for (int n = 1; n < 6; ++n)
            QCOMPARE(heights[n] - heights[n - 1], step);
        // Seven and nine lines must be as high as six.
        QCOMPARE(heights[6], heights[5]);
        QCOMPARE(heights[8], heights[5]);
        screenshot("input-bar-scrolling");

        // Long text wraps into lines of its own and grows the field the same way.
        chat().setInputText(QString(400, QLatin1Char('w')).replace(QRegularExpression("(w{9})"), "\\1 "));
        settle();
        // The text is 400 letters with a space after every ninth, 444 characters without a single
        // line break, so lineCount here comes from wrapping alone.
        QVERIFY(field()->property("lineCount").toInt() > 6);
        QCOMPARE(fieldHeight(), heights[5]);
        chat().setInputText(QString());
        settle();
        // Shrinking works too: an empty field returns to the height of one line.
        QCOMPARE(fieldHeight(), heights[0]);
    }

    void theSendButtonShowsWhatAClickDoes()
    {
        QQuickItem* button = item("sendButton");
        QQuickItem* symbol = item("sendSymbol");
        // Puts colour, symbol and enabled state into one string, read afresh at each call, so a
        // single comparison covers the whole look. The last part is 1 for enabled and 0 for
        // disabled.
        const auto look = [&] {
            return QStringLiteral("%1 %2 %3")
                .arg(button->property("color").value<QColor>().name(), symbol->property("symbol").toString())
                .arg(button->isEnabled());
        };
        QCOMPARE(look(), QStringLiteral("#ececf1 arrow.up 0")); // nothing to send
        chat().setInputText("Tell me a story");
        QCOMPARE(look(), QStringLiteral("#10a37f arrow.up 1"));
        // The held reply is what makes the second click on the same button a stop and not another
        // send.
        f.model()->tokenGate.close();
        f.model()->script(ScriptedTokenizer::bytes("Once."));
        click(button);
        QVERIFY(chat().isGenerating());
        QCOMPARE(look(), QStringLiteral("#1a1a1a stop.fill 1"));
        screenshot("input-bar-busy");
        click(button);
        QVERIFY(!chat().isGenerating());
        // The field was cleared by the send, so after the stop there is nothing to send and the
        // idle look returns.
        QCOMPARE(look(), QStringLiteral("#ececf1 arrow.up 0"));
    }

    void anotherConversationLocksTheBarWithANotice()
    {
        f.openConversation();
        QVERIFY(shown("quickActions"));
        // Text inside a conversation hides the quick actions by itself, so the notice and the
        // disabled field below are the signs of the lock.
        chat().setInputText("half typed");
        f.otherConversationWorks();
        settle();
        QVERIFY(shown("otherSessionNotice"));
        QVERIFY(!shown("quickActions"));
        QVERIFY(!field()->isEnabled());
        QCOMPARE(field()->property("placeholderText").toString(),
                 QStringLiteral("Wait for AI processing to complete..."));
        // A locked bar keeps full opacity, because a model is there; the dimmed capsule belongs to
        // the case without a model.
        QCOMPARE(item("inputCapsule")->opacity(), 1.0);
        QVERIFY(!item("sendButton")->isEnabled());
        // Emptied so that the screenshot shows the waiting hint, and so that a line added by the
        // next key press would be noticed.
        chat().setInputText(QString());
        screenshot("input-bar-locked");
        QTest::keyClick(m_window.get(), Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(chat().inputText(), QString());

        // The work ends: the notice goes and the bar opens again.
        f.images->generating = false;
        // The other conversation's work is an image generation in the fixture, so clearing its
        // flag and announcing the change ends the lock.
        emit f.images->changed();
        QVERIFY(!shown("otherSessionNotice"));
        QVERIFY(field()->isEnabled());
    }

    void withoutAModelTheCapsuleDims()
    {
        // Only the loaded flag changes. That alone swaps the hint, dims the capsule and takes away
        // the quick actions.
        f.app->loaded = false;
        emit f.app->changed();
        settle();
        QCOMPARE(field()->property("placeholderText").toString(),
                 QStringLiteral("Download a model to start chatting"));
        QCOMPARE(item("inputCapsule")->opacity(), 0.7);
        QVERIFY(!shown("quickActions"));
        screenshot("input-bar-no-model");
    }

    void anAttachedImageShowsACardThatRemovesIt()
    {
        f.app->vlmMode = true;
        emit f.app->changed();
        settle();
        QVERIFY(shown("addImageButton"));
        QVERIFY(!shown("imagePreview"));
        QCOMPARE(field()->property("placeholderText").toString(),
                 QStringLiteral("Attach an image to analyze..."));

        // The symbol and a faint square follow the pointer.
        QQuickItem* addImage = item("addImageButton");
        const auto background = [&] { return addImage->property("color").value<QColor>(); };
        // Without the pointer the background is fully transparent, so only its alpha matters here.
        QCOMPARE(background().alpha(), 0);
        QTest::mouseMove(m_window.get(), addImage->mapToScene(QPointF(14, 14)).toPoint());
        QTRY_VERIFY(addImage->property("hovered").toBool());
        QCOMPARE(background().rgb(), QColor(0x10, 0xa3, 0x7f).rgb());
        // rgb() leaves the alpha out, so the tint of one tenth is checked by itself, with a small
        // margin for the rounding of stored colours.
        QVERIFY(qAbs(background().alphaF() - 0.1) < 0.01);
        // A point near the top left corner, far from the bar at the bottom, ends the hover.
        QTest::mouseMove(m_window.get(), QPoint(5, 5));
        QTRY_VERIFY(!addImage->property("hovered").toBool());
        QCOMPARE(background().alpha(), 0);

        // The signal is named by string because the bar is known here only as a QQuickItem, which
        // has no C++ member for a signal declared in QML.
        QSignalSpy picker(bar(), SIGNAL(photoPickerRequested()));
        ConsoleCapture console;
        click(item("addImageButton"));
        QCOMPARE(picker.count(), 1);
        QVERIFY(console.contains("[ChatView] 📸 Add Image button tapped, showPhotoPicker = true"));

        // A wide picture fills its square, cropped.
        QImage picture(320, 80, QImage::Format_RGB32);
        picture.fill(QColor(0xe0, 0x60, 0x20));
        // A blue stripe from x 140 to 179 sits in the middle of the orange picture. The painter is
        // a temporary that ends with this statement, so the drawing is finished before the picture
        // is used.
        QPainter(&picture).fillRect(140, 0, 40, 80, QColor(0x20, 0x60, 0xe0));
        chat().setAttachedImage(PickedImage::make("jpeg", picture));
        settle();
        QVERIFY(shown("imagePreview"));
        QCOMPARE(field()->property("placeholderText").toString(), QStringLiteral("Ask about this image..."));
        // The field is empty, so the ready colour shows that a picture alone can be sent to a
        // vision model.
        QCOMPARE(item("sendButton")->property("color").value<QColor>().name(), QStringLiteral("#10a37f"));
        QQuickItem* thumb = item("attachmentThumbnail");
        QCOMPARE(QSizeF(thumb->width(), thumb->height()), QSizeF(48, 48));
        screenshot("input-bar-attached-image");
        const QImage shot = m_window->grabWindow();
        // A centred square of this picture spans x 120 to 199 and shrinks by 0.6 to 48, which puts
        // the stripe at about 12 to 36. So x 4 should be orange and x 24 blue. The points are used
        // as pixel positions in the grab, which fits a device pixel ratio of 1.
        const QPointF corner = thumb->mapToScene(QPointF(4, 24));
        const QPointF middle = thumb->mapToScene(QPointF(24, 24));
        // Filled to the edge (no letterbox), and the middle stripe is centred.
        QVERIFY(QColor(shot.pixel(corner.toPoint())).red() > 180);
        QVERIFY(QColor(shot.pixel(middle.toPoint())).blue() > 180);

        click(item("removeAttachment"));
        QVERIFY(!chat().hasAttachedImage());
        QVERIFY(!shown("imagePreview"));
    }

    void typingBesideAnAttachedPictureLeavesItsThumbnailAlone()
    {
        f.app->vlmMode = true;
        emit f.app->changed();
        // Attached and settled before the spy below is made, so this first picture is not counted.
        chat().setAttachedImage(f.picture(QSize(4000, 3000)));
        settle();
        QQuickItem* thumb = item("attachmentThumbnail");
        QVERIFY(thumb);
        // Every new picture is cropped and scaled once; the same picture is not set again.
        QSignalSpy pictureSet(thumb, SIGNAL(imageChanged()));
        focusField();
        type("what is this?");
        settle();
        QCOMPARE(chat().inputText(), QStringLiteral("what is this?"));
        // Typing changes the controller's text thirteen times, and none of these changes may set
        // the picture again.
        QCOMPARE(pictureSet.count(), 0);

        chat().setAttachedImage(f.picture(QSize(30, 30)));
        settle();
        // A different picture is counted once, which also proves that the spy works and the zero
        // above means something.
        QCOMPARE(pictureSet.count(), 1);
    }

    void aStagedPdfShowsItsPagesInAPill()
    {
        const QString path = f.dir.filePath("Quarterly report with a rather long name for the pill.pdf");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Three pages of the same size. The expected "1 KB" below depends on how many bytes
        // tinyPdf() writes for them, so a change there can alter that text.
        file.write(tinyPdf(QList<QSizeF>(3, QSizeF(612, 792))));
        file.close();
        QSignalSpy handled(f.chat.get(), &ChatController::attachmentHandled);
        chat().handleFileImport({QUrl::fromLocalFile(path)});
        QVERIFY(handled.wait(20000));
        settle();
        QVERIFY(shown("stagedFilePill"));
        QCOMPARE(item("stagedFileDetail")->property("text").toString(), QString::fromUtf8("3 pages • 1 KB"));
        QCOMPARE(item("stagedFileName")->property("text").toString(), QFileInfo(path).fileName());
        screenshot("input-bar-pdf-pill");

        // In a narrow window the name is cut to one line inside the bar.
        m_window->setWidth(360);
        // The new width takes effect with the next layout, so it is settled before anything is
        // measured.
        settle();
        QQuickItem* pill = item("stagedFilePill");
        // At most 328 wide, whatever the length of the name; the name gives way, as the next check
        // shows.
        QVERIFY(pill->width() <= 360 - 32);
        QVERIFY(item("stagedFileName")->property("truncated").toBool());
        screenshot("input-bar-pdf-pill-narrow");

        click(item("removeStagedFile"));
        QVERIFY(!chat().hasStagedFile());
        QVERIFY(!shown("stagedFilePill"));
    }

    void theVoiceStripListensAndHandsOverItsText()
    {
        QVERIFY(!shown("voiceStrip"));
        m_voice.record(QString());
        settle();
        QVERIFY(shown("voiceStrip"));
        QCOMPARE(item("voiceStripText")->property("text").toString(), QStringLiteral("Listening..."));
        screenshot("input-bar-voice-listening");
        // A text long enough to fill the strip in the screenshot, and the same words that must
        // arrive whole in the field below.
        m_voice.record("remind me to water the plants on Sunday morning before the market opens");
        settle();
        screenshot("input-bar-voice-transcribing");
        chat().setInputText("typed");
        click(item("voiceDoneButton"));
        QVERIFY(!shown("voiceStrip"));
        QCOMPARE(chat().inputText(),
                 QStringLiteral("remind me to water the plants on Sunday morning before the market opens"));
        // The field itself must show the handed-over words, not only the controller.
        QCOMPARE(field()->property("text").toString(), chat().inputText());
    }

    void toolPillsRemoveTheirTool()
    {
        chat().setActiveTools(ChatTools::allCases());
        settle();
        QVERIFY(shown("toolsRow"));
        screenshot("input-bar-tools");
        QQuickItem* pill = item("toolPill_files");
        QVERIFY(pill);
        // Each pill has a "removeTool" item, so the search starts at the files pill. From the
        // window it would find the first pill's button.
        click(find(pill, "removeTool"));
        // Only files is gone; the others keep their order.
        QCOMPARE(chat().activeTools(),
                 (QList<ChatTool>{ChatTool::camera, ChatTool::photos, ChatTool::webSearch}));
        chat().setActiveTools({});
        settle();
        QVERIFY(!shown("toolsRow"));
    }

    void quickActionsPrefixTheTextAndCentreWhileTheyFit()
    {
        // Wide enough for all pills with space left over, which the centring check needs.
        m_window->setWidth(900);
        settle();
        QQuickItem* pills = item("quickActionPills");
        QQuickItem* bar = item("quickActions");
        const qreal centred = (bar->width() - pills->width()) / 2;
        QVERIFY(centred > 0);
        // The centred position is rounded to a whole pixel.
        QCOMPARE(pills->x(), std::round(centred));

        click(item("quickAction_Summarize"));
        QCOMPARE(chat().inputText(), QStringLiteral("Summarize: "));
        // The click hands the focus to the field, so the typing below needs no focusField().
        QVERIFY(field()->hasActiveFocus());
        QVERIFY(item("quickAction_Summarize")->property("isSelected").toBool());
        type("this");
        click(item("quickAction_Translate"));
        // A second action swaps the prefix and keeps what was typed: "Summarize: this" becomes
        // "Translate to English: this" and not a chain of both.
        QCOMPARE(chat().inputText(), QStringLiteral("Translate to English: this"));
        screenshot("input-bar-quick-actions");

        // In a conversation the bar makes way for text and comes back unselected.
        f.openConversation();
        settle();
        QVERIFY(!shown("quickActions"));
        chat().setInputText(QString());
        settle();
        QVERIFY(shown("quickActions"));
        // The choice made before the bar was hidden is forgotten when it returns.
        QVERIFY(!item("quickAction_Translate")->property("isSelected").toBool());

        // Narrower than the pills: they start at the leading edge and scroll.
        m_window->setWidth(420);
        settle();
        // Centring wider pills would give a negative x and cut off the first one, so the position
        // stays at 0.
        QCOMPARE(item("quickActionPills")->x(), 0.0);
        screenshot("input-bar-quick-actions-narrow");
    }
};

QTEST_MAIN(InputBarViewTest)
#include "InputBarViewTest.moc"
