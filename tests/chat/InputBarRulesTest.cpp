/*
 * Drives an InputBarRules object directly, without a window, against a chat controller and a
 * scripted voice source, and checks what it answers. Before each test the fixture is reset and a
 * fresh rules object is attached to the voice source and then to the controller; afterwards the
 * rules go before the fixture finishes. A test edits the app flags, the chat or the voice, emits
 * the app's changed signal after editing flags, and then reads the rules or calls an action on
 * them. Two of the table-driven tests describe the wanted state as a string of words that the test
 * body splits and applies in a fixed order.
 */
#include "Features/Chat/InputBarRules.h"
#include "ConsoleCapture.h"
#include "InputBarFixture.h"
#include "TinyPdf.h"

#include <QSignalSpy>
#include <QtTest>

// What the input bar decides around a real chat screen: which rows show, the send
// button, Return and Shift-Return, the voice hand-over, tools and staged files.
class InputBarRulesTest : public QObject {
    Q_OBJECT

    InputBarFixture f;
    // Shared by the whole run, so init() clears its text or one test's words would reach the next.
    // It is declared before m_rules and so outlives the rules object that was given its address.
    ScriptedVoice m_voice;
    // Null outside the span from init() to cleanup(). A new object per test means the rules carry
    // nothing over.
    std::unique_ptr<InputBarRules> m_rules;

    ChatController& chat() { return *f.chat; }
    InputBarRules& rules() { return *m_rules; }
    // Returns an empty list both without a conversation and for an empty one, so tests that need
    // the difference ask currentConversation() itself.
    QList<Message*> messages()
    {
        Conversation* c = chat().currentConversation();
        return c ? c->messages() : QList<Message*>{};
    }

private slots:
    void initTestCase() { QVERIFY(f.start()); }
    void init()
    {
        QVERIFY(f.reset());
        m_voice.clearTranscription();
        m_rules = std::make_unique<InputBarRules>();
        m_rules->setVoiceManager(&m_voice);
        m_rules->setController(f.chat.get());
    }
    void cleanup()
    {
        // Destroyed first, so the rules no longer listen while the fixture winds down.
        m_rules.reset();
        QVERIFY(f.finish());
    }

