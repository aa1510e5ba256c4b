/*
 * Pins down the text functions behind the chat: titles made from a first message, clean-up of a
 * finished reply, word similarity, the guard against looping continuations and the offer to
 * continue. Most tests are table-driven: a slot ending in _data fills named columns and the slot
 * without that ending runs once per row. Many rows sit right beside a threshold, so a changed
 * constant or order of rules shows up as one named failure. Lengths are meant as characters a
 * reader sees, not UTF-16 code units, and emoji rows hold the code to that.
 */
#include "Features/Chat/ChatTextRules.h"

#include <QtTest>

using namespace ChatTextRules;

namespace {

// There is no separator after the last word, so n words joined by spaces have n - 1 spaces. An
// empty separator runs the copies together, as the emoji tests need.
QString repeated(const QString& word, int times, const QString& separator = QStringLiteral(" "))
{
    QStringList words;
    for (int i = 0; i < times; ++i)
        words << word;
    return words.join(separator);
}

// n words drawn in turn from `vocabulary`.
QString cycle(const QStringList& vocabulary, int n)
{
    // The index wraps round, so {"a", "b"} with n = 5 gives "a b a b a". The vocabulary must not
    // be empty, or the remainder would divide by zero.
    QStringList words;
    for (int i = 0; i < n; ++i)
        words << vocabulary.at(i % vocabulary.size());
    return words.join(u' ');
}

} // namespace

