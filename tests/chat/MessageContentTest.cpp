/*
 * Checks the rules MessageContent applies to a reply's raw text: whether the model is still
 * reasoning, what part of the text is shown, and whether the text is an error report. Both tests
 * are table-driven, and the reasoning one also depends on whether the reply is complete.
 */
#include "Features/Chat/MessageContent.h"

#include <QtTest>

class MessageContentTest : public QObject {
    Q_OBJECT
private slots:
    void reasoningSections_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("isComplete");
        QTest::addColumn<bool>("thinking");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "  Hello\n" << true << false << "Hello";
        QTest::newRow("closed section") << "<think>plan</think>\n\nAnswer" << true << false << "Answer";
        // Sections are cut out where they stand, and the space before the second one remains.
        QTest::newRow("two sections")
            << "<think>a</think>One <think>b</think>two" << true << false << "One two";
        // While a section is open nothing is shown, not even the text before it.
        QTest::newRow("streaming, open") << "Intro <think>still going" << false << true << "";
        // Once the reply is complete, an unclosed section no longer counts as thinking. With no
        // other text to show, its content appears without the tag.
        QTest::newRow("complete, never closed")
            << "<think>the model stopped here" << true << false << "the model stopped here";
        // Here text precedes the unclosed section, so that text is shown and the section is
        // dropped. The stray closing tag stays.
        QTest::newRow("close before open") << "a</think> b <think>c" << true << false << "a</think> b";
        QTest::newRow("tags are case-sensitive") << "<THINK>x" << false << false << "<THINK>x";
    }

    void reasoningSections()
    {
        QFETCH(QString, content);
        QFETCH(bool, isComplete);
        QFETCH(bool, thinking);
        QFETCH(QString, shown);
        QCOMPARE(MessageContent::isThinking(content, isComplete), thinking);
        QCOMPARE(MessageContent::displayContent(content, isComplete), shown);
    }

    void errorReports_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("error");
        QTest::newRow("engine failure") << "Error: The model could not be loaded." << true;
        QTest::newRow("image failure") << "❌ Error: This model doesn't support image editing." << true;
        QTest::newRow("busy engine") << "Error: A generation is already in progress." << true;
        // The busy message counts without a prefix when it is the whole text; quoted inside a
        // sentence, as below, it does not.
        QTest::newRow("bare busy text") << "A generation is already in progress." << true;
        // A reply that explains or quotes an error is an answer, not a failure.
        QTest::newRow("quoted busy text")
            << "If you see \"A generation is already in progress\", wait a moment." << false;
        // The prefix must match in case and stand at the start of the text.
        QTest::newRow("lower-case prefix") << "error: not ours" << false;
        QTest::newRow("prefix later in the text") << "The log said Error: disk full" << false;
    }

    void errorReports()
    {
        QFETCH(QString, content);
        QFETCH(bool, error);
        QCOMPARE(MessageContent::isError(content), error);
    }
};

QTEST_GUILESS_MAIN(MessageContentTest)
#include "MessageContentTest.moc"