    // Each setup is a list of words separated by spaces. The empty setup means a loaded text
    // model, no conversation and an empty field.
    void quickActionsShowOnlyForATextModelWithRoomToType_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("shown");
        QTest::newRow("new chat") << "" << true;
        // Text hides the actions only inside an open conversation; in a new chat they stay while
        // the user types.
        QTest::newRow("new chat while typing") << "text" << true;
        QTest::newRow("open conversation, empty field") << "conversation" << true;
        QTest::newRow("open conversation while typing") << "conversation text" << false;
        // Blank text counts as typed here: three spaces hide the actions just as a word does.
        QTest::newRow("open conversation, only spaces typed") << "conversation spaces" << false;
        QTest::newRow("open conversation while its reply runs") << "conversation reply" << false;
        QTest::newRow("no model loaded") << "unloaded" << false;
        QTest::newRow("a model loading") << "loading" << false;
        QTest::newRow("vision model") << "vision" << false;
        QTest::newRow("image model") << "image" << false;
        QTest::newRow("another conversation is served") << "other" << false;
    }
    void quickActionsShowOnlyForATextModelWithRoomToType()
    {
        QFETCH(QString, setup);
        QFETCH(bool, shown);
        // The words are matched whole, so "conversation text" sets up both steps and the empty
        // setup matches none of them.
        const QStringList s = setup.split(' ', Qt::SkipEmptyParts);
        if (s.contains("conversation"))
            f.openConversation();
        if (s.contains("text"))
            chat().setInputText("draft");
        if (s.contains("spaces"))
            chat().setInputText("   ");
        if (s.contains("reply")) {
            f.holdReply();
            QVERIFY(chat().isGenerating());
            // The field has to be empty here, or the row could pass because of leftover text and
            // not because of the running reply.
            QCOMPARE(chat().inputText(), QString());
        }
        // Each flag is written for every row, also where the row does not name it, so a row's
        // state is complete by itself.
        f.app->loaded = !s.contains("unloaded");
        f.app->loading = s.contains("loading");
        f.app->vlmMode = s.contains("vision");
        if (s.contains("image")) {
            f.app->imageMode = true;
            f.app->modelId = "flux";
        }
        // The flags are plain assignments that announce nothing. One signal after the last of them
        // lets listeners see the finished state and no half-set one.
        emit f.app->changed();
        if (s.contains("other"))
            f.otherConversationWorks();
        QCOMPARE(rules().showsQuickActions(), shown);
    }

    // Symbol and enabled state come from the rules, the look from the controller. The look travels
    // as an int, and the test casts sendButton() to match.
    void sendButtonFollowsTheScreen_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("look");
        using B = ChatController::SendButton;
        QTest::newRow("empty field") << ""
                                     << "arrow.up" << false << int(B::idle);
        QTest::newRow("text") << "text"
                              << "arrow.up" << true << int(B::ready);
        // An enabled button does not promise a send: blank text lights it, yet submit() with only
        // blanks starts no conversation.
        QTest::newRow("only spaces enable it") << "spaces"
                                               << "arrow.up" << true << int(B::ready);
        QTest::newRow("picture alone, vision") << "vision picture"
                                               << "arrow.up" << true << int(B::ready);
        QTest::newRow("own reply runs, empty field") << "reply"
                                                     << "stop.fill" << true << int(B::stop);
        // The text is there on purpose: it would make the button ready, so the row shows that a
        // missing model wins over something to send.
        QTest::newRow("no model") << "unloaded text"
                                  << "arrow.up" << false << int(B::blocked);
        QTest::newRow("another conversation") << "other text"
                                              << "arrow.up" << false << int(B::blocked);
        // The symbol follows the running reply while the enabled state follows the load, so the
        // stop sign stays but cannot be clicked.
        QTest::newRow("own reply runs, then a load blocks") << "reply loading"
                                                            << "stop.fill" << false << int(B::blockedBusy);
    }
    void sendButtonFollowsTheScreen()
    {
        QFETCH(QString, setup);
        QFETCH(QString, symbol);
        QFETCH(bool, enabled);
        QFETCH(int, look);
        const QStringList s = setup.split(' ', Qt::SkipEmptyParts);
        // The reply has to start before the flags below change: "reply loading" means a load that
        // begins while a reply already runs.
        if (s.contains("reply"))
            f.holdReply();
        if (s.contains("text"))
            chat().setInputText("draft");
        if (s.contains("spaces"))
            chat().setInputText(" \n ");
        f.app->vlmMode = s.contains("vision");
        if (s.contains("picture"))
            chat().setAttachedImage(f.picture());
        f.app->loaded = !s.contains("unloaded");
        f.app->loading = s.contains("loading");
        emit f.app->changed();
        if (s.contains("other"))
            f.otherConversationWorks();
        QCOMPARE(rules().sendSymbol(), symbol);
        QCOMPARE(rules().sendEnabled(), enabled);
        QCOMPARE(int(chat().sendButton()), look);
    }

    // One chat passes through blank, blocked, ready and busy, and the steps build on each other:
    // the "Hello" typed while blocked is the text that goes out once the model is back.
    void returnSendsOnlyWhatCanBeSent()
    {
        // Only spaces: nothing happens and the text stays.
        chat().setInputText(" \n\t ");
        rules().submit();
        QVERIFY(!chat().currentConversation());
        QCOMPARE(chat().inputText(), QStringLiteral(" \n\t "));

        // Blocked: nothing, also with text.
        f.app->loaded = false;
        emit f.app->changed();
        chat().setInputText("Hello");
        rules().submit();
        QVERIFY(!chat().currentConversation());
        QCOMPARE(chat().inputText(), QStringLiteral("Hello"));

        // Ready: sent, and the send clears the field.
        f.app->loaded = true;
        emit f.app->changed();
        // Closed before the send, so that the reply is still running in the last step.
        f.model()->tokenGate.close();
        f.model()->script(ScriptedTokenizer::bytes("Hi."));
        rules().submit();
        // The sent text comes first. The second message exists already, although the gate holds
        // the reply back.
        QCOMPARE(messages().size(), 2);
        QCOMPARE(messages().first()->content(), QStringLiteral("Hello"));
        QCOMPARE(chat().inputText(), QString());

        // While the reply runs, Return with text does not send; the field stays editable.
        chat().setInputText("Next question");
        rules().submit();
        QCOMPARE(messages().size(), 2);
        QCOMPARE(chat().inputText(), QStringLiteral("Next question"));
        QVERIFY(!chat().isInputLocked());
    }

    // The return value tells whether a line was added. Two calls turn "first" into "first\n\n";
    // while another conversation works the call returns false and leaves the text as it is.
    void shiftReturnAppendsALineAtTheEndUnlessBlocked()
    {
        chat().setInputText("first");
        QVERIFY(rules().shiftReturn());
        QVERIFY(rules().shiftReturn());
        QCOMPARE(chat().inputText(), QStringLiteral("first\n\n"));
        QVERIFY(!chat().currentConversation());

        f.otherConversationWorks();
        QVERIFY(!rules().shiftReturn());
        QCOMPARE(chat().inputText(), QStringLiteral("first\n\n"));
    }

    // The same call stops, does nothing or sends, depending on the state. The message count
    // follows it: two from the held reply, still two after the stop and the disabled click, four
    // after the next send.
    void theButtonStopsAReplyAndOtherwiseSends()
    {
        f.holdReply();
        QVERIFY(chat().isGenerating());
        rules().sendOrStop(); // empty field: stop still works
        QVERIFY(!chat().isGenerating());
        QCOMPARE(rules().sendSymbol(), QStringLiteral("arrow.up"));
        // The chat reports the stop at once, but the engine may still wait at the gate. It is let
        // through and awaited here, so the send at the end meets an idle engine.
        f.model()->tokenGate.open();
        QVERIFY(waitFor([] { return !InputBarFixture::engine().isGenerating(); }));

        // Disabled: a click does nothing.
        rules().sendOrStop();
        QCOMPARE(messages().size(), 2);
        chat().setInputText("Another");
        rules().sendOrStop();
        QCOMPARE(messages().size(), 4);
    }

    // Two conditions must hold together: a vision model and a bar that is not blocked. The first
    // check has neither a picture model nor a block, the last has the vision model but is blocked.
    void theAddImageButtonIsForAVisionModelThatMayTakeInput()
    {
        QVERIFY(!rules().showsAddImageButton());
        f.app->vlmMode = true;
        emit f.app->changed();
        QVERIFY(rules().showsAddImageButton());
        f.otherConversationWorks();
        QVERIFY(!rules().showsAddImageButton());

        // Capturing starts right before the tap and the whole list is compared, so the tap must
        // print exactly this one line. The button is hidden at this point, and the tap is logged
        // all the same.
        ConsoleCapture console;
        rules().addImageTapped();
        QCOMPARE(console.lines(),
                 QStringList{"[ChatView] 📸 Add Image button tapped, showPhotoPicker = true"});
    }

    void capsuleDimsOnlyWhileNoModelTakesInput()
    {
        QCOMPARE(rules().capsuleOpacity(), 1.0);
        f.otherConversationWorks(); // blocked, but a model is there
        QCOMPARE(rules().capsuleOpacity(), 1.0);
        QCOMPARE(rules().capsuleBorderOpacity(), 1.0);
        f.app->loaded = false;
        emit f.app->changed();
        QCOMPARE(rules().capsuleOpacity(), 0.7);
        QCOMPARE(rules().capsuleBorderOpacity(), 0.5);
    }

    // The count is held between 1 and 6: 0 becomes 1, so an empty field keeps its height, and 40
    // becomes 6.
    void fieldShowsOneToSixLines_data()
    {
        QTest::addColumn<int>("content");
        QTest::addColumn<int>("shown");
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("one") << 1 << 1;
        QTest::newRow("four") << 4 << 4;
        QTest::newRow("six") << 6 << 6;
        QTest::newRow("forty scroll") << 40 << 6;
    }
    void fieldShowsOneToSixLines()
    {
        QFETCH(int, content);
        QFETCH(int, shown);
        QCOMPARE(rules().visibleLines(content), shown);
    }

    void aFinishedTranscriptionReplacesTheTypedText()
    {
        QSignalSpy changed(m_rules.get(), &InputBarRules::changed);
        QVERIFY(!rules().showsVoiceStrip());
        m_voice.record(QString());
        QVERIFY(rules().showsVoiceStrip());
        QCOMPARE(rules().voiceStripText(), QStringLiteral("Listening..."));
        QVERIFY(!rules().voiceStripHasTranscription());
        m_voice.record("book a table");
        QCOMPARE(rules().voiceStripText(), QStringLiteral("book a table"));
        QVERIFY(rules().voiceStripHasTranscription());
        // Two record() calls must each be announced. The exact number of signals is left open.
        QVERIFY(changed.count() >= 2);

        // Typed text makes the hand-over visible as a replacement: the result is "book a table"
        // alone, not both texts joined.
        chat().setInputText("typed before");
        rules().stopRecording();
        QVERIFY(!rules().showsVoiceStrip());
        QCOMPARE(chat().inputText(), QStringLiteral("book a table"));
        // The words are used up by the hand-over, so a later stop cannot deliver them a second
        // time.
        QCOMPARE(m_voice.transcribedText(), QString());
        QCOMPARE(m_voice.partialTranscription(), QString());

        // Stopping with nothing heard changes nothing.
        m_voice.record(QString());
        rules().stopRecording();
        QCOMPARE(chat().inputText(), QStringLiteral("book a table"));
    }

    void aTranscriptionWaitingBeforeTheBarAppearedStays()
    {
        // A voice source of its own, so that its text is finished before any rules object knows
        // it. It is declared before the rules below and therefore outlives them.
        ScriptedVoice voice;
        voice.record("earlier words");
        voice.stopRecording();
        QCOMPARE(voice.transcribedText(), QStringLiteral("earlier words"));
        InputBarRules later;
        later.setVoiceManager(&voice);
        later.setController(f.chat.get());
        QCOMPARE(chat().inputText(), QString());
        QCOMPARE(voice.transcribedText(), QStringLiteral("earlier words"));
    }

    void toolPillsListAndRemoveTools()
    {
        // The repeated web search yields one pill, so three entries give two pills in the order of
        // their first appearance.
        chat().setActiveTools({ChatTool::webSearch, ChatTool::camera, ChatTool::webSearch});
        const QVariantList pills = rules().toolPills();
        QCOMPARE(pills.size(), 2);
        QCOMPARE(pills[0].toMap().value("label").toString(), QStringLiteral("Web Search"));
        QCOMPARE(pills[0].toMap().value("iconSymbol").toString(), QStringLiteral("globe"));
        QCOMPARE(pills[1].toMap().value("tool").toString(), QStringLiteral("camera"));
        rules().removeTool("webSearch");
        rules().removeTool("WebSearch"); // not a raw value: nothing
        QCOMPARE(chat().activeTools(), QList<ChatTool>{ChatTool::camera});
    }

    // Covers both ways a reply can end: the first round runs to its end through the opened gate,
    // the second is stopped, and there the tools are gone at once without waiting.
    void toolsAreEmptiedWhenAReplyEndsOrStops()
    {
        chat().setActiveTools({ChatTool::files});
        f.holdReply();
        QCOMPARE(chat().activeTools().size(), 1); // a send leaves them
        f.model()->tokenGate.open();
        QVERIFY(waitFor([&] { return !chat().isGenerating(); }));
        QVERIFY(chat().activeTools().isEmpty());

        chat().setActiveTools({ChatTool::photos});
        f.holdReply("Another one");
        chat().stopGeneration();
        QVERIFY(chat().activeTools().isEmpty());
    }

    // Only the start of the detail is compared, so the PDF row fixes the page count and leaves its
    // file size open.
    void stagedFilesShowTheirPagesAndBadge_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("detailStart");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("mime");
        QTest::newRow("PDF in capitals") << "Report.PDF" << tinyPdf({{612, 792}, {612, 792}}) << "2 pages • "
                                         << "doc.fill"
                                         << "application/pdf";
        // Symbol and type can differ: the name still gives the PDF symbol, while the 15 bytes
        // inside end up as plain text, with a size and no page count.
        QTest::newRow("named pdf, not one") << "broken.pdf" << QByteArray("%PDF-1.4 broken") << "0 KB"
                                            << "doc.fill"
                                            << "text/plain";
        QTest::newRow("notes") << "notes.txt" << QByteArray(3000, 'a') << "3 KB"
                               << "doc.plaintext.fill"
                               << "text/plain";
    }
    void stagedFilesShowTheirPagesAndBadge()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, detailStart);
        QFETCH(QString, symbol);
        QFETCH(QString, mime);
        const QString path = f.dir.filePath(name);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // Closed before the import, so that all bytes are on disk when the file is read.
        file.close();

        QSignalSpy handled(f.chat.get(), &ChatController::attachmentHandled);
        chat().handleFileImport({QUrl::fromLocalFile(path)});
        // wait() counts only signals that arrive after it starts, so this relies on the import
        // finishing later through the event loop.
        QVERIFY(handled.wait(20000));
        QVERIFY(chat().hasStagedFile());
        QCOMPARE(chat().stagedFile()->mimeType, mime);
        QCOMPARE(chat().stagedFileName(), name);
        QVERIFY2(rules().stagedFileDetail().startsWith(detailStart), qPrintable(rules().stagedFileDetail()));
        QCOMPARE(rules().stagedFileSymbol(), symbol);
        chat().removeStagedFile();
        QVERIFY(rules().stagedFileDetail().isEmpty());
    }

    // The picture keeps its own size of 300 by 20 here; without an attachment the result is a null
    // image, before as well as after.
    void theAttachedPictureIsTheOneToShow()
    {
        QVERIFY(rules().attachedPicture().isNull());
        chat().setAttachedImage(f.picture(QSize(300, 20)));
        QCOMPARE(rules().attachedPicture().size(), QSize(300, 20));
        chat().removeAttachedImage();
        QVERIFY(rules().attachedPicture().isNull());
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its moc output has to be included below the
// class.
QTEST_MAIN(InputBarRulesTest)
#include "InputBarRulesTest.moc"
