/*
 * Checks the in-memory records without a store: hashing and access counts of memories, token
 * estimates of messages, the strings behind the enums, and how a conversation takes in messages.
 * Each test builds its records directly and compares their getters. Time comes from one
 * hand-driven clock installed around every test, so timestamps can be compared for equality.
 * Table-driven tests get their rows from the slot of the same name plus _data.
 */
#include "Core/Data/Conversation.h"
#include "Core/Data/Memory.h"
#include "Core/Data/MemoryCategory.h"
#include "Core/Data/Message.h"
#include "Core/Data/MessageRole.h"
#include "Core/Services/Clock.h"

#include <QtTest>

#include <chrono>

using namespace std::chrono_literals;

class RecordsTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before every test and every data row. Records take their timestamps from
    // Clock, so it has to be in place before the first one is built.
    void init() { Clock::install(&m_clock); }
    void cleanup() { Clock::install(nullptr); }

    void contentHash_data()
    {
        // The text is trimmed and lower-cased, then hashed over its UTF-8 bytes: start at 5381 and
        // for each byte take hash * 33 + byte. For abc that gives 177670, 5863208 and 193485963,
        // which is b885c8b in hexadecimal, without leading zeros.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("hash");
        QTest::newRow("letters") << "abc"
                                 << "b885c8b";
        QTest::newRow("upper case") << "ABC"
                                    << "b885c8b";
        QTest::newRow("framed by spaces and a line break") << " abc \n"
                                                           << "b885c8b";
        QTest::newRow("tab and carriage return") << "\tabc\r\n"
                                                 << "b885c8b";
        QTest::newRow("empty") << ""
                               << "1505";
        // Nothing is left after trimming, so the start value 5381 comes out untouched, 1505 in
        // hexadecimal. U+2028, the line separator, is trimmed like a space.
        QTest::newRow("white space only") << " \t\n\u2028"
                                          << "1505";
        // Twenty multiplications by 33 pass 2^64. The value is kept modulo 2^64, so it never needs
        // more than 16 hexadecimal digits.
        QTest::newRow("wraps past 64 bits") << QString(20, u'a') << "52d326bf3b7cd0d9";
        QTest::newRow("inner space counts") << "a  b"
                                            << "17c92cce8";
        // Expected values computed independently with Python's str.lower and utf-8.
        QTest::newRow("accented upper case") << "CAFÉ"
                                             << "310f35767b";
        QTest::newRow("accented lower case") << "café"
                                             << "310f35767b";
        QTest::newRow("plain e differs") << "cafe"
                                         << "17c950334";
        QTest::newRow("no-break and ideographic spaces trimmed") << "\u00a0ÉCOLE\u3000"
                                                                 << "653dae75494";
        // Lower-casing turns this one letter into two code points, i and U+0307, so a mapping of
        // one character to one character would give another hash.
        QTest::newRow("full lower-case mapping of dotted I") << "İstanbul"
                                                             << "7271c838f1fdb3da";
        QTest::newRow("greek") << "ΣΟΦΙΑ"
                               << "72823f368e5c7f7f";
    }
    void contentHash()
    {
        QFETCH(QString, text);
        QFETCH(QString, hash);
        QCOMPARE(Memory::hash(text), hash);
    }

    void memoryKeepsContentAsGivenAndHashesIt()
    {
        Memory memory(QUuid::createUuid(), "  Likes TEA \n", MemoryCategory::preference, QUuid(), true);
        QCOMPARE(memory.content(), QString("  Likes TEA \n"));
        QCOMPARE(memory.contentHash(), Memory::hash("likes tea"));
        QCOMPARE(memory.accessCount(), 0);
        QVERIFY(!memory.lastAccessedAt().isValid());
        QVERIFY(memory.sourceConversationId().isNull());
    }

    void recordAccessCountsAndStampsButKeepsUpdatedAt()
    {
        Memory memory(QUuid::createUuid(), "x", MemoryCategory::fact, QUuid(), false);
        const QDateTime updated = memory.updatedAt();
        m_clock.advance(5s);
        memory.recordAccess();
        m_clock.advance(7s);
        memory.recordAccess();
        QCOMPARE(memory.accessCount(), 2);
        // Twelve seconds have passed in all; the second call has replaced the time of the first.
        QCOMPARE(memory.lastAccessedAt(), m_clock.now());
        QCOMPARE(memory.updatedAt(), updated);
    }

    void tokenEstimate_data()
    {
        // The estimate is one token per four characters, rounded down and at least 1: 7 / 4 gives
        // 1, 11 / 4 gives 2. A character is what a reader sees as one sign, not a code point or a
        // UTF-16 unit.
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("tokens");
        QTest::newRow("empty") << "" << qint64(1);
        QTest::newRow("7 characters") << "abcdefg" << qint64(1);
        QTest::newRow("8 characters") << "abcdefgh" << qint64(2);
        QTest::newRow("11 characters") << "abcdefghijk" << qint64(2);
        QTest::newRow("4000 characters") << QString(4000, u'x') << qint64(1000);
        QTest::newRow("thumbs-up with skin tone is one character") << "\U0001F44D\U0001F3FD" << qint64(1);
        // Eight family emoji of four people each: 8 characters, though 56 code points.
        QTest::newRow("joined emoji count as one each")
            << QString("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466").repeated(8) << qint64(2);
        QTest::newRow("combining accents") << QString("e\u0301").repeated(8) << qint64(2);
    }
    void tokenEstimate()
    {
        QFETCH(QString, text);
        QFETCH(qint64, tokens);
        Message message(text, MessageRole::user);
        message.updateTokenCount();
        QCOMPARE(message.tokenCount(), tokens);
    }

    void rawValues()
    {
        QCOMPARE(rawValue(MessageRole::user), QString("user"));
        QCOMPARE(rawValue(MessageRole::assistant), QString("assistant"));
        QCOMPARE(rawValue(MessageRole::system), QString("system"));
        // Reading a raw value back is an exact, case-sensitive match; other text gives an empty
        // optional.
        QCOMPARE(messageRoleFromRawValue("assistant"), std::optional(MessageRole::assistant));
        for (const char* bad : {"User", "tool", "", " user"})
            QVERIFY2(!messageRoleFromRawValue(bad), bad);

        const QStringList names{"personal", "preference", "fact", "context", "relationship"};
        // On a mismatch this check leaves the test, which keeps the index in the loop below within
        // both lists. The loop pins the order of the categories too.
        QCOMPARE(allMemoryCategories().size(), names.size());
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(rawValue(allMemoryCategories()[i]), names[i]);
            QCOMPARE(memoryCategoryFromRawValue(names[i]), std::optional(allMemoryCategories()[i]));
        }
        for (const char* bad : {"Fact", "FACT", "facts", "hobby", ""})
            QVERIFY2(!memoryCategoryFromRawValue(bad), bad);
    }

    void newConversationDefaults()
    {
        Conversation conversation;
        QVERIFY(!conversation.id().isNull());
        QCOMPARE(conversation.title(), QString("New Chat"));
        QCOMPARE(conversation.modelId(), QString("qwen3-1.7b-4bit"));
        QVERIFY(!conversation.systemPrompt());
        QVERIFY(!conversation.isArchived());
        QVERIFY(conversation.messages().isEmpty());
        QCOMPARE(conversation.createdAt(), m_clock.now());
    }

    void addMessageOwnsItAndMovesUpdatedAt()
    {
        Conversation conversation;
        // Moves the clock off the creation time, so that a new updatedAt can be told from the old
        // one.
        m_clock.advance(3s);
        auto* message = new Message("hello", MessageRole::user);
        QSignalSpy updated(&conversation, &Conversation::updatedAtChanged);
        conversation.addMessage(message);
        QCOMPARE(conversation.messages(), QList<Message*>{message});
        QCOMPARE(message->conversation(), &conversation);
        QCOMPARE(conversation.updatedAt(), m_clock.now());
        QVERIFY(conversation.updatedAt() >= conversation.createdAt());
        QCOMPARE(updated.count(), 1);

        // Moving it to another conversation takes it out of the first.
        Conversation other;
        other.addMessage(message);
        QVERIFY(conversation.messages().isEmpty());
        QCOMPARE(other.messages(), QList<Message*>{message});
    }

private:
    // Shared by all tests here, and none of them sets it back, so compare with m_clock.now() and
    // not with a fixed time.
    ManualClock m_clock;
};

QTEST_GUILESS_MAIN(RecordsTest)
#include "RecordsTest.moc"
