/*
 * Drives a BackgroundTaskQueue step by step and compares the callbacks it starts, the lines it
 * logs and the JSON list it keeps in the defaults. Extraction and compaction attempts go to
 * callbacks that only record the start and keep the completion, so a test decides when and how an
 * attempt ends. Time comes from a manual clock and posted events are run by hand, so a retry pause
 * costs no real time. A restart is played by destroying one queue and building another over the
 * same defaults.
 */
#include "ConsoleCapture.h"
#include "PostedEvents.h"
#include "ScriptedModelRunner.h"

#include "Core/Background/BackgroundTaskQueue.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Core/Memory/MemoryExtractionAgent.h"
#include "Core/Services/Clock.h"
#include "Core/Services/UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

// Jobs whose attempts the test ends by hand.
struct HeldJobs {
    // Completions of attempts still open, oldest first. Its size therefore also tells whether the
    // queue has an attempt running.
    QList<TaskCompletion> pending;
    // Only ever grows, even when a test clears pending, so its size counts attempts across several
    // queues.
    QStringList started; // conversation ids of extraction attempts, "compaction" for compactions

    // The callbacks capture this, so a HeldJobs has to outlive the queues built from it. The tests
    // declare it before the queue for that reason.
    BackgroundTaskQueue::MemoryJobs jobs()
    {
        return {[this](const QList<MessageSnapshot>&, QUuid id, TaskCompletion done) {
                    // QUuid::toString() gives lower-case digits, so tests compare against the same
                    // call and not against the upper-case ids of the stored JSON.
                    started << id.toString(QUuid::WithoutBraces);
                    pending << std::move(done);
                },
                [this](TaskCompletion done) {
                    started << QStringLiteral("compaction");
                    pending << std::move(done);
                }};
    }
    // Takes the completion off the list before calling it, so an attempt started from inside the
    // call is appended to a list that no longer holds the finished one. The list must not be
    // empty, which is why tests check its size first.
    void finishNext(const TaskOutcome& outcome) { pending.takeFirst()(outcome); }
};

// Builds a job with a single user message dated 09:00 UTC, three hours before the manual clock
// starts. The fixed date lets the stored timestamp be compared exactly.
BackgroundTask extractionTask(QUuid conversation,
                              const QString& text = QStringLiteral("I live in Lyon, France"))
{
    MessageSnapshot snapshot{QStringLiteral("user"), text,
                             QDateTime(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC)};
    return BackgroundTask(BackgroundTaskType::memoryExtraction,
                          MemoryExtractionPayload{{snapshot}, conversation});
}

// The two strings surface in different places: the code ends the "Task failed" log line, the
// sentence becomes lastError in the stored job.
const TaskOutcome busyFailure = TaskOutcome::failure(QStringLiteral("alreadyGenerating"),
                                                     QStringLiteral("A generation is already in progress."));

} // namespace

class BackgroundTaskQueueTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test. The directory comes first because the defaults file lives in it, and
    // a new one means no job list is carried over from the test before.
    void init()
    {
        m_dir.emplace();
        m_defaults.emplace(m_dir->filePath(QStringLiteral("defaults.json")));
        Clock::install(&m_clock);
        MemoryModelRunner::install(&m_runner);
        MemoryExtractionAgent::registerWithQueue(); // the queue waits on the installed runner
        // m_runner is one object for the whole class, and a test that fails early could leave it
        // busy, which would hold up the next test's jobs.
        m_runner.setBusy(false);
    }
    void cleanup()
    {
        // By now the test's local queues are destroyed, so a queue sees the same runner and clock
        // for its whole life.
        MemoryModelRunner::install(nullptr);
        Clock::install(nullptr);
    }

    void jobsRunInOrderAndTheStoredListFollows()
    {
        ConsoleCapture console;
        HeldJobs held;
        const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
        {
            // The inner scope destroys this queue before a second one is built over the same
            // defaults below.
            BackgroundTaskQueue queue(*m_defaults, held.jobs());
            QSignalSpy attempts(&queue, &BackgroundTaskQueue::attemptFinished);
            queue.enqueue(extractionTask(a));
            queue.enqueue(extractionTask(b));
            queue.enqueueMemorySync();
            QCOMPARE(storedTasks().size(), 3);
            QVERIFY(console.contains("[BackgroundTaskQueue] Enqueued task: memorySync (total: 3)"));
            QVERIFY(held.started.isEmpty()); // jobs start from the event loop, not inside enqueue()

            runPostedEvents();
            // Two jobs are still waiting, yet only one completion is held: the next job starts
            // after the current one has finished and another round of events has run.
            QCOMPARE(held.pending.size(), 1);
            QCOMPARE(held.started, QStringList{a.toString(QUuid::WithoutBraces)});
            held.finishNext(TaskOutcome::success());
            runPostedEvents();
            QCOMPARE(held.pending.size(), 1);
            QCOMPARE(held.started.last(), b.toString(QUuid::WithoutBraces));
            held.finishNext(TaskOutcome::success());

            // The sync job never reaches HeldJobs, because the queue completes it by itself. One
            // round of events is thus enough to run it and to stop, and three attempts are counted
            // although only two were finished by hand.
            QSignalSpy stopped(&queue, &BackgroundTaskQueue::processingStopped);
            runPostedEvents();
            QCOMPARE(stopped.count(), 1);
            QVERIFY(!queue.isProcessing());
            QCOMPARE(attempts.count(), 3);
        }
        const QStringList lines = console.lines();
        QStringList processing = lines.filter("Processing task");
        QCOMPARE(processing,
                 (QStringList{"[BackgroundTaskQueue] Processing task: memoryExtraction (attempt 1/3)",
                              "[BackgroundTaskQueue] Processing task: memoryExtraction (attempt 1/3)",
                              "[BackgroundTaskQueue] Processing task: memorySync (attempt 1/3)"}));
        QVERIFY(console.indexOf("[BackgroundTaskQueue] Memory sync is disabled") <
                console.indexOf("[BackgroundTaskQueue] Task completed: memorySync"));
        QVERIFY(console.contains("[BackgroundTaskQueue] Queue empty, processing stopped"));
        // Compares the raw bytes because storedTasks() would also give an empty array for a
        // missing or unreadable value. An emptied queue must write an empty list.
        QCOMPARE(m_defaults->value("BackgroundTaskQueue").toByteArray(), QByteArray("[]"));

        console.clear();
        BackgroundTaskQueue restarted(*m_defaults, held.jobs());
        QCOMPARE(console.lines(),
                 QStringList{"[BackgroundTaskQueue] Recovered 0 tasks from previous session"});
    }

    void storedFormFollowsTheJsonConventions()
    {
        HeldJobs held;
        BackgroundTaskQueue queue(*m_defaults, held.jobs());
        const QUuid conversation = QUuid::createUuid();
        const BackgroundTask task = extractionTask(conversation, "I prefer \"dark\" roast");
        // enqueue() writes the list at once, so the stored form can be read without running
        // events, and the job itself never starts here.
        queue.enqueue(task);
        const QJsonObject stored = storedTasks().first().toObject();
        QCOMPARE(stored.value("id").toString(), task.id.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(stored.value("type").toString(), "memoryExtraction");
        // 2026-01-01 12:00 UTC (the manual clock's start), in seconds since 2001-01-01.
        QCOMPARE(stored.value("createdAt").toDouble(), 788961600.0);
        QCOMPARE(stored.value("retryCount").toInt(), 0);
        QVERIFY(!stored.contains("lastError"));
        // The payload is a JSON document of its own, kept as Base64 text inside the job's JSON, so
        // it has to be decoded and parsed a second time.
        const QJsonObject payload =
            QJsonDocument::fromJson(QByteArray::fromBase64(stored.value("payloadData").toString().toLatin1()))
                .object();
        QCOMPARE(payload.value("conversationId").toString(),
                 conversation.toString(QUuid::WithoutBraces).toUpper());
        const QJsonObject message = payload.value("messages").toArray().first().toObject();
        QCOMPARE(message.value("role").toString(), "user");
        QCOMPARE(message.value("content").toString(), "I prefer \"dark\" roast");
        // The message is dated 09:00, three hours before the job: 788961600 - 10800 = 788950800.
        QCOMPARE(message.value("createdAt").toDouble(), 788950800.0);

        // A system message is copied with the assistant role.
        Message system("Be brief.", MessageRole::system);
        QCOMPARE(MessageSnapshot::from(system).role, "assistant");
        Message user("Hello there", MessageRole::user);
        QCOMPARE(MessageSnapshot::from(user).role, "user");
    }

    // Follows one job through three failures. Attempt 1 starts from the event loop, attempts 2 and
    // 3 each start 5 seconds after the failure before them, and the third failure drops the job
    // while the compaction behind it stays queued.
    void failedJobsRetryAfterThePauseAndAreDiscardedAfterTheThirdAttempt()
    {
        ConsoleCapture console;
        HeldJobs held;
        BackgroundTaskQueue queue(*m_defaults, held.jobs());
        queue.enqueue(extractionTask(QUuid::createUuid()));
        queue.enqueueMemoryCompaction();

        runPostedEvents();
        QCOMPARE(held.pending.size(), 1);
        // The attempt is counted in the store as soon as it starts.
        QCOMPARE(storedTasks().first().toObject().value("retryCount").toInt(), 1);
        held.finishNext(busyFailure);
        QVERIFY(console.contains("[BackgroundTaskQueue] Task failed: memoryExtraction - alreadyGenerating"));
        QVERIFY(console.contains("[BackgroundTaskQueue] Retrying in 5.0s..."));
        QCOMPARE(storedTasks().first().toObject().value("lastError").toString(),
                 "A generation is already in progress.");

        for (int attempt = 2; attempt <= 3; ++attempt) {
            // Stopping 1 ms short of the 5 s pause pins its length from below, and the next step
            // pins it from above.
            m_clock.advance(4999ms);
            runPostedEvents();
            QCOMPARE(held.pending.size(), 0); // still pausing
            m_clock.advance(1ms);
            // No events are run after the last millisecond: the retry starts from within advance()
            // itself.
            QCOMPARE(held.pending.size(), 1);
            QVERIFY(console.contains(
                QStringLiteral("[BackgroundTaskQueue] Processing task: memoryExtraction (attempt %1/3)")
                    .arg(attempt)));
            QCOMPARE(storedTasks().first().toObject().value("retryCount").toInt(), attempt);
            held.finishNext(busyFailure);
        }
        QVERIFY(
            console.contains("[BackgroundTaskQueue] Max retries reached, discarding task: memoryExtraction"));
        // What remains is the compaction. The store is already up to date when the completion
        // returns.
        QCOMPARE(storedTasks().size(), 1);
        // The next job starts without a pause.
        runPostedEvents();
        QCOMPARE(held.pending.size(), 1);
        QCOMPARE(held.started.last(), "compaction");
        // Three failures give only two pauses, because the last one discards the job.
        QCOMPARE(console.lines().filter("Retrying").size(), 2);
    }

    void aJobThatFailsOnceSucceedsOnItsSecondAttempt()
    {
        HeldJobs held;
        BackgroundTaskQueue queue(*m_defaults, held.jobs());
        queue.enqueue(extractionTask(QUuid::createUuid()));
        runPostedEvents();
        QCOMPARE(held.pending.size(), 1);
        held.finishNext(busyFailure);
        m_clock.advance(5s);
        QCOMPARE(held.pending.size(), 1);
        // The error of attempt 1 stays in the stored job while attempt 2 runs, next to a count
        // that already includes the running attempt.
        const QJsonObject during = storedTasks().first().toObject();
        QCOMPARE(during.value("retryCount").toInt(), 2);
        QVERIFY(during.contains("lastError"));
        held.finishNext(TaskOutcome::success());
        QCOMPARE(storedTasks().size(), 0);
    }

    // An attempt is counted when it starts, so one cut short by the end of the application stays
    // counted. The interrupted job therefore resumes as attempt 2 of 3, and the one stored with a
    // count of 2 gets just its last try.
    void restoredJobsKeepTheirCountsAndRunFirst()
    {
        HeldJobs held;
        const QUuid crashed = QUuid::createUuid(), nearlyDone = QUuid::createUuid();
        {
            BackgroundTaskQueue first(*m_defaults, held.jobs());
            first.enqueue(extractionTask(crashed));
            runPostedEvents();
            QCOMPARE(held.pending.size(), 1);
            // The application ends during the attempt.
        }
        // These completions came from the queue that is now gone. Left in the list, they would
        // make the size check below fail and would be the first that finishNext() calls.
        held.pending.clear();
        // A job stored with two failed attempts behind it.
        BackgroundTask late = extractionTask(nearlyDone);
        late.retryCount = 2;
        QJsonArray stored = storedTasks();
        stored.append(late.toJson());
        // Has to happen between the two queues: the next one reads the list in its constructor,
        // and appending keeps the interrupted job in front.
        m_defaults->setValue("BackgroundTaskQueue", QJsonDocument(stored).toJson(QJsonDocument::Compact));

        ConsoleCapture console;
        BackgroundTaskQueue queue(*m_defaults, held.jobs());
        QVERIFY(console.contains("[BackgroundTaskQueue] Recovered 2 tasks from previous session"));
        // Joins behind the two restored jobs. It never gets to start here and is the one job left
        // in the store at the end.
        queue.enqueue(extractionTask(QUuid::createUuid()));
        runPostedEvents();
        QCOMPARE(held.pending.size(), 1);
        QCOMPARE(held.started.last(), crashed.toString(QUuid::WithoutBraces));
        QVERIFY(console.contains("[BackgroundTaskQueue] Processing task: memoryExtraction (attempt 2/3)"));
        held.finishNext(TaskOutcome::success());

        runPostedEvents();
        QCOMPARE(held.pending.size(), 1);
        QCOMPARE(held.started.last(), nearlyDone.toString(QUuid::WithoutBraces));
        QVERIFY(console.contains("[BackgroundTaskQueue] Processing task: memoryExtraction (attempt 3/3)"));
        held.finishNext(busyFailure);
        QVERIFY(
            console.contains("[BackgroundTaskQueue] Max retries reached, discarding task: memoryExtraction"));
        QCOMPARE(storedTasks().size(), 1);
    }

    // Guards against a job that crashes the application at each launch. No attempt ever reports a
    // result, so the stored count alone has to bring the job to an end.
    void aJobThatEndsTheApplicationEveryTimeIsDiscarded()
    {
        ConsoleCapture console;
        HeldJobs held;
        {
            BackgroundTaskQueue first(*m_defaults, held.jobs());
            first.enqueue(extractionTask(QUuid::createUuid()));
            // Events are not run in this block, so both jobs are stored with a count of 0 and the
            // launches below begin at attempt 1.
            first.enqueueMemorySync();
        }
        // Each launch starts the job, and the application ends during the attempt.
        for (int launch = 1; launch <= BackgroundTaskQueue::maxRetries; ++launch) {
            BackgroundTaskQueue queue(*m_defaults, held.jobs());
            runPostedEvents();
            QCOMPARE(held.started.size(), launch);
            held.pending.clear();
        }
        // A further launch finds the count already at maxRetries. It discards the job without
        // calling the extraction callback, so started does not grow, and goes on to the sync in
        // the same round of events.
        BackgroundTaskQueue queue(*m_defaults, held.jobs());
        runPostedEvents();
        QCOMPARE(held.started.size(), BackgroundTaskQueue::maxRetries);
        QVERIFY(
            console.contains("[BackgroundTaskQueue] Max retries reached, discarding task: memoryExtraction"));
        QVERIFY(console.contains("[BackgroundTaskQueue] Task completed: memorySync"));
        QCOMPARE(storedTasks().size(), 0);
    }

    void jobsWaitForTheUserAndPreemptionIsNotCounted()
    {
        ConsoleCapture console;
        HeldJobs held;
        m_runner.setBusy(true); // the engine answers the user
        BackgroundTaskQueue queue(*m_defaults, held.jobs());
        queue.enqueue(extractionTask(QUuid::createUuid()));
        queue.enqueueMemorySync();
        runPostedEvents();
        QVERIFY(console.contains("[BackgroundTaskQueue] Model busy, waiting: memoryExtraction"));
        // Waiting for the model is not a timed retry: a minute passes and the job has neither
        // started nor been charged an attempt.
        m_clock.advance(60s);
        runPostedEvents();
        QVERIFY(held.started.isEmpty());
        QCOMPARE(storedTasks().first().toObject().value("retryCount").toInt(), 0);

        m_runner.setBusy(false);
        runPostedEvents();
        QCOMPARE(held.pending.size(), 1);
        QCOMPARE(storedTasks().first().toObject().value("retryCount").toInt(), 1);
        // The user's generation takes the model over: the attempt is given back.
        m_runner.setBusy(true);
        // The runner is made busy before the deferral is reported. With a free model the job could
        // start again in the next round of events, and the check for no open attempt would fail.
        held.finishNext(TaskOutcome::deferral());
        QCOMPARE(storedTasks().first().toObject().value("retryCount").toInt(), 0);
        runPostedEvents();
        QCOMPARE(held.pending.size(), 0);
        m_runner.setBusy(false);
        runPostedEvents();
        QCOMPARE(held.pending.size(), 1);
        // Both lines belong to the extraction, whose count went 1, 0, 1. The check comes before
        // the sync runs, since that job logs an "(attempt 1/3)" line too.
        QCOMPARE(console.lines().filter("(attempt 1/3)").size(), 2);
        held.finishNext(TaskOutcome::success());
        QSignalSpy stopped(&queue, &BackgroundTaskQueue::processingStopped);
        runPostedEvents();
        QCOMPARE(stopped.count(), 1);
    }

    void compactionAndSyncAreNotQueuedTwice()
    {
        ConsoleCapture console;
        HeldJobs held;
        BackgroundTaskQueue queue(*m_defaults, held.jobs());
        queue.enqueueMemoryCompaction();
        runPostedEvents();
        QCOMPARE(held.pending.size(), 1);
        queue.enqueueMemoryCompaction(); // the running job counts
        QVERIFY(console.contains("[BackgroundTaskQueue] Memory compaction already queued, skipping"));
        queue.enqueue(extractionTask(QUuid::createUuid()));
        queue.enqueueMemorySync();
        queue.enqueueMemorySync();
        QVERIFY(console.contains("[BackgroundTaskQueue] Memory sync already queued, skipping"));
        // Compaction, extraction and sync: the two repeated requests added nothing.
        QCOMPARE(queue.pendingTasks().size(), 3);
        QCOMPARE(queue.pendingTasks().last().type, BackgroundTaskType::memorySync);
        held.finishNext(TaskOutcome::success());
        queue.enqueueMemoryCompaction(); // the earlier one is done
        // Finishing the compaction left two jobs, so the new one makes three again. The finished
        // job must be gone as soon as its completion returns, because no events are run in
        // between.
        QCOMPARE(queue.pendingTasks().size(), 3);
        QCOMPARE(queue.pendingTasks().last().type, BackgroundTaskType::memoryCompaction);
    }

    void unreadablePayloadsFailEveryAttempt()
    {
        ConsoleCapture console;
        HeldJobs held;
        BackgroundTaskQueue queue(*m_defaults, held.jobs());
        BackgroundTask broken = extractionTask(QUuid::createUuid());
        broken.payloadData.clear();
        queue.enqueue(broken);
        runPostedEvents();
        QVERIFY(console.contains("[BackgroundTaskQueue] Task failed: memoryExtraction - invalidPayload"));
        QCOMPARE(storedTasks().first().toObject().value("lastError").toString(), "Invalid task payload");
        // Attempt 1 failed in the round of events above. These two pauses bring attempts 2 and 3,
        // both of which fail without the callback being reached.
        m_clock.advance(5s);
        m_clock.advance(5s);
        QVERIFY(
            console.contains("[BackgroundTaskQueue] Max retries reached, discarding task: memoryExtraction"));
        QVERIFY(held.started.isEmpty());
        QCOMPARE(storedTasks().size(), 0);
    }

    void badStoredListsAreIgnored_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("restored"); // -1: the list is refused
        // The one valid entry the rows start from. The bad variants each change a single detail,
        // so a refusal points to that check.
        const QByteArray good = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","type":"memorySync",)"
                                R"("createdAt":1.5,"retryCount":0,"payloadData":"e30="})";
        QTest::newRow("valid, no lastError") << QByteArray("[" + good + "]") << 1;
        QTest::newRow("empty list") << QByteArray("[]") << 0;
        QTest::newRow("not JSON") << QByteArray("[{") << -1;
        QTest::newRow("not an array") << QByteArray("{}") << -1;
        QTest::newRow("unknown type")
            << QByteArray(good).replace("memorySync", "memoryUpload").prepend("[").append("]") << -1;
        // The comma goes with the field, so the text remains valid JSON and what is tested is the
        // missing key.
        QTest::newRow("no payloadData")
            << QByteArray(good).replace(R"(,"payloadData":"e30=")", "").prepend("[").append("]") << -1;
        // QByteArray::fromBase64() by default skips characters outside the alphabet, so a lenient
        // decoding would accept this row.
        QTest::newRow("payload not Base64")
            << QByteArray(good).replace("e30=", "%%%").prepend("[").append("]") << -1;
        QTest::newRow("malformed id")
            << QByteArray(good).replace("E621E1F8-", "E621E1F8").prepend("[").append("]") << -1;
        QTest::newRow("negative count")
            << QByteArray(good).replace(R"("retryCount":0)", R"("retryCount":-1)").prepend("[").append("]")
            << -1;
        QTest::newRow("text date") << QByteArray(good)
                                          .replace(R"("createdAt":1.5)", R"("createdAt":"today")")
                                          .prepend("[")
                                          .append("]")
                                   << -1;
        // One bad entry refuses the whole list: the good job beside it is not restored.
        QTest::newRow("one good, one bad") << QByteArray("[" + good + ",{}]") << -1;
    }
    void badStoredListsAreIgnored()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, restored);
        // Must precede the queue, which loads the list while it is constructed.
        m_defaults->setValue("BackgroundTaskQueue", stored);
        ConsoleCapture console;
        HeldJobs held;
        BackgroundTaskQueue queue(*m_defaults, held.jobs());
        if (restored < 0) {
            QVERIFY(
                console.lines().first().startsWith("[BackgroundTaskQueue] Failed to load persisted tasks: "));
            QCOMPARE(queue.pendingTasks().size(), 0);
            QCOMPARE(m_defaults->value("BackgroundTaskQueue").toByteArray(),
                     stored); // left until the next persist
        } else {
            QCOMPARE(console.lines().first(),
                     QStringLiteral("[BackgroundTaskQueue] Recovered %1 tasks from previous session")
                         .arg(restored));
            QCOMPARE(queue.pendingTasks().size(), restored);
        }
    }

private:
    // Reads what is in the defaults rather than asking the queue, so a test sees what a restart
    // would find. A value that does not parse gives an empty array.
    QJsonArray storedTasks() const
    {
        return QJsonDocument::fromJson(m_defaults->value("BackgroundTaskQueue").toByteArray()).array();
    }

    std::optional<QTemporaryDir> m_dir;
    // Declared after m_dir so that it is destroyed before the directory holding its file.
    std::optional<UserDefaults> m_defaults;
    ManualClock m_clock;
    ScriptedModelRunner m_runner;
};

QTEST_MAIN(BackgroundTaskQueueTest)
#include "BackgroundTaskQueueTest.moc"
