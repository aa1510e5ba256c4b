/*
 * Drives SidebarModel through its public calls and checks what it lists, which signals it emits
 * and what reaches the database. Each test inserts conversations into a store's context, wraps
 * that context in a ConversationListModel and hands the list to the sidebar model. Signal spies
 * record the selections and screen changes the model asks for, while raw SQL on the store's path
 * shows what was committed. The tests that run SQL save their starting data first. One test also
 * loads a model into the shared engine to have a reply in progress.
 */
#include "Features/Sidebar/SidebarModel.h"
#include "../data/StoreFixture.h"
#include "Core/AI/LLMEngine.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/ConversationListModel.h"
#include "Core/Data/Message.h"
#include "EngineTestSupport.h"
#include "ScriptedRuntime.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// `minutes` decides the row order, because the sidebar lists the latest update first: 20 gives
// 09:20 UTC and sorts above 10, which gives 09:10.
Conversation* addConversation(ModelContext* context, const QString& title, int minutes,
                              const QStringList& messages = {})
{
    auto* conversation = new Conversation(QUuid::createUuid(), title);
    context->insert(conversation);
    for (const QString& text : messages)
        conversation->addMessage(new Message(text, MessageRole::user));
    // Set after the messages are added, so this fixed time stands whatever adding a message does
    // to the date.
    conversation->setUpdatedAt(QDateTime(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC).addSecs(minutes * 60));
    return conversation;
}

// Reads the titles in row order, so comparing the result checks the sorting as well as which rows
// are shown.
QStringList titles(const SidebarModel& model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out.append(model.conversationAt(row)->title());
    return out;
}

} // namespace