class ChatTextRulesTest : public QObject {
    Q_OBJECT
private slots:
    // The rows follow the order in which the title rules are tried: a trigger phrase, then
    // keywords such as translate or code, then the plain text without its filler word.
    void titles_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("title");
        QTest::newRow("how do i") << "How do I make pasta?"
                                  << "Make pasta";
        // The topic left after the trigger is "AI", two characters, which is too few. The title
        // then falls back to the default and not to the whole question.
        QTest::newRow("topic too short") << "What is AI?"
                                         << "New chat";
        QTest::newRow("trigger alone") << "What is"
                                       << "New chat";
        QTest::newRow("what's alone is no rule") << "what's up"
                                                 << "What's up";
        QTest::newRow("translate") << "Please translate this into French"
                                   << "Translation request";
        QTest::newRow("code before fix") << "Fix my code"
                                         << "Coding help";
        // The message also contains "code", but the help rule is tried first and gives the rest of
        // the sentence. In the row above no such trigger matches, so the keyword decides.
        QTest::newRow("help before code") << "Help me fix my code"
                                          << "Fix my code";
        QTest::newRow("debug") << "there is an error here"
                               << "Debug assistance";
        // One leading filler word and the closing mark go; the comma inside the text stays.
        QTest::newRow("filler and punctuation") << "hello there, friend!"
                                                << "There, friend";
        // The em space U+2003 must count as white space too, or the title would be an invisible
        // character.
        QTest::newRow("only white space") << " \t\n\u2003 "
                                          << "New chat";
        QTest::newRow("six words give five") << "one two three four five six"
                                             << "One two three four five";
        // Forty characters are over the title length, but there is no space to cut at, so the word
        // is kept whole and without dots.
        QTest::newRow("long word stays uncut") << QString(40, u'x') << "X" + QString(39, u'x');
        // The first word has 20 characters and the first two have 35. The cut does not get past
        // the second word, so the title goes back to the space before it and gets the dots.
        QTest::newRow("long title cut at a space")
            << "supercalifragilistic expialidocious wonderful marvellous things"
            << "Supercalifragilistic...";
        // The title starts with a bracket, so no letter is raised to upper case; the next row
        // shows the same text without the prefix.
        QTest::newRow("image prefix kept") << "[Image] look at this photo"
                                           << "[Image] look at this photo";
        QTest::newRow("stored text without prefix") << "look at this photo"
                                                    << "Look at this photo";
        // Words are split at spaces only, so "line\nsecond" counts as one word and the line break
        // survives into the title.
        QTest::newRow("line break stays") << "first line\nsecond line"
                                          << "First line\nsecond line";
        QTest::newRow("longer trigger after a short topic") << "write me a poem"
                                                            << "Me a poem";
        // Only "how can" is taken off, which leaves "we" as the first word of the topic.
        QTest::newRow("how can selects rule two") << "How can we cook rice"
                                                  << "We cook rice";
        // Once "please" is gone, "can you" is not looked at again.
        QTest::newRow("only one filler removed") << "please can you sing"
                                                 << "Can you sing";
        QTest::newRow("CR LF around the text") << "\r\nhey sing along\r\n"
                                               << "Sing along";
        // The thumb and its skin tone are two code points and four code units, yet one character,
        // so the topic is too short.
        QTest::newRow("emoji counts as one character") << "What is 👍🏽?"
                                                       << "New chat";
        // Three characters are enough, which together with the "AI" row puts the minimum at three.
        QTest::newRow("three emoji make a topic") << "What is 👍🏽👍🏽👍🏽?"
                                                  << "👍🏽👍🏽👍🏽";
    }
    void titles()
    {
        QFETCH(QString, message);
        QFETCH(QString, title);
        QCOMPARE(generateSmartTitle(message), title);
    }

    void titleOfAHugePasteIsBounded()
    {
        // 200,000 words of five letters and 199,999 spaces make 1,199,999 characters. A title
        // takes five words of them, an extracted topic four.
        const QString paste = repeated(QStringLiteral("lorem"), 200000);
        QCOMPARE(generateSmartTitle(paste), QStringLiteral("Lorem lorem lorem lorem lorem"));
        QCOMPARE(extractTopic(QStringLiteral("explain ") + paste, {QStringLiteral("explain")}),
                 QStringLiteral("Lorem lorem lorem lorem"));
    }

    // The second column tells the clean-up that the reply stopped at its length limit; only then
    // may an unfinished last sentence be dropped.
    void replyCleanup_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("atLimit");
        QTest::addColumn<QString>("cleaned");

        // The text splits into four pieces at the full stops. The third equals the first, so the
        // reply ends before it, and "The end" goes too.
        QTest::newRow("repeated sentence")
            << "The cat sat. The dog ran. The cat sat. The end" << false << "The cat sat. The dog ran.";
        // The last piece repeats the first, but with fewer than four pieces nothing is compared.
        QTest::newRow("three pieces untested") << "One. Two. One" << false << "One. Two. One";
        QTest::newRow("heads compared without case")
            << "Alpha beta gamma delta. Second. alpha BETA gamma delta. Fourth" << false
            << "Alpha beta gamma delta. Second.";
        // The text after the last full stop has over 20 characters, so it is taken for a sentence
        // that was broken off.
        QTest::newRow("dangling tail at the limit")
            << "Done. This sentence never gets to the" << true << "Done.";
        QTest::newRow("short tail stays") << "Done. And so on" << true << "Done. And so on";
        QTest::newRow("no tail mark") << "no marks here at all in this rather long reply" << true
                                      << "no marks here at all in this rather long reply";
        QTest::newRow("ends with a parenthesis") << "See (the note)" << true << "See (the note)";
        // CR LF is a single character when counting as a reader does, so it does not match the
        // line feed that would end the previous sentence. With no mark found, nothing is cut.
        QTest::newRow("CR LF is no line feed")
            << "Intro\r\nthis tail is longer than twenty characters" << true
            << "Intro\r\nthis tail is longer than twenty characters";
        // The cut comes after the mark, and the result is not trimmed again, so the line feed
        // stays at the end.
        QTest::newRow("line feed ends a tail")
            << "Intro\nthis tail is longer than twenty characters" << true << "Intro\n";
        QTest::newRow("empty") << "" << true << "";
        QTest::newRow("trimmed once") << "  \n Hello there \n" << false << "Hello there";

        // The head supplies full stops early in the text. A word loop is cut back to such a stop,
        // so without one the rows below could not show a cut.
        const QString head = QStringLiteral("Intro sentence here. And more words follow now. ");
        // The loop test needs more than thirty words, so even one word repeated thirty times
        // passes.
        QTest::newRow("thirty words untested") << repeated("la", 30) << false << repeated("la", 30);
        // Eight distinct words among the last ones are enough variety; the next row has seven and
        // is cut.
        QTest::newRow("eight distinct words stay")
            << head + cycle({"a", "b", "c", "d", "e", "f", "g", "h"}, 40) << false
            << head + cycle({"a", "b", "c", "d", "e", "f", "g", "h"}, 40);
        // The head is 48 characters and the loop 79, 127 in all. The last full stop is at index
        // 46, inside the first half, so the cut is allowed there.
        QTest::newRow("seven distinct words cut")
            << head + cycle({"a", "b", "c", "d", "e", "f", "g"}, 40) << false
            << "Intro sentence here. And more words follow now.";
        // The text has 104 characters and its first full stop is at index 98. Cutting is allowed
        // only at a stop in the first half, so the loop is left as it is.
        QTest::newRow("no full stop in the first half")
            << "Intro without stop " + cycle({"a", "b"}, 40) + ". End." << false
            << "Intro without stop " + cycle({"a", "b"}, 40) + ". End.";
    }
    void replyCleanup()
    {
        QFETCH(QString, reply);
        QFETCH(bool, atLimit);
        QFETCH(QString, cleaned);
        QCOMPARE(cleanupResponse(reply, atLimit), cleaned);
    }

    // The clean-up leaves reasoning and code alone and cuts only what it must.
    void cleanupKeepsWhatIsNotTheAnswer_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("atLimit");
        QTest::addColumn<QString>("cleaned");

        QTest::newRow("repeat inside reasoning")
            << "<think>Step one. Check it. Check it. Done.</think>\nThe answer is 4." << false
            << "<think>Step one. Check it. Check it. Done.</think>\nThe answer is 4.";
        // The opening tag may be part of the prompt and so be missing from the reply. Everything
        // up to the closing tag still counts as reasoning.
        QTest::newRow("reasoning opened by the prompt")
            << "Step one. Check it. Check it. Done.</think>\nThe answer is 4." << false
            << "Step one. Check it. Check it. Done.</think>\nThe answer is 4.";
        QTest::newRow("repeat inside code")
            << "```\nfoo. bar. baz. bar. qux\n```" << false << "```\nfoo. bar. baz. bar. qux\n```";
        // The answer is examined on its own, and the reasoning is put back in front of it
        // unchanged.
        QTest::newRow("repeat in the answer after reasoning")
            << "<think>plan</think>\nThe cat sat. The dog ran. The cat sat. The end" << false
            << "<think>plan</think>\nThe cat sat. The dog ran.";
        // Only the prose before the fence is shortened. The blank line stays, because a fence that
        // does not start its line would no longer open a code block.
        QTest::newRow("repeat before a code block keeps the fence on its line")
            << "A cat. A dog. A cat. A cow\n\n```\ncode\n```\nAfter." << false
            << "A cat. A dog.\n\n```\ncode\n```\nAfter.";
        QTest::newRow("dangling tail without the limit")
            << "Done. This sentence never gets to the" << false << "Done. This sentence never gets to the";
        // The tag is never closed, so the whole rest is reasoning, and the tail rule for replies
        // at the limit must not touch it.
        QTest::newRow("reply stopped inside reasoning")
            << "<think>First idea. Then some long thinking that goes on and on" << true
            << "<think>First idea. Then some long thinking that goes on and on";
        QTest::newRow("reply stopped inside code")
            << "Here:\n```python\nprint('a')\nfor i in range(10): do_something_long(i" << true
            << "Here:\n```python\nprint('a')\nfor i in range(10): do_something_long(i";
        // Forty words with one distinct word, well over the loop test's thirty. "Example." offers
        // a full stop in the first half, so only the code block or the reasoning tag prevents the
        // cut.
        const QString loop = repeated(QStringLiteral("foo"), 40);
        QTest::newRow("word loop inside code")
            << "Example.\n```\n" + loop + "\n```" << false << "Example.\n```\n" + loop + "\n```";
        QTest::newRow("word loop inside reasoning")
            << "Example. <think>" + loop << false << "Example. <think>" + loop;
        // The rows repeat a handful of cell texts, and the opening sentences offer a place to cut.
        // The table must survive because it is a table, not because the loop test fails to match.
        QString table = QStringLiteral("Here are the results. More text.\n\n| x | y |\n|---|---|");
        for (int i = 0; i < 12; ++i)
            table += QStringLiteral("\n| 1 | 2 |");
        QTest::newRow("word loop in a table") << table << false << table;
        // The full stops inside the reasoning are no place to cut: the answer goes back to its own
        // first sentence.
        QTest::newRow("word loop in the answer is still cut")
            << "<think>a. b. c</think>Intro sentence here. " + loop << false
            << "<think>a. b. c</think>Intro sentence here.";
    }
    void cleanupKeepsWhatIsNotTheAnswer()
    {
        QFETCH(QString, reply);
        QFETCH(bool, atLimit);
        QFETCH(QString, cleaned);
        QCOMPARE(cleanupResponse(reply, atLimit), cleaned);
    }

    void cleanupCountsCharacters()
    {
        // Heads are 50 characters: twenty flags and a letter differ in the letter.
        const QString flags = repeated(QStringLiteral("🇫🇷"), 20, QString());
        // A flag is four code units, so twenty are 80. A head of 50 code units would hold flags
        // only, and the two different pieces would wrongly look equal.
        const QString differ = flags + "a. Two. " + flags + "b. Four";
        QCOMPARE(cleanupResponse(differ, false), differ);
        const QString same = flags + "a. Two. " + flags + "A. Four";
        QCOMPARE(cleanupResponse(same, false), flags + "a. Two.");
        // A tail of 20 emoji is short, one of 21 is cut.
        QCOMPARE(cleanupResponse("Done. " + repeated("👍🏽", 20, QString()), true),
                 "Done. " + repeated("👍🏽", 20, QString()));
        QCOMPARE(cleanupResponse("Done. " + repeated("👍🏽", 21, QString()), true),
                 QStringLiteral("Done."));
    }

    // The expected value is the number of distinct words in both texts divided by the number of
    // distinct words in either, without regard to case.
    void similarity_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<double>("expected");
        QTest::newRow("same words, other case") << "The Cat"
                                                << "the cat" << 1.0;
        // One shared word, b, out of the three words a, b and c.
        QTest::newRow("half shared") << "a b"
                                     << "b c" << 1.0 / 3.0;
        QTest::newRow("disjoint") << "a b"
                                  << "c d" << 0.0;
        // Two spaces in a row leave an empty word between them. The sets are a, empty, b and a, b,
        // so two of three are shared.
        QTest::newRow("empty words count") << "a  b"
                                           << "a b" << 2.0 / 3.0;
        QTest::newRow("line breaks do not split") << "a\nb"
                                                  << "a b" << 0.0;
        // An empty text splits into one empty word, so the sets are equal and there is no division
        // by zero.
        QTest::newRow("both empty") << ""
                                    << "" << 1.0;
    }
    void similarity()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(double, expected);
        // The slot has the same name as the function and hides it inside the class, so the call
        // needs the namespace.
        QCOMPARE(ChatTextRules::similarity(a, b), expected);
    }

    void guardLeavesShortWindowsAlone()
    {
        ContinuationGuard guard;
        // Twenty fragments of ten characters fill the window to exactly 200. The repeat test
        // starts only beyond that, so even identical text is accepted.
        for (int i = 0; i < 20; ++i)
            QVERIFY(guard.accept(QStringLiteral("same text ")));
        QCOMPARE(guard.window().size(), 200);
        QVERIFY(!guard.tripped());
    }

    void guardStopsARepeatAndStaysStopped()
    {
        ContinuationGuard guard;
        // These 34 different words make 172 characters, still below the tested length. The third
        // repeated fragment takes the window to 202, and the repeats then crowd out the variety.
        QVERIFY(guard.accept(
            cycle({"alpha", "beta",    "gamma", "delta", "epsilon", "zeta",    "eta", "theta", "iota",
                   "kappa", "lambda",  "mu",    "nu",    "xi",      "omicron", "pi",  "rho",   "sigma",
                   "tau",   "upsilon", "phi",   "chi",   "psi",     "omega",   "one", "two",   "three",
                   "four",  "five",    "six",   "seven", "eight",   "nine",    "ten"},
                  34)));
        int accepted = 0;
        for (int i = 0; i < 30; ++i)
            accepted += guard.accept(QStringLiteral("again and ")) ? 1 : 0;
        QVERIFY(guard.tripped());
        QVERIFY(accepted < 30);
        // Fresh, varied text after the trip is refused too: nothing is appended around the hole.
        QVERIFY(!guard.accept(QStringLiteral("an entirely new sentence with new words")));
    }

    void guardStepKeepsTheWindowBounded()
    {
        QString window;
        for (int i = 0; i < 100; ++i) {
            // The number is padded to three digits, so each fragment is five characters and no two
            // are alike. A hundred of them put in 500 characters, of which 300 remain.
            const GuardStep step = guardStep(window, QStringLiteral("w%1 ").arg(i, 3, 10, QChar(u'0')));
            QVERIFY(!step.repeating);
            window = step.window;
            QVERIFY(window.size() <= guardWindowKeep);
        }
        QCOMPARE(window.size(), 300);
        QVERIFY(window.endsWith(QStringLiteral("w099 ")));
        // A repeat leaves the window with the fragment and does not shorten it.
        const QString loop = repeated(QStringLiteral("abcd "), 44, QString());
        // The window holds 44 times five characters, 220, and the fragment makes it 225, past the
        // 200 where testing starts.
        const GuardStep tripped = guardStep(loop, QStringLiteral("abcd "));
        QVERIFY(tripped.repeating);
        QCOMPARE(tripped.window, loop + "abcd ");
    }

    void guardCountsCharacters()
    {
        // 201 emoji of two code units each: 201 characters, 804 code units.
        const QString emoji = repeated(QStringLiteral("👍🏽"), 201, QString());
        const GuardStep step = guardStep(QString(), emoji);
        QVERIFY(step.repeating); // one word in both parts
        // One character fewer is exactly 200 and is not tested, although it is 800 code units.
        // Counting units would trip the guard here.
        const GuardStep shortStep =
            guardStep(QString(), repeated(QStringLiteral("👍🏽"), 200, QString()));
        QVERIFY(!shortStep.repeating);
    }

    // An offer needs a reply of at least 14004 characters or one that stopped at the limit, and in
    // both cases fewer than three continuations so far.
    void continuationOffer_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("atLimit");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("offered");
        QTest::newRow("short") << 14003 << false << 0 << false;
        QTest::newRow("threshold") << 14004 << false << 0 << true;
        QTest::newRow("threshold, second") << 14004 << false << 2 << true;
        QTest::newRow("threshold, third done") << 14004 << false << 3 << false;
        QTest::newRow("short at the limit") << 100 << true << 0 << true;
        QTest::newRow("at the limit, third done") << 100 << true << 3 << false;
    }
    void continuationOffer()
    {
        QFETCH(int, length);
        QFETCH(bool, atLimit);
        QFETCH(int, count);
        QFETCH(bool, offered);
        QCOMPARE(offersContinuation(QString(length, u'x'), atLimit, count), offered);
    }

    void continueThresholdCountsCharacters()
    {
        // 7002 emoji are 14004 code units but only 7002 characters.
        QVERIFY(!offersContinuation(repeated(QStringLiteral("👍"), 7002, QString()), false, 0));
    }
};

// The rules work on strings alone, so the application object needs no window system.
QTEST_GUILESS_MAIN(ChatTextRulesTest)
#include "ChatTextRulesTest.moc"
