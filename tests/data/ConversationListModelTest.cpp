/*
 * Checks that ConversationListModel lists a store context's conversations by their updated time,
 * newest first, and keeps that order as the data changes. The tests change conversations and the
 * context directly, never the model, and then read the titles back and count the model's signals.
 * A manual clock gives the steps known times, so the expected order does not depend on how fast
 * the test runs. QAbstractItemModelTester watches alongside and fails the test if the model's
 * signals and rows disagree.
 */
#include "StoreFixture.h"

#include "Core/Data/Conversation.h"
#include "Core/Data/ConversationListModel.h"
#include "Core/Data/Message.h"
#include "Core/Services/Clock.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <chrono>

using namespace std::chrono_literals;

class ConversationListModelTest : public QObject {
    Q_OBJECT
private slots:
    // The clock goes in before a test creates conversations, because their times are read from it.
    void init() { Clock::install(&m_clock); }
    // The installed pointer leads to a member of this object, so it must not stay behind when the
    // object is gone.
    void cleanup() { Clock::install(nullptr); }

    void listsStoredConversationsNewestFirst()
    {
        StoreFixture store;
        for (const char* title : {"old", "middle", "new"}) {
            store.context()->insert(new Conversation(QUuid::createUuid(), title));
            // Advancing after the insert puts the three titles at 0, 1 and 2 seconds and both ties
            // at 3, which is still the clock's time when UpdatedAtRole is checked.
            m_clock.advance(1s);
        }
        // Two of the same time: the later-inserted first.
        store.context()->insert(new Conversation(QUuid::createUuid(), "tie A"));
        store.context()->insert(new Conversation(QUuid::createUuid(), "tie B"));
        QVERIFY(store.context()->save());
        // Reopening makes the model read from what was saved, so the order of the ties must
        // survive storage too.
        store.reopen();

        ConversationListModel model(store.context());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(titles(model), (QStringList{"tie B", "tie A", "new", "middle", "old"}));
        const QModelIndex first = model.index(0, 0);
        auto* conversation = model.data(first, ConversationListModel::ConversationRole).value<QObject*>();
        QCOMPARE(conversation, model.conversationAt(0));
        // The role gives the id as upper-case text without braces, unlike QUuid's own default
        // form.
        QCOMPARE(model.data(first, ConversationListModel::IdRole).toString(),
                 model.conversationAt(0)->id().toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(model.data(first, ConversationListModel::UpdatedAtRole).toDateTime(), m_clock.now());
        QCOMPARE(model.roleNames().value(ConversationListModel::TitleRole), QByteArray("title"));

        // The store owns the conversations: closing it empties the list.
        store.close();
        // The model outlives the conversations here, so it has to drop its rows rather than keep
        // pointers to them; a row past the end then gives null.
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.conversationAt(0));
    }

    void followsInsertsChangesAndDeletes()
    {
        StoreFixture store;
        auto* a = new Conversation(QUuid::createUuid(), "a");
        store.context()->insert(a);
        m_clock.advance(1s);
        auto* b = new Conversation(QUuid::createUuid(), "b");
        store.context()->insert(b);
        m_clock.advance(1s);

        ConversationListModel model(store.context());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Made after the model's first fill, so the counts below cover later changes alone.
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QCOMPARE(titles(model), (QStringList{"b", "a"}));

        // A new conversation goes on top.
        auto* c = new Conversation(QUuid::createUuid(), "c");
        store.context()->insert(c);
        QCOMPARE(titles(model), (QStringList{"c", "b", "a"}));
        QCOMPARE(inserted.count(), 1);
        // Argument 1 of rowsInserted is the first new row.
        QCOMPARE(inserted[0][1].toInt(), 0);

        // A message moves its conversation to the top.
        m_clock.advance(1s);
        a->addMessage(new Message("hello", MessageRole::user));
        QCOMPARE(titles(model), (QStringList{"a", "c", "b"}));
        QCOMPARE(moved.count(), 1);

        // Moving down, to the bottom.
        b->setUpdatedAt(m_clock.now().addSecs(-3600));
        QCOMPARE(titles(model), (QStringList{"a", "c", "b"}));
        // b was already last, so its new time moved nothing. c is now two hours back against b's
        // one and drops below it, which makes the second move after a's.
        c->setUpdatedAt(m_clock.now().addSecs(-7200));
        QCOMPARE(titles(model), (QStringList{"a", "b", "c"}));
        QCOMPARE(moved.count(), 2);

        // A retitle changes data in place.
        changed.clear();
        // A title does not affect the order, so b stays in row 1 and the signal names the title
        // role alone.
        b->setTitle("b renamed");
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed[0][0].value<QModelIndex>().row(), 1);
        QCOMPARE(changed[0][2].value<QList<int>>(), QList<int>{ConversationListModel::TitleRole});

        store.context()->remove(a);
        QCOMPARE(titles(model), (QStringList{"b renamed", "c"}));
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed[0][1].toInt(), 0);

        QVERIFY(store.context()->deleteAll(RecordKind::conversation));
        QCOMPARE(model.rowCount(), 0);
        // A deleted conversation that still changes is no longer tracked.
        changed.clear();
        // The object behind c is still there after the deletion, so a connection left in the model
        // would report this change.
        c->setTitle("ghost");
        QCOMPARE(changed.count(), 0);
    }

private:
    // Reads the rows through data() and the title role, as a view would.
    static QStringList titles(const ConversationListModel& model)
    {
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row)
            out << model.data(model.index(row, 0), ConversationListModel::TitleRole).toString();
        return out;
    }

    // Runs on from one test to the next without a reset, so the tests rely on differences in time
    // and not on a fixed start.
    ManualClock m_clock;
};

QTEST_GUILESS_MAIN(ConversationListModelTest)
#include "ConversationListModelTest.moc"
