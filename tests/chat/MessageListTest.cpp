#include "ConsoleCapture.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Features/Chat/MessageListModel.h"
#include "Features/Chat/MessageListScroll.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

namespace {

Message* message(const QString& text, MessageRole role, const QDateTime& at)
{
    auto* m = new Message(text, role);
    m->setCreatedAt(at);
    return m;
}

QStringList texts(const MessageListModel& model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.messageAt(row)->content();
    return out;
}

} // namespace

// The message list's rows and its scroll rules, without a window.
class MessageListTest : public QObject {
    Q_OBJECT

    const QDateTime m_t0 = QDateTime(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC);

private slots:
    void rowsFollowTheConversationWithoutResetting()
    {
        Conversation conversation;
        conversation.addMessage(message("Q1", MessageRole::user, m_t0));
        conversation.addMessage(message("A1", MessageRole::assistant, m_t0.addSecs(1)));
        MessageListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setConversation(&conversation);
        QCOMPARE(texts(model), (QStringList{"Q1", "A1"}));
        QVERIFY(!model.data(model.index(0), MessageListModel::IsAssistantRole).toBool());
        QVERIFY(model.data(model.index(1), MessageListModel::IsAssistantRole).toBool());
        QCOMPARE(model.data(model.index(1), MessageListModel::MessageIdRole).toString(),
                 conversation.messages()[1]->id().toString(QUuid::WithoutBraces));

        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy counted(&model, &MessageListModel::messagesCountChanged);

        // A send appends two rows; the rows above stay.
        conversation.addMessage(message("Q2", MessageRole::user, m_t0.addSecs(2)));
        conversation.addMessage(message("A2", MessageRole::assistant, m_t0.addSecs(3)));
        QCOMPARE(texts(model), (QStringList{"Q1", "A1", "Q2", "A2"}));
        QCOMPARE(inserted.count(), 2);
        QCOMPARE(inserted.last().at(1).toInt(), 3);

        // Two messages with the same time keep their stored order.
        conversation.addMessage(message("Q3", MessageRole::user, m_t0.addSecs(3)));
        QCOMPARE(texts(model), (QStringList{"Q1", "A1", "Q2", "A2", "Q3"}));

        // A message leaving the conversation (a regenerated reply's deletion) removes its row alone.
        Message* a1 = conversation.messages()[1];
        QCOMPARE(a1->content(), QStringLiteral("A1"));
        Conversation elsewhere;
        elsewhere.addMessage(a1);
        QCOMPARE(texts(model), (QStringList{"Q1", "Q2", "A2", "Q3"}));
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.last().at(1).toInt(), 1);
        QCOMPARE(resets.count(), 0);
        QCOMPARE(counted.count(), 4);

        // Streaming into a message changes no row.
        conversation.messages().last()->setContent("more");
        QCOMPARE(inserted.count(), 3);
        QCOMPARE(counted.count(), 4);
    }

    void aDeletedConversationEmptiesTheList()
    {
        auto* conversation = new Conversation;
        conversation->addMessage(message("Q", MessageRole::user, m_t0));
        MessageListModel model;
        model.setConversation(conversation);
        QCOMPARE(model.rowCount(), 1);
        delete conversation;
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.conversation());
    }

    void scrollButtonShowsPastOneHundredPointsAndStopsTheFollow()
    {
        MessageListScroll scroll;
        scroll.setStreaming(true);
        scroll.update(0, 2000, 0, false); // not laid out yet
        QVERIFY(!scroll.showsScrollToBottom());
        // View 500 high over 2000 of content.
        scroll.update(1500, 2000, 500, true); // at the end
        QVERIFY(!scroll.showsScrollToBottom());
        QVERIFY(scroll.followsReply());
        scroll.update(1400, 2000, 500, true); // exactly 100 up: still at the end
        QVERIFY(!scroll.showsScrollToBottom());
        scroll.update(1399, 2000, 500, true);
        QVERIFY(scroll.showsScrollToBottom());
        QVERIFY(!scroll.followsReply());
        // Content growing under a user who scrolled away does not bring them back.
        scroll.update(1399, 2600, 500, false);
        QVERIFY(scroll.showsScrollToBottom());
        scroll.reachedBottom();
        QVERIFY(!scroll.showsScrollToBottom());
        QVERIFY(scroll.followsReply());
    }

    void growthUnderAFollowedReplyIsNoScrollAway()
    {
        MessageListScroll scroll;
        scroll.setStreaming(true);
        scroll.update(1500, 2000, 500, false);
        // A code block lands: 400 more points before the list moves to the new end, and
        // the list's own relayout may shift its view meanwhile.
        scroll.update(1500, 2400, 500, false);
        QVERIFY(!scroll.showsScrollToBottom());
        QVERIFY(scroll.followsReply());
        scroll.update(1300, 2450, 500, false);
        QVERIFY(!scroll.showsScrollToBottom());
        scroll.update(1950, 2450, 500, false);
        QVERIFY(!scroll.showsScrollToBottom());

        // The reply's last layout after it ends is still followed...
        scroll.setStreaming(false);
        QVERIFY(scroll.followsReply());
        scroll.update(1950, 2500, 500, false);
        QVERIFY(!scroll.showsScrollToBottom());
        scroll.update(2000, 2500, 500, false);
        // ...until the user moves the list: then growth leaves the end out of view.
        scroll.update(1950, 2500, 500, true);
        QVERIFY(!scroll.followsReply());
        scroll.update(1950, 2800, 500, false);
        QVERIFY(scroll.showsScrollToBottom());

        // A reply that ends while the user reads above is not followed.
        scroll.setStreaming(true);
        scroll.setStreaming(false);
        QVERIFY(!scroll.followsReply());
    }

    void anImageRequestStartingScrollsToTheCard()
    {
        ConsoleCapture console;
        MessageListScroll scroll;
        QSignalSpy toCard(&scroll, &MessageListScroll::scrollToImageCard);
        // The value the list appears with is not a change.
        scroll.setGeneratingImage(true);
        QCOMPARE(toCard.count(), 0);
        scroll.setGeneratingImage(false);
        scroll.setGeneratingImage(true);
        QCOMPARE(toCard.count(), 1);
        QVERIFY(console.contains("[ChatView] 🎨 isGeneratingImage = true, scrolling to progress view"));
        scroll.setGeneratingImage(false);
        QCOMPARE(toCard.count(), 1);
    }
};

QTEST_MAIN(MessageListTest)
#include "MessageListTest.moc"
