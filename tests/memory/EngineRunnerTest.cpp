/*
 * Runs memory work against the shared LLMEngine, over a scripted runtime, to see how it gives way
 * to the user's generation. The engine and its tiny model are set up once for the class, while
 * each test has its own EngineModelRunner. Closing the model's token gate holds a run in
 * mid-generation, so a test can look at the states between start, stop and wind-down. Opening it
 * lets the runs end, and each test leaves it open for the next one.
 */
#include "ConsoleCapture.h"
#include "Core/AI/LLMEngine.h"
#include "Core/Background/BackgroundTaskQueue.h"
#include "Core/Memory/EngineModelRunner.h"
#include "Core/Memory/MemoryExtractionAgent.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Services/UserDefaults.h"
#include "EngineTestSupport.h"
#include "ScriptedRuntime.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Memory jobs on the real engine: the user's request comes first.
class EngineRunnerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Shared with the engine, so that the tests can reach the loaded model through lastModel() and
    // work its gate.
    std::shared_ptr<ScriptedRuntime> m_runtime = std::make_shared<ScriptedRuntime>();
    LLMEngine& engine() { return LLMEngine::shared(); }

private slots:
    void initTestCase()
    {
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        MemoryExtractionAgent::registerWithQueue(); // as the application does at start-up
        engine().setRuntime(m_runtime);
        const QString folder = m_dir.filePath("model");
        writeTinyModel(folder.toStdString());
        bool loaded = false;
        engine().loadModelFromDirectory(folder, "owner/tiny", {}, [&](std::optional<LLMError> e) {
            // Inside a lambda QVERIFY returns only from the lambda. On an error loaded stays
            // false, so the wait below fails as well.
            QVERIFY(!e);
            loaded = true;
        });
        QVERIFY(waitFor([&] { return loaded; }));
    }

    void availabilityFollowsTheEngine()
    {
        EngineModelRunner runner(engine());
        QVERIFY(runner.isModelLoaded());
        QVERIFY(!runner.isBusy());
        QSignalSpy changed(&runner, &MemoryModelRunner::availabilityChanged);
        const auto model = m_runtime->lastModel();
        // Without the closed gate the short run could be over before the busy state is checked.
        model->tokenGate.close();
        bool userDone = false;
        engine().generate({{lm::ChatRole::user, "hello"}}, std::nullopt, std::nullopt, 50, 0.3f, false, {},
                          {}, [&](std::optional<LLMError>) { userDone = true; });
        // Checked without running events, so the runner has to announce the change during
        // generate() itself.
        QVERIFY(changed.count() >= 1);
        QVERIFY(runner.isBusy());
        model->tokenGate.open();
        QVERIFY(waitFor([&] { return userDone && !runner.isBusy(); }));
    }

    // After a stop the engine still counts the stopped run until it has wound down and
    // refuses background work meanwhile: the job waits for it, which costs no attempt.
    void aJobWaitsForAStoppedRunWithoutLosingAnAttempt()
    {
        EngineModelRunner runner(engine());
        MemoryModelRunner::install(&runner);
        // The tests share one directory, so each queue gets a file name of its own and restores no
        // jobs of another test.
        UserDefaults defaults(m_dir.filePath("stop-defaults.json"));
        const auto model = m_runtime->lastModel();
        // The model outlives the single test and its prompt list keeps growing, so only the
        // difference is compared.
        const int promptsBefore = int(model->prompts().size());
        model->tokenGate.close();
        bool userDone = false;
        engine().generate({{lm::ChatRole::user, "hello"}}, std::nullopt, std::nullopt, 50, 0.3f, false, {},
                          {}, [&](std::optional<LLMError>) { userDone = true; });
        // Makes sure the run has really reached the model, so the stop below meets a run that
        // still needs to wind down.
        QVERIFY(waitFor([&] { return model->tokenGate.waiting() == 1; }));
        QSignalSpy changed(&runner, &MemoryModelRunner::availabilityChanged);
        engine().stopGeneration();
        QVERIFY(!engine().isGenerating());
        QVERIFY(runner.isBusy()); // the stopped run has not ended

        ConsoleCapture console;
        // No job callbacks are passed, so the extraction takes the real path through the installed
        // runner.
        BackgroundTaskQueue queue(defaults);
        QSignalSpy attempts(&queue, &BackgroundTaskQueue::attemptFinished);
        QSignalSpy stopped(&queue, &BackgroundTaskQueue::processingStopped);
        MessageSnapshot snapshot{"user", "I live in Lyon, France", QDateTime::currentDateTimeUtc()};
        queue.enqueue(BackgroundTask(BackgroundTaskType::memoryExtraction,
                                     MemoryExtractionPayload{{snapshot}, QUuid::createUuid()}));
        // The gate is still closed, so the queue is bound to find the model busy here.
        drainEvents();
        QVERIFY(console.contains("[BackgroundTaskQueue] Model busy, waiting: memoryExtraction"));
        QCOMPARE(attempts.count(), 0);
        QCOMPARE(queue.pendingTasks().first().retryCount, 0);

        model->tokenGate.open(); // the stopped run ends; the job starts by itself
        QVERIFY(waitFor([&] { return userDone && stopped.count() == 1; }));
        QVERIFY(changed.count() >= 1);
        QCOMPARE(attempts.count(), 1);
        QVERIFY(!console.contains("[BackgroundTaskQueue] Task failed: memoryExtraction - alreadyGenerating"));
        QVERIFY(queue.pendingTasks().isEmpty());
        QCOMPARE(int(model->prompts().size()), promptsBefore + 2); // user, then memory once
        // The runner is a local object and must not stay installed once the test returns.
        MemoryModelRunner::install(nullptr);
    }

    // Here the memory run is at the gate first and the user's request arrives on top of it. The
    // memory attempt ends as a deferral, its count goes back to 0, and the job runs again once the
    // user has the reply.
    void userPreemptsAMemoryJobWhichGetsItsAttemptBack()
    {
        EngineModelRunner runner(engine());
        MemoryModelRunner::install(&runner);
        UserDefaults defaults(m_dir.filePath("defaults.json"));
        const auto model = m_runtime->lastModel();
        const int promptsBefore = int(model->prompts().size());
        model->tokenGate.close();

        ConsoleCapture console;
        BackgroundTaskQueue queue(defaults);
        QSignalSpy attempts(&queue, &BackgroundTaskQueue::attemptFinished);
        QSignalSpy stopped(&queue, &BackgroundTaskQueue::processingStopped);
        MessageSnapshot snapshot{"user", "I live in Lyon, France", QDateTime::currentDateTimeUtc()};
        queue.enqueue(BackgroundTask(BackgroundTaskType::memoryExtraction,
                                     MemoryExtractionPayload{{snapshot}, QUuid::createUuid()}));
        QVERIFY(waitFor([&] { return model->tokenGate.waiting() == 1; }));

        QString reply;
        std::optional<LLMError> userError;
        bool userDone = false;
        engine().generate(
            {{lm::ChatRole::user, "hello"}}, std::nullopt, std::nullopt, 50, 0.3f, false,
            [&](const QString& t) { reply += t; }, {},
            [&](std::optional<LLMError> e) {
                userError = e;
                userDone = true;
            });
        // Just one pass is given out, so the user's run is still held when the paused job and the
        // busy runner are checked.
        model->tokenGate.release(1); // the memory run sees it was stopped
        QVERIFY(attempts.wait());
        QVERIFY(console.contains("[BackgroundTaskQueue] Task paused for the user: memoryExtraction"));
        QCOMPARE(queue.pendingTasks().size(), 1);
        QCOMPARE(queue.pendingTasks().first().retryCount, 0);
        QVERIFY(runner.isBusy());

        model->tokenGate.open();
        QVERIFY(waitFor([&] { return userDone && stopped.count() == 1; }));
        QVERIFY(!userError);
        // Only the user's tokens arrive in this callback, so the reply also shows that no memory
        // output got mixed in.
        QCOMPARE(reply, QStringLiteral("ok"));
        QVERIFY(queue.pendingTasks().isEmpty());
        // The deferred attempt is reported as finished too, although it does not count towards the
        // retries.
        QCOMPARE(attempts.count(), 2);
        QCOMPARE(int(model->prompts().size()), promptsBefore + 3); // memory, user, memory again
        MemoryModelRunner::install(nullptr);
    }
};

QTEST_MAIN(EngineRunnerTest)
#include "EngineRunnerTest.moc"
