/*
 * Drives the path from chat messages to stored memories: parsing model replies, building prompts,
 * buffering messages into queued jobs, extracting memories and compacting a crowded store. A
 * scripted runner plays the language model, a manual clock sets the time and a fixture supplies
 * the database, so the tests can state exact prompts, log lines and row counts. The queue, the
 * memory manager, the privacy switch and, in most agent tests, the agent itself are shared
 * objects, which is why init() and cleanup() set up and release the state around them. Many checks
 * read the tables with raw SQL, so they see what was saved and not only what the objects in memory
 * hold.
 */
#include "../data/StoreFixture.h"
#include "ConsoleCapture.h"
#include "PostedEvents.h"
#include "ScriptedModelRunner.h"

#include "Core/Background/BackgroundTaskQueue.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Memory.h"
#include "Core/Data/Message.h"
#include "Core/Memory/MemoryExtractionAgent.h"
#include "Core/Memory/MemoryManager.h"
#include "Core/Memory/MemoryPrompts.h"
#include "Core/Memory/MemoryReplyParser.h"
#include "Core/Privacy/PrivacyManager.h"
#include "Core/Services/Clock.h"
#include "Core/Services/UserDefaults.h"

#include <QSignalSpy>
#include <QtTest>

using namespace std::chrono_literals;

// Lets the parser's data table carry the expected list as a column, since addColumn and QFETCH
// find types through the meta-type system.
Q_DECLARE_METATYPE(QList<ParsedMemory>)

namespace {

// Test texts write JSON's double quotes as single quotes.
QString q(const char* text)
{
    // Every single quote is replaced, so a text with an apostrophe must not go through here: the
    // apostrophe would become a double quote and end the JSON string early. Rows that need one, or
    // that need broken JSON, write escaped double quotes instead.
    return QString::fromUtf8(text).replace('\'', '"');
}

ParsedMemory pm(const QString& content, MemoryCategory category)
{
    return {content, category};
}

// All snapshots get the user role and the same fixed UTC time, so a test varies nothing but the
// texts. An empty list of texts gives an empty list of snapshots, which extractionOutcomes()
// relies on.
QList<MessageSnapshot> snapshots(const QStringList& texts)
{
    QList<MessageSnapshot> list;
    for (const QString& text : texts)
        list << MessageSnapshot{QStringLiteral("user"), text,
                                QDateTime(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC)};
    return list;
}

} // namespace

class MemoryAgentTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init() and cleanup() around every test function and around every row of a data
    // table, so each row also starts with a new store and an empty queue.
    void init()
    {
        // The clock and the runner go in first, so that the queue, the store and the manager set
        // up below already work with them.
        Clock::install(&m_clock);
        MemoryModelRunner::install(&m_runner);
        MemoryExtractionAgent::registerWithQueue(); // as the application does at start-up
        m_runner.reset();
        BackgroundTaskQueue::resetShared();
        // Clears the saved form of the queue as well, after the object itself has been reset, so
        // that jobs left by an earlier test cannot turn up in this one.
        UserDefaults::standard().remove(BackgroundTaskQueue::persistenceKey());
        // A failed QVERIFY returns from its test at once, so a test that switches private mode on
        // may never reach the line that switches it off. Resetting it here keeps such a failure
        // from spreading to the next test.
        PrivacyManager::shared().setPrivateMode(false);
        m_store.emplace();
        MemoryManager::shared().setModelContext(m_store->context());
    }
    void cleanup()
    {
        // The order matters: the manager must let go of the context before the fixture that
        // supplies it is destroyed, or the shared manager would keep a pointer into a store that
        // is gone.
        BackgroundTaskQueue::resetShared();
        MemoryManager::shared().setModelContext(nullptr);
        m_store.reset();
        // The runner and the clock are members of the test object, so the global pointers to them
        // are withdrawn before that object can go away.
        MemoryModelRunner::install(nullptr);
        Clock::install(nullptr);
    }

    // Each row holds a raw reply, the memories that must come out and part of a log line. The rows
    // draw one line: a reply that is broken as JSON or in its structure yields nothing at all,
    // while a well-formed array loses only the elements that cannot be used.
    void parserKeepsOnlyWhatIsValid_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QList<ParsedMemory>>("expected");
        QTest::addColumn<QString>("logged"); // a line the parser must write, if any

        const auto lisbon = pm("User lives in Lisbon", MemoryCategory::personal);
        QTest::newRow("plain array") << q("[{'content': 'User lives in Lisbon', 'category': 'personal'}]")
                                     << QList{lisbon} << "";
        // Text before and after the array is tolerated, and so is an extra key such as 'why'
        // inside an element.
        QTest::newRow("text around the array")
            << "Sure! Here you go:\n[{\"content\": \"User likes tea\", \"category\": \"preference\", "
               "\"why\": 1}]\nHope it helps."
            << QList{pm("User likes tea", MemoryCategory::preference)} << "";
        QTest::newRow("empty array") << "[]" << QList<ParsedMemory>{} << "";
        QTest::newRow("no JSON at all") << "I could not find anything." << QList<ParsedMemory>{}
                                        << "[MemoryExtractionAgent] No JSON array found in response";
        // Both brackets are present, but no closing one follows the opening one, so the reply
        // counts as having no array.
        QTest::newRow("brackets reversed") << "] and then [" << QList<ParsedMemory>{}
                                           << "[MemoryExtractionAgent] No JSON array found in response";
        QTest::newRow("cut off mid-reply") << "[{\"content\": \"User lives in Lis" << QList<ParsedMemory>{}
                                           << "[MemoryExtractionAgent] No JSON array found in response";
        // The ']' inside the unfinished second string supplies a closing bracket, so an array
        // seems to be there and the failure moves on to the JSON parser. The complete first
        // element is not rescued.
        QTest::newRow("truncated inside the array")
            << "[{\"content\": \"User lives in Lisbon\", \"category\": \"personal\"}, {\"content\": \"User "
               "has a d] "
            << QList<ParsedMemory>{} << "[MemoryExtractionAgent] JSON parse error: ";
        // The text from the first '[' to the last ']' begins with '[maybe]' and is not valid JSON.
        // The intact array further on is not looked for separately, so the result is empty.
        QTest::newRow("bracket in reasoning before")
            << "<think>[maybe]</think> [{\"content\": \"User lives in Lisbon\", \"category\": \"personal\"}]"
            << QList<ParsedMemory>{} << "[MemoryExtractionAgent] JSON parse error: ";
        // A missing key is an error of structure and costs the whole reply, including the valid
        // first element. An unknown category, tested below, costs only its own element.
        QTest::newRow("element lacks category")
            << q("[{'content': 'User lives in Lisbon', 'category': 'personal'}, {'content': 'User is 40'}]")
            << QList<ParsedMemory>{} << "[MemoryExtractionAgent] JSON parse error: ";
        QTest::newRow("content is a number")
            << q("[{'content': 42, 'category': 'fact'}]") << QList<ParsedMemory>{}
            << "[MemoryExtractionAgent] JSON parse error: ";
        QTest::newRow("element is a string") << q("['User lives in Lisbon']") << QList<ParsedMemory>{}
                                             << "[MemoryExtractionAgent] JSON parse error: ";
        // Category names must match exactly in case: 'Personal' is dropped just as 'hobby' is, and
        // only the relationship entry remains. The log check looks for the last of the two drops.
        QTest::newRow("unknown and miscased categories")
            << q("[{'content': 'A', 'category': 'Personal'}, {'content': 'User has a sister, Ana', "
                 "'category': 'relationship'},") +
                   q(" {'content': 'B', 'category': 'hobby'}]")
            << QList{pm("User has a sister, Ana", MemoryCategory::relationship)}
            << "[MemoryExtractionAgent] Dropped memory with unknown category: hobby";
        // An entry of nothing but spaces is dropped. The other one is kept with its outer spaces,
        // so the parser tests for blank content but does not trim what it returns.
        QTest::newRow("blank content")
            << q("[{'content': '  ', 'category': 'fact'}, {'content': ' User codes in C++ ', 'category': "
                 "'fact'}]")
            << QList{pm(" User codes in C++ ", MemoryCategory::fact)}
            << "[MemoryExtractionAgent] Dropped memory with empty or overlong content";
        // Builds 5000 valid elements, of which the first maxMemories must survive in their order.
        // The log text below spells the numbers out, 5000 - 50 = 4950, so a change to the limit
        // also needs a change to that row.
        QString huge = "[";
        QList<ParsedMemory> kept;
        for (int i = 0; i < 5000; ++i) {
            huge += QStringLiteral("%1{\"content\": \"Fact number %2\", \"category\": \"fact\"}")
                        .arg(i ? "," : "")
                        .arg(i);
            if (i < MemoryReplyParser::maxMemories)
                kept << pm(QStringLiteral("Fact number %1").arg(i), MemoryCategory::fact);
        }
        huge += "]";
        QTest::newRow("huge array") << huge << kept
                                    << "[MemoryExtractionAgent] Dropped 4950 memories beyond the first 50";
        // Five thousand nested arrays have to end as an ordinary parse error and not exhaust the
        // stack.
        QTest::newRow("deeply nested") << QString(5000, '[') + QString(5000, ']') << QList<ParsedMemory>{}
                                       << "[MemoryExtractionAgent] JSON parse error: ";
    }
    void parserKeepsOnlyWhatIsValid()
    {
        QFETCH(QString, reply);
        QFETCH(QList<ParsedMemory>, expected);
        QFETCH(QString, logged);
        // The capture has to exist before parse() runs, or the lines written during parsing would
        // be missed.
        ConsoleCapture console;
        QCOMPARE(MemoryReplyParser::parse(reply), expected);
        // The expected text may be any part of a line, so the parse error rows can leave out the
        // detail that follows the colon. Rows with an empty text do not check the log. On failure
        // the captured lines are printed.
        if (!logged.isEmpty())
            QVERIFY2(!console.lines().filter(logged).isEmpty(), qPrintable(console.lines().join('\n')));
    }

    // The fixed prompts are pinned by length, so any edit that changes the size fails here. Parts
    // of the user prompt and the whole consolidation prompt are compared as text.
    void promptsAreTheFixedTexts()
    {
        QCOMPARE(MemoryPrompts::extractionSystemPrompt().size(), 62);
        QCOMPARE(MemoryPrompts::consolidationSystemPrompt().size(), 65);
        // With no messages only the fixed wording is left, 248 + 591 = 839 UTF-16 units, so
        // nothing may be inserted in place of the missing messages.
        const QString empty = MemoryPrompts::extractionUserPrompt({});
        QCOMPARE(empty.size(), 248 + 591);
        const QString prompt = MemoryPrompts::extractionUserPrompt(
            {{"user", "I live in Lyon", {}}, {"assistant", "Nice city!", {}}});
        QVERIFY(prompt.contains(
            "Messages:\n[user]: I live in Lyon\n[assistant]: Nice city!\n\nReturn a JSON array"));
        QVERIFY(prompt.endsWith(q("Example: [{'content': 'User lives in Lisbon', 'category': 'personal'}]")));

        // The heading uses the display name 'Preferences', while the example at the end uses the
        // stored key 'preference', the form the parser accepts. Seven entries give a target of 3,
        // and nineteen give 9 in the compaction test, which fits halving and rounding down.
        const QString consolidation = MemoryPrompts::consolidationPrompt(
            MemoryCategory::preference, {"User likes tea", "User likes green tea", "A", "B", "C", "D", "E"});
        QCOMPARE(consolidation,
                 QString("These are memories about a user in the \"Preferences\" category.\n"
                         "Consolidate related memories into fewer, richer statements.\n"
                         "Preserve all important information but eliminate redundancy.\n\n"
                         "Current memories:\n1. User likes tea\n2. User likes green tea\n3. A\n4. B\n5. "
                         "C\n6. D\n7. E\n\n"
                         "Target: Reduce to approximately 3 memories.\n\n"
                         "Return a JSON array of consolidated memories.\n"
                         "Example: [{\"content\": \"User is Mira, a nurse living in Lisbon since 2018\", "
                         "\"category\": \"preference\"}]"));
    }

    // Uses an agent of its own, so the buffer starts empty, but the jobs go to the shared queue.
    // The test never calls runPostedEvents(), so the jobs stay pending and can be inspected.
    void bufferingHandsOverEveryThirdMessageOfOneConversation()
    {
        ConsoleCapture console;
        MemoryExtractionAgent agent;
        const QUuid one = QUuid::createUuid(), two = QUuid::createUuid();
        agent.bufferMessage(Message("123456789", MessageRole::user), two); // 9 characters: ignored
        agent.bufferMessage(Message("Long enough reply", MessageRole::assistant), two); // not the user's
        // Ignored messages leave no trace: they do not even make their conversation the current
        // one.
        QVERIFY(!agent.currentConversationId());
        agent.bufferMessage(Message("1234567890", MessageRole::user), one); // exactly 10
        // Length is counted in characters as a reader sees them. Each thumb with its skin tone
        // takes four UTF-16 units, so a test on QString::size() would see 36 and let the message
        // in.
        agent.bufferMessage(
            Message("👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽",
                    MessageRole::user),
            one); // 9 characters, 36 code units
        QCOMPARE(agent.bufferedMessages().size(), 1);
        agent.bufferMessage(Message("I live in Lyon", MessageRole::user), one);
        QVERIFY(console.contains("[MemoryExtractionAgent] Buffered message (total: 2/3)"));

        // Another conversation without a selection change drops what was collected.
        agent.bufferMessage(Message("I work as a nurse", MessageRole::user), two);
        // The two messages collected for the first conversation are discarded and not queued, as
        // the empty queue below confirms. The buffer holds just the message that caused the
        // change.
        QCOMPARE(agent.bufferedMessages().size(), 1);
        QCOMPARE(agent.currentConversationId(), std::optional(two));
        QVERIFY(BackgroundTaskQueue::shared().pendingTasks().isEmpty());

        agent.bufferMessage(Message("I prefer dark roast", MessageRole::user), two);
        // This is the third message of the second conversation, counting the one that caused the
        // switch. It reaches the limit of 3, so the job is queued without a flush and the buffer
        // is emptied.
        agent.bufferMessage(Message("My dog is called Rex", MessageRole::user), two);
        QList<BackgroundTask> tasks = BackgroundTaskQueue::shared().pendingTasks();
        QCOMPARE(tasks.size(), 1);
        auto payload = std::get<MemoryExtractionPayload>(tasks.first().payload());
        QCOMPARE(payload.conversationId, two);
        QCOMPARE(payload.messages.size(), 3);
        QCOMPARE(payload.messages.at(2).content, "My dog is called Rex");
        QVERIFY(agent.bufferedMessages().isEmpty());

        // The fourth starts a new collection; a flush hands it over.
        agent.bufferMessage(Message("I'm learning Rust", MessageRole::user), two);
        agent.flushBuffer();
        QVERIFY(console.contains("[MemoryExtractionAgent] Flushing buffer with 1 messages"));
        tasks = BackgroundTaskQueue::shared().pendingTasks();
        // The first job is still pending because no events were run, so the job made by the flush
        // is the last of two.
        QCOMPARE(tasks.size(), 2);
        QCOMPARE(std::get<MemoryExtractionPayload>(tasks.last().payload()).messages.size(), 1);
        console.clear();
        agent.flushBuffer(); // empty: nothing
        QVERIFY(console.lines().isEmpty());
        // Emptying the buffer does not forget the conversation, so its next message is not taken
        // for a change of conversation.
        QCOMPARE(agent.currentConversationId(), std::optional(two));
    }

    // Runs the whole chain: the third message queues a job, the posted events start it, the
    // scripted reply is parsed, and the result is stored and followed by a sync job. It uses the
    // shared agent.
    void threeMessagesBecomeStoredMemories()
    {
        ConsoleCapture console;
        MemoryExtractionAgent& agent = MemoryExtractionAgent::shared();
        const QUuid conversation = QUuid::createUuid();
        // Three elements come back, but 'mood' is not a known category, so two memories are
        // expected. The sentence before the array must not disturb the parsing.
        m_runner.script = {
            RunnerResult::reply(QStringLiteral("Here is what I found:\n") +
                                q("[{'content': 'User lives in Lyon', 'category': 'personal'},") +
                                q(" {'content': 'User prefers dark roast', 'category': 'preference'},") +
                                q(" {'content': 'User is bored', 'category': 'mood'}]"))};
        // The question holds nothing worth remembering but still counts towards the three, since
        // buffering looks at the role and the length of a message and leaves the judgement to the
        // model.
        for (const char* text :
             {"I live in Lyon these days", "I prefer dark roast coffee", "What's the weather like?"})
            agent.bufferMessage(Message(text, MessageRole::user), conversation);
        // The queue starts its jobs through posted events, so nothing is extracted until they are
        // delivered here.
        runPostedEvents();

        QCOMPARE(m_runner.requests.size(), 1);
        const auto& request = m_runner.requests.first();
        QCOMPARE(request.maxTokens, 500);
        QCOMPARE(request.temperature, 0.3);
        QCOMPARE(request.messages.front().role, lm::ChatRole::system);
        QCOMPARE(QString::fromStdString(request.messages.front().content),
                 MemoryPrompts::extractionSystemPrompt());
        // Shows that the messages reach the prompt in the order they were buffered, one per line
        // with the role in front.
        QVERIFY(QString::fromStdString(request.messages.back().content)
                    .contains("[user]: I prefer dark roast coffee\n[user]: What's"));

        const QList<Memory*> stored = *MemoryManager::shared().fetchAllMemories();
        QCOMPARE(stored.size(), 2);
        // Extracted memories carry the conversation they came from and are not marked as entered
        // by hand.
        for (Memory* memory : stored) {
            QCOMPARE(memory->sourceConversationId(), conversation);
            QVERIFY(!memory->isManuallyAdded());
        }
        QVERIFY(console.contains("[MemoryExtractionAgent] Extracting memories from 3 messages"));
        QVERIFY(console.contains("[MemoryExtractionAgent] Extracted 2 memories"));
        QVERIFY(console.contains("[BackgroundTaskQueue] Task completed: memoryExtraction"));
        QVERIFY(console.contains("[BackgroundTaskQueue] Memory sync is disabled")); // the sync job followed
        // Counts rows in the database itself, which proves that the two memories were saved and do
        // not exist only in the context.
        QCOMPARE(m_store->rawCount("SELECT count(*) FROM memories"), 2);
    }

    void extractionOutcomes()
    {
        const QUuid conversation = QUuid::createUuid();
        // Runs one extraction and returns its outcome. The flag tells a real 'deferred' from the
        // starting value. A missing callback ends in qFatal because QVERIFY contains a plain
        // return and cannot be used in a lambda that returns a value.
        auto run = [&](const QStringList& texts) {
            TaskOutcome outcome;
            outcome.kind = TaskOutcome::Kind::deferred;
            bool called = false;
            MemoryExtractionAgent::shared().extractMemories(snapshots(texts), conversation,
                                                            [&](TaskOutcome o) {
                                                                outcome = o;
                                                                called = true;
                                                            });
            runPostedEvents();
            if (!called)
                qFatal("no completion");
            return outcome;
        };
        ConsoleCapture console;

        // No model: the attempt fails (and counts).
        m_runner.loaded = false;
        TaskOutcome outcome = run({"I live in Lyon"});
        QCOMPARE(outcome.kind, TaskOutcome::Kind::failed);
        QCOMPARE(outcome.errorDescription, "LLM model not loaded");
        // The check for a loaded model comes before the request, so the runner was never asked.
        QVERIFY(m_runner.requests.isEmpty());
        m_runner.loaded = true;

        // An engine error passes through unchanged.
        m_runner.script = {
            RunnerResult::failure("alreadyGenerating", "A generation is already in progress.")};
        outcome = run({"I live in Lyon"});
        QCOMPARE(outcome.kind, TaskOutcome::Kind::failed);
        QCOMPARE(outcome.errorName, "alreadyGenerating");

        // Pre-empted by the user: back to the queue.
        m_runner.script = {RunnerResult::preemption()};
        QCOMPARE(run({"I live in Lyon"}).kind, TaskOutcome::Kind::deferred);

        // Nothing found: no compaction check, no sync job.
        m_runner.script = {RunnerResult::reply("[]")};
        QCOMPARE(run({"I live in Lyon"}).kind, TaskOutcome::Kind::succeeded);
        QVERIFY(console.contains("[MemoryExtractionAgent] No memories extracted"));
        QVERIFY(BackgroundTaskQueue::shared().pendingTasks().isEmpty());

        // An empty list returns at once.
        const int requests = m_runner.requests.size();
        // Having no messages counts as success, and the unchanged request count shows that the
        // model was not consulted.
        QCOMPARE(run({}).kind, TaskOutcome::Kind::succeeded);
        QCOMPARE(m_runner.requests.size(), requests);
    }

    // Pins the limit at 50 stored memories: the fiftieth is still allowed and the fifty-first
    // queues a compaction. Private mode is on meanwhile, so no sync job gets mixed into the queue
    // counts.
    void privateModeAndTheCompactionThreshold()
    {
        ConsoleCapture console;
        m_runner.holdReplies = true; // keep queued jobs from running here
        BackgroundTaskQueue::shared().enqueueMemoryCompaction();
        BackgroundTaskQueue::resetShared();
        UserDefaults::standard().remove(BackgroundTaskQueue::persistenceKey());
        m_runner.holdReplies = false;

        // These go in through the manager, which does not start the threshold check itself; that
        // check belongs to an extraction.
        for (int i = 0; i < 49; ++i)
            QVERIFY(MemoryManager::shared().addMemory(QStringLiteral("Stored fact %1").arg(i),
                                                      MemoryCategory::fact, {}, false));
        PrivacyManager::shared().setPrivateMode(true);
        auto extractOne = [&](const QString& content) {
            m_runner.script = {
                RunnerResult::reply(q("[{'content': '%1', 'category': 'fact'}]").arg(content))};
            bool done = false;
            // The scripted reply arrives before extractMemories() returns, so the test needs no
            // posted events. A queued compaction therefore stays pending, and its type can be
            // checked below.
            MemoryExtractionAgent::shared().extractMemories(
                snapshots({"Some long message"}), QUuid::createUuid(), [&](TaskOutcome) { done = true; });
            QVERIFY(done);
        };
        // 49 + 1 = 50 reaches the limit without exceeding it, so no job may appear.
        extractOne("Fiftieth fact");
        QVERIFY(!console.contains(
            "[MemoryExtractionAgent] Memory limit exceeded (50/50), triggering compaction"));
        QVERIFY(BackgroundTaskQueue::shared().pendingTasks().isEmpty()); // private: no sync either
        // 51 is the first count above the limit. The single pending job shows that compaction is
        // still queued in private mode while the sync job is left out.
        extractOne("Fifty-first fact");
        QVERIFY(
            console.contains("[MemoryExtractionAgent] Memory limit exceeded (51/50), triggering compaction"));
        QCOMPARE(BackgroundTaskQueue::shared().pendingTasks().size(), 1);
        QCOMPARE(BackgroundTaskQueue::shared().pendingTasks().first().type,
                 BackgroundTaskType::memoryCompaction);
        PrivacyManager::shared().setPrivateMode(false);
    }

    void compactionMergesCrowdedCategoriesInOneSave()
    {
        // 31 memories: 7 personal (merged by the model), 5 facts (too few), 19 preferences (unusable reply).
        const QUuid source = QUuid::createUuid();
        // The clock moves before each memory so that no two share a time. That makes the
        // newest-first order in the prompt certain, with 'Personal detail 6' as its first entry.
        for (int i = 0; i < 7; ++i) {
            m_clock.advance(1s);
            QVERIFY(MemoryManager::shared().addMemory(QStringLiteral("Personal detail %1").arg(i),
                                                      MemoryCategory::personal, source, false));
        }
        for (int i = 0; i < 5; ++i) {
            m_clock.advance(1s);
            // Only 'Fact 0' is marked as added by hand. With the 19 preferences below that makes
            // the 20 manual rows counted at the end.
            QVERIFY(MemoryManager::shared().addMemory(QStringLiteral("Fact %1").arg(i), MemoryCategory::fact,
                                                      source, i == 0));
        }
        for (int i = 0; i < 19; ++i) {
            m_clock.advance(1s);
            QVERIFY(MemoryManager::shared().addMemory(QStringLiteral("Preference %1").arg(i),
                                                      MemoryCategory::preference, source, true));
        }
        Memory* manualFact = nullptr;
        const QList<Memory*> all = *MemoryManager::shared().fetchAllMemories();
        for (Memory* memory : all)
            if (memory->content() == "Fact 0")
                manualFact = memory;
        // Gives one fact a use count of 1, a value that would be lost if compaction deleted the
        // row and wrote the same text again. The save is needed for the raw queries to see it.
        manualFact->recordAccess();
        QVERIFY(m_store->context()->save());
        // Equal ids before and after prove that the rows themselves were kept; comparing the texts
        // alone would not show a row that was deleted and added again.
        const QVariantList factIdsBefore =
            m_store->raw("SELECT id FROM memories WHERE category = 'fact' ORDER BY id");
        const QVariantList preferenceIdsBefore =
            m_store->raw("SELECT id FROM memories WHERE category = 'preference' ORDER BY id");

        // Held replies stop the compaction between two categories, so the store can be examined
        // while the work is half done.
        m_runner.holdReplies = true;
        ConsoleCapture console;
        std::optional<TaskOutcome> outcome;
        MemoryExtractionAgent::shared().compactMemories([&](TaskOutcome o) { outcome = o; });
        // Categories go to the model one after another; the store is untouched meanwhile.
        QCOMPARE(m_runner.heldRequests.size(), 1);
        const QString personalPrompt =
            QString::fromStdString(m_runner.requests.first().messages.back().content);
        QVERIFY(personalPrompt.contains("\"Personal\" category"));
        QVERIFY(personalPrompt.contains("1. Personal detail 6\n2. Personal detail 5"));
        QVERIFY(personalPrompt.contains("Target: Reduce to approximately 3 memories."));
        // The reply tests three things at once: a new text, a text that already exists as a
        // preference, and one whose category differs from the one being merged.
        m_runner.answerNext(
            RunnerResult::reply(q("[{'content': 'User is Mira, a nurse', 'category': 'personal'},") +
                                q(" {'content': 'Preference 3', 'category': 'preference'},") +
                                q(" {'content': 'User moved to Porto', 'category': 'context'}]")));
        // The first category has been answered, yet all 31 rows are still there, because changes
        // are written only after the last category. The request for the preferences is already
        // waiting.
        QCOMPARE(m_store->rawCount("SELECT count(*) FROM memories"), 31);
        QCOMPARE(m_runner.heldRequests.size(), 1);
        QVERIFY(QString::fromStdString(m_runner.requests.last().messages.back().content)
                    .contains("Target: Reduce to approximately 9 memories."));
        // A reply without an array makes the preferences stay as they are, but the job still
        // succeeds and the merge of the personal memories goes through.
        m_runner.answerNext(RunnerResult::reply("Sorry, I can't do that."));

        QVERIFY(outcome);
        QCOMPARE(outcome->kind, TaskOutcome::Kind::succeeded);
        QCOMPARE(m_runner.requests.size(), 2); // the five facts were not sent
        // The log counts the merged entries before the repeat is folded in, 19 + 5 + 3 = 27. The
        // table ends with one row fewer, 19 + 5 + 2 = 26, because 'Preference 3' existed already.
        QVERIFY(console.contains("[MemoryExtractionAgent] Compaction complete: 31 → 27 memories"));
        // Unchanged categories keep their records, metadata and all.
        QCOMPARE(m_store->raw("SELECT id FROM memories WHERE category = 'fact' ORDER BY id"), factIdsBefore);
        QCOMPARE(m_store->raw("SELECT id FROM memories WHERE category = 'preference' ORDER BY id"),
                 preferenceIdsBefore);
        QCOMPARE(m_store->rawCount("SELECT accessCount FROM memories WHERE content = 'Fact 0'"), 1);
        QCOMPARE(m_store->rawCount("SELECT isManuallyAdded FROM memories WHERE content = 'Fact 0'"), 1);
        QCOMPARE(m_store->rawCount("SELECT count(*) FROM memories WHERE isManuallyAdded = 1"), 20);
        // The merged category is replaced; a merged text that repeats a kept one is counted on it.
        QCOMPARE(m_store->rawCount("SELECT count(*) FROM memories WHERE content LIKE 'Personal detail%'"), 0);
        QCOMPARE(m_store->rawCount("SELECT count(*) FROM memories"), 19 + 5 + 2);
        QCOMPARE(m_store->rawCount("SELECT accessCount FROM memories WHERE content = 'Preference 3'"), 1);
        // A merged entry is stored under the category the model gave it, even though the request
        // was about personal memories.
        QCOMPARE(m_store->rawCount("SELECT count(*) FROM memories WHERE category = 'context'"), 1);
        // The memories that were merged all had a source conversation, but the new one has none.
        QCOMPARE(
            m_store->raw("SELECT sourceConversationId FROM memories WHERE content = 'User moved to Porto'")
                .first()
                .toString(),
            QString());
    }

    // Covers a failed request, a pre-empted one and a missing model with 31 memories, one above
    // the limit for compaction. The ids must be the same after each of them.
    void compactionLeavesTheStoreAloneOnFailureOrWithoutAModel()
    {
        for (int i = 0; i < 31; ++i) {
            m_clock.advance(1s);
            QVERIFY(MemoryManager::shared().addMemory(QStringLiteral("Context %1").arg(i),
                                                      MemoryCategory::context, {}, false));
        }
        const QVariantList idsBefore = m_store->raw("SELECT id FROM memories ORDER BY id");
        ConsoleCapture console;
        std::optional<TaskOutcome> outcome;
        m_runner.script = {
            RunnerResult::failure("alreadyGenerating", "A generation is already in progress.")};
        // The scripted runner answers during the call, so the outcome is set as soon as
        // compactMemories() returns.
        MemoryExtractionAgent::shared().compactMemories([&](TaskOutcome o) { outcome = o; });
        QCOMPARE(outcome->kind, TaskOutcome::Kind::failed);
        QCOMPARE(m_store->raw("SELECT id FROM memories ORDER BY id"), idsBefore);

        // Pre-empted by the user: back to the queue, nothing changed.
        m_runner.script = {RunnerResult::preemption()};
        // Cleared between runs so that an outcome left from the previous call cannot pass for the
        // new one.
        outcome.reset();
        MemoryExtractionAgent::shared().compactMemories([&](TaskOutcome o) { outcome = o; });
        QCOMPARE(outcome->kind, TaskOutcome::Kind::deferred);
        QCOMPARE(m_store->raw("SELECT id FROM memories ORDER BY id"), idsBefore);

        m_runner.loaded = false;
        outcome.reset();
        MemoryExtractionAgent::shared().compactMemories([&](TaskOutcome o) { outcome = o; });
        // Without a model compaction reports success and keeps everything, 31 → 31. Extraction
        // treats the same situation as a failure.
        QCOMPARE(outcome->kind, TaskOutcome::Kind::succeeded);
        QVERIFY(console.contains("[MemoryExtractionAgent] Compaction complete: 31 → 31 memories"));
        QCOMPARE(m_store->raw("SELECT id FROM memories ORDER BY id"), idsBefore);

        // 30 or fewer: nothing to do.
        m_runner.loaded = true;
        // Removing one memory leaves exactly 30, the highest count at which compaction has nothing
        // to do.
        m_store->context()->remove(MemoryManager::shared().fetchAllMemories()->first());
        QVERIFY(m_store->context()->save());
        MemoryExtractionAgent::shared().compactMemories([&](TaskOutcome o) { outcome = o; });
        QVERIFY(console.contains("[MemoryExtractionAgent] No compaction needed (30 memories)"));
    }

    // A merged list replaces the old memories only if parsing lost nothing from it; otherwise some
    // information could vanish with the deleted rows. Each row loses one entry for a different
    // reason.
    void compactionKeepsACategoryWhoseReplyLostSomething_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("logged");

        // This entry is valid by itself, so every reply still contains something usable. The old
        // memories must stay nevertheless.
        const QString mira = q("{'content': 'User is Mira, a nurse', 'category': 'personal'}");
        QTest::newRow("unknown category")
            << "[" + mira + q(", {'content': 'User has a sister, Ana', 'category': 'family'}]")
            << "[MemoryExtractionAgent] Kept 31 memories as they are: 1 merged ones were unusable";
        QTest::newRow("overlong content")
            << "[" + mira + q(", {'content': '%1', 'category': 'personal'}]").arg(QString(1001, 'x'))
            << "[MemoryExtractionAgent] Kept 31 memories as they are: 1 merged ones were unusable";
        // One entry plus maxMemories more makes 51 with the limit of 50. Every entry is valid, and
        // the one beyond the limit is the one lost.
        QString many = "[" + mira;
        for (int i = 0; i < MemoryReplyParser::maxMemories; ++i)
            many += q(", {'content': 'Merged detail %1', 'category': 'personal'}").arg(i);
        QTest::newRow("more than the parser keeps")
            << many + "]"
            << "[MemoryExtractionAgent] Kept 31 memories as they are: 1 merged ones were unusable";
    }
    void compactionKeepsACategoryWhoseReplyLostSomething()
    {
        QFETCH(QString, reply);
        QFETCH(QString, logged);
        // All 31 memories share a category, so the compaction consists of a single request and the
        // log speaks of 31 kept memories.
        for (int i = 0; i < 31; ++i) {
            m_clock.advance(1s);
            QVERIFY(MemoryManager::shared().addMemory(QStringLiteral("Personal detail %1").arg(i),
                                                      MemoryCategory::personal, {}, false));
        }
        const QVariantList idsBefore = m_store->raw("SELECT id FROM memories ORDER BY id");
        ConsoleCapture console;
        m_runner.script = {RunnerResult::reply(reply)};
        std::optional<TaskOutcome> outcome;
        MemoryExtractionAgent::shared().compactMemories([&](TaskOutcome o) { outcome = o; });
        QVERIFY(outcome);
        // Refusing a merge is a normal result: the job succeeds and the memories stay.
        QCOMPARE(outcome->kind, TaskOutcome::Kind::succeeded);
        QCOMPARE(m_store->raw("SELECT id FROM memories ORDER BY id"), idsBefore);
        QVERIFY2(console.contains(logged), qPrintable(console.lines().join('\n')));
    }

    // A failed read must be reported as a failure. Taken for an empty store, it would look as if
    // there were nothing to compact, and the last check rules that message out.
    void compactionThatCannotReadTheStoreFails()
    {
        for (int i = 0; i < 31; ++i)
            QVERIFY(MemoryManager::shared().addMemory(QStringLiteral("Context %1").arg(i),
                                                      MemoryCategory::context, {}, false));
        // A pending change the store refuses: the read that writes it first fails.
        m_store->raw("CREATE TRIGGER refuse BEFORE UPDATE ON memories BEGIN SELECT RAISE(ABORT, 'disk says "
                     "no'); END");
        // This fetch still works because nothing is pending yet. The access it records is left
        // unsaved, so the fetch inside compactMemories() is the one that meets the trigger.
        MemoryManager::shared().fetchAllMemories()->first()->recordAccess();
        ConsoleCapture console;
        std::optional<TaskOutcome> outcome;
        MemoryExtractionAgent::shared().compactMemories([&](TaskOutcome o) { outcome = o; });
        QVERIFY(outcome);
        QCOMPARE(outcome->kind, TaskOutcome::Kind::failed);
        QVERIFY2(outcome->errorDescription.contains("disk says no"), qPrintable(outcome->errorDescription));
        QVERIFY(m_runner.requests.isEmpty());
        QVERIFY(console.lines().filter("No compaction needed").isEmpty());
    }

private:
    ManualClock m_clock;
    // One runner serves all tests, so init() resets it to remove scripts, flags and requests left
    // by the previous one.
    ScriptedModelRunner m_runner;
    // Optional so that init() can build a new store for every test and cleanup() can destroy it at
    // a chosen moment.
    std::optional<StoreFixture> m_store;
};

QTEST_MAIN(MemoryAgentTest)
#include "MemoryAgentTest.moc"