class SidebarModelTest : public QObject {
    Q_OBJECT
private slots:
    void searchFiltersByTitleThenMessages_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("noMatches");
        QTest::newRow("empty lists all but the archived")
            << "" << QStringList{"Tax", "Lisbon trip", "Bread"} << false;
        QTest::newRow("title, other case") << "LISBON" << QStringList{"Lisbon trip"} << false;
        // The word is in no title, so Bread can be found only through its message.
        QTest::newRow("only in a message") << "sourdough" << QStringList{"Bread"} << false;
        // "Lisbon trip" has a space in its title and Bread has one in its message, but Tax has
        // neither. If the search were trimmed to nothing, Tax would be listed too.
        QTest::newRow("a lone space is used as typed") << " " << QStringList{"Lisbon trip", "Bread"} << false;
        // "Old" does match the title "Old stuff", so an empty result shows that archiving wins
        // over a match.
        QTest::newRow("archived never shows") << "Old" << QStringList{} << true;
        QTest::newRow("no match") << "zebra" << QStringList{} << true;
    }
    void searchFiltersByTitleThenMessages()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, expected);
        QFETCH(bool, noMatches);
        StoreFixture store;
        addConversation(store.context(), "Bread", 0, {"My sourdough starter died"});
        addConversation(store.context(), "Lisbon trip", 10);
        addConversation(store.context(), "Tax", 20);
        // Archived and also the newest, so it would be the first row if the filter let it through.
        addConversation(store.context(), "Old stuff", 30)->setIsArchived(true);
        ConversationListModel list(store.context());
        SidebarModel model;
        model.setConversations(&list);
        model.setSearchText(search);
        QCOMPARE(titles(model), expected);
        QCOMPARE(model.showsNoMatches(), noMatches);
        // Clearing brings the whole list back.
        model.setSearchText("");
        // Four conversations were added and one is archived, which leaves three.
        QCOMPARE(model.count(), 3);
        QVERIFY(!model.showsNoMatches());
    }

    void newChatReusesAnEmptyConversationAndCommitsANewOne()
    {
        StoreFixture store;
        // This conversation has a message, so the first newChat() cannot reuse it and has to
        // create one.
        addConversation(store.context(), "With messages", 10, {"hello there"});
        QString error;
        QVERIFY2(store.context()->save(&error), qPrintable(error));
        ConversationListModel list(store.context());
        SidebarModel model;
        model.setConversations(&list);
        // Away from the chat screen, newChat() must also ask for that screen; `toChat` counts
        // those requests.
        model.setOnChatScreen(false);
        QSignalSpy selected(&model, &SidebarModel::selectConversationRequested);
        QSignalSpy toChat(&model, &SidebarModel::chatScreenRequested);

        model.newChat();
        QCOMPARE(selected.count(), 1);
        QCOMPARE(toChat.count(), 1);
        const QUuid created = selected.at(0).at(0).toUuid();
        // Committed at once: another connection sees it.
        QCOMPARE(StoreFixture::rawColumn(store.path(), "SELECT title FROM conversations ORDER BY title"),
                 (QVariantList{"New Chat", "With messages"}));

        // The chat made above is still empty, so this second call must select the same id again.
        // It adds no row and, being on the chat screen already, asks for no screen change.
        model.setOnChatScreen(true);
        model.newChat();
        QCOMPARE(selected.count(), 2);
        QCOMPARE(selected.at(1).at(0).toUuid(), created);
        QCOMPARE(toChat.count(), 1);
        QCOMPARE(list.rowCount(), 2);
    }

    void deletingTheSelectedRowClearsTheSelectionAndCommits()
    {
        StoreFixture store;
        Conversation* kept = addConversation(store.context(), "Kept", 0);
        Conversation* gone = addConversation(store.context(), "Gone", 10, {"a message"});
        QString error;
        QVERIFY2(store.context()->save(&error), qPrintable(error));
        ConversationListModel list(store.context());
        SidebarModel model;
        model.setConversations(&list);
        model.setSelectedConversationId(gone->id());
        // "Gone" was updated ten minutes after "Kept", so it is row 0.
        QCOMPARE(model.data(model.index(0, 0), SidebarModel::SelectedRole).toBool(), true);
        QSignalSpy cleared(&model, &SidebarModel::selectionClearRequested);

        model.remove(0); // "Gone", the newest
        QCOMPARE(cleared.count(), 1);
        QCOMPARE(titles(model), QStringList{"Kept"});
        // The only saved message belonged to "Gone", so a count of zero shows that its messages
        // went with it.
        QCOMPARE(StoreFixture::rawColumn(store.path(), "SELECT COUNT(*) FROM messages"), QVariantList{0});

        // Another row than the selected one leaves the selection alone.
        model.setSelectedConversationId(QUuid::createUuid());
        // "Kept" has moved up to row 0. The selected id is a fresh one that matches no row, so the
        // count of clear requests stays at 1.
        model.remove(0);
        QCOMPARE(cleared.count(), 1);
        QCOMPARE(StoreFixture::rawColumn(store.path(), "SELECT COUNT(*) FROM conversations"),
                 QVariantList{0});
        Q_UNUSED(kept);
    }

    void deletingAStreamingConversationStopsItsReplyFirst()
    {
        auto runtime = std::make_shared<ScriptedRuntime>();
        LLMEngine& engine = LLMEngine::shared();
        // Set before loading, so that the model comes from the scripted runtime and lastModel()
        // below can reach its gate.
        engine.setRuntime(runtime);
        QTemporaryDir modelDir;
        writeTinyModel(modelDir.filePath("model").toStdString());
        bool loaded = false;
        engine.loadModelFromDirectory(modelDir.filePath("model"), "local/tiny", {},
                                      [&](std::optional<LLMError> e) { loaded = !e; });
        // The load reports through its callback, so the test keeps the event loop running until
        // `loaded` is set.
        QTRY_VERIFY_WITH_TIMEOUT(loaded, 20000);

        StoreFixture store;
        Conversation* streaming = addConversation(store.context(), "Streaming", 10, {"tell me a story"});
        addConversation(store.context(), "Quiet", 0, {"hello"});
        QString error;
        QVERIFY2(store.context()->save(&error), qPrintable(error));
        ConversationListModel list(store.context());
        SidebarModel model;
        model.setConversations(&list);

        // Closed before generation starts, so the reply cannot run to its end while the rows are
        // being deleted.
        runtime->lastModel()->tokenGate.close();
        bool done = false;
        std::optional<bool> hitLimit;
        // The conversation's id goes with the request; it ties the reply to the row whose removal
        // must stop it. The callbacks write to locals of this test, which is why the test waits
        // for `done` before it ends.
        engine.generate(
            {{lm::ChatRole::user, "tell me a story"}}, streaming->id(), std::nullopt, 100, 0.7f, false,
            [](const QString&) {}, [&](bool limit) { hitLimit = limit; },
            [&](std::optional<LLMError>) { done = true; });
        QTRY_VERIFY(engine.isGenerating());

        // Another conversation goes without touching the reply.
        model.remove(1);
        QCOMPARE(titles(model), QStringList{"Streaming"});
        QVERIFY(engine.isGenerating());

        model.remove(0);
        // Checked with no wait: the reply must have stopped by the time remove() returns.
        QVERIFY(!engine.isGenerating());
        // Lets the held generation run on so that it can notice the stop and call back.
        runtime->lastModel()->tokenGate.open();
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        // An engaged `false` means that the limit callback ran and reported no limit; an empty
        // optional would mean that it never ran.
        QCOMPARE(hitLimit, std::optional<bool>(false));
        QCOMPARE(StoreFixture::rawColumn(store.path(), "SELECT COUNT(*) FROM conversations"),
                 QVariantList{0});
    }

    void tappingARowAsksForTheChatOnlyFromAnotherScreen()
    {
        StoreFixture store;
        const QUuid id = addConversation(store.context(), "One", 0)->id();
        ConversationListModel list(store.context());
        SidebarModel model;
        model.setConversations(&list);
        QSignalSpy selected(&model, &SidebarModel::selectConversationRequested);
        QSignalSpy showChat(&model, &SidebarModel::showChatRequested);
        // No screen has been set yet, so this also checks that the model starts out as being on
        // the chat screen.
        model.select(0);
        QCOMPARE(selected.at(0).at(0).toUuid(), id);
        QCOMPARE(showChat.count(), 0);
        model.setOnChatScreen(false);
        model.select(0);
        QCOMPARE(showChat.count(), 1);
    }
};

// Runs without a GUI application, yet still has the event loop that the waiting checks need.
QTEST_GUILESS_MAIN(SidebarModelTest)
#include "SidebarModelTest.moc"
