/*
 * Runs the shared engine on a scripted runtime and checks what a generate call delivers, how runs
 * refuse or interrupt one another, and when an idle model is unloaded. The local generate() starts
 * a run and returns a Reply that the handlers fill in while the case waits with waitFor(). Cases
 * queue model replies with script() and hold or free tokens through tokenGate, so they can act at
 * a chosen token. Engine, runtime and clock carry over from case to case, so init() restores the
 * idle setting, a loaded model and an open gate.
 */
#include "ConsoleCapture.h"
#include "Core/AI/LLMEngine.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Network/TelemetryManager.h"
#include "Core/Services/Clock.h"
#include "Core/Services/UserDefaults.h"
#include "EngineTestSupport.h"
#include "ScriptedRuntime.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace std::chrono_literals;
using R = lm::ChatRole;

namespace {

// What one generate call delivered to its handlers.
struct Reply {
    QStringList fragments;
    // Stays empty when a run is refused or fails, which is different from false, the value for a
    // run that ended below its limit.
    std::optional<bool> hitLimit;
    // Set after error in the last handler, so a case that has waited for it can read the other
    // fields.
    bool done = false;
    std::optional<LLMError> error;
    // Collected with |=, so one fragment on a wrong thread is enough to keep it true.
    bool offMainThread = false;
};

} // namespace

// Generation on a scripted model: streaming, limits, refusals, stop, pre-emption
// of background work, failures and the idle unload on the injectable clock.
class EngineGenerationTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    ManualClock m_clock;
    std::shared_ptr<ScriptedRuntime> m_runtime = std::make_shared<ScriptedRuntime>();
    LLMEngine& engine() { return LLMEngine::shared(); }
    // Asked for again on each use, because a reload can bring in a new model, and a script or gate
    // set on a kept pointer would then miss the running one.
    std::shared_ptr<ScriptedModel> model() { return m_runtime->lastModel(); }

    std::shared_ptr<Reply> generate(const std::vector<lm::ChatTurn>& messages, int maxTokens = 100,
                                    LLMEngine::Priority priority = LLMEngine::Priority::user,
                                    bool includeTools = false, std::optional<QByteArray> image = std::nullopt)
    {
        // Each handler holds its own share of the reply, so a handler that runs after the case has
        // returned still writes to live memory.
        auto reply = std::make_shared<Reply>();
        QThread* main = QThread::currentThread();
        engine().generate(
            messages, QUuid::createUuid(), image, maxTokens, 0.7f, includeTools,
            [reply, main](const QString& f) {
                reply->fragments.append(f);
                reply->offMainThread |= QThread::currentThread() != main;
            },
            [reply](bool limit) { reply->hitLimit = limit; },
            [reply](std::optional<LLMError> e) {
                reply->error = e;
                reply->done = true;
            },
            priority);
        return reply;
    }

    // The telemetry buffer is not emptied between cases, so callers take the count before a run
    // and compare it with the count after.
    int generationErrors()
    {
        int count = 0;
        for (const TelemetryEvent& e : TelemetryManager::shared().bufferedEvents())
            count += e.event == QLatin1String("generation_error");
        return count;
    }

    // The handler writes to locals by reference, so the function waits here for it to run. The
    // failure text is read only when error holds a value.
    void loadModel()
    {
        const QString folder = m_dir.filePath("model");
        writeTinyModel(folder.toStdString());
        bool finished = false;
        std::optional<LLMError> error;
        engine().loadModelFromDirectory(folder, "local/tiny", {}, [&](std::optional<LLMError> e) {
            error = e;
            finished = true;
        });
        QVERIFY(waitFor([&] { return finished; }));
        QVERIFY2(!error, error ? qPrintable(error->errorDescription()) : "");
    }

private slots:
    // The load comes last because it already goes through the store, clock and runtime installed
    // above it.
    void initTestCase()
    {
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        Clock::install(&m_clock);
        engine().setRuntime(m_runtime);
        loadModel();
    }
    void init()
    {
        // Without the key the engine falls back to 120 seconds, which several cases expect in the
        // log.
        UserDefaults::standard().remove("idleTimeoutSeconds");
        // Cases such as refusals() end with the model unloaded.
        if (!engine().isModelLoaded())
            loadModel();
        // A case that fails halfway can leave the gate closed, and the next run would then wait
        // for its first token.
        model()->tokenGate.open();
    }
    void cleanupTestCase() { Clock::install(nullptr); }

    void streamsFragmentsInOrderOnTheMainThread()
    {
        // "é" arrives in two tokens: nothing is shown for the first half.
        model()->script(ScriptedTokenizer::bytes("H\xC3\xA9!"));
        const auto reply = generate({{R::system, "S"}, {R::user, "Hi"}});
        // The flag is already set when generate() returns, before the event loop has delivered
        // anything.
        QVERIFY(engine().isGenerating());
        QVERIFY(waitFor([&] { return reply->done; }));
        QCOMPARE(reply->fragments, (QStringList{"H", "é", "!"}));
        QVERIFY(!reply->offMainThread);
        QCOMPARE(reply->hitLimit, std::optional<bool>(false));
        QVERIFY(!reply->error);
        QVERIFY(!engine().isGenerating());
        QVERIFY(!engine().generatingForConversationId());

        ScriptedTokenizer tokenizer;
        // The prompt ends with an opened assistant turn, which the model's reply continues.
        QCOMPARE(QString::fromStdString(tokenizer.decode(model()->prompts().back())),
                 QStringLiteral("<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
                                "<|im_start|>assistant\n"));
        // Only the temperature comes from the generate() call above; the remaining values are the
        // engine's own.
        const lm::SamplingParameters p = model()->parameters().back();
        QCOMPARE(p.temperature, 0.7f);
        QCOMPARE(p.topP, 1.0f);
        QCOMPARE(p.repetitionPenalty, 1.2f);
        QCOMPARE(p.repetitionContextSize, 64);
        QCOMPARE(p.prefillStepSize, 512);
    }

    // A long reply is decoded a little at a time: each token's text costs the same
    // however long the reply already is.
    void longReplyIsDecodedIncrementally()
    {
        std::string text;
        // The running number keeps the words from being identical. The loop ends at the first
        // length of 4096 bytes or more, and the two-byte "é" puts split characters all through the
        // text.
        for (int i = 0; text.size() < 4096; ++i)
            text += "w\xC3\xA9rd " + std::to_string(i) + " ";
        const std::vector<TokenId> reply = ScriptedTokenizer::bytes(text);
        model()->script(reply);
        // The counter keeps growing over the tokenizer's life, so only the difference across this
        // run counts.
        const long long before = model()->tokenizer().decodedTokens();
        // A limit of 5000 is above the reply's roughly 4100 tokens, one per byte, so the text is
        // not cut short.
        const auto r = generate({{R::user, "q"}}, 5000);
        QVERIFY(waitFor([&] { return r->done; }));
        QCOMPARE(r->fragments.join(""), QString::fromStdString(text));
        const long long decoded = model()->tokenizer().decodedTokens() - before;
        // Whole-reply decoding would take about n²/2 tokens (over eight million here).
        QVERIFY2(decoded <= 8 * (long long)reply.size(), qPrintable(QString::number(decoded)));
    }

    // Qt runs tokenLimit() once for each row, and the column names have to match the names in its
    // QFETCH lines.
    void tokenLimit_data()
    {
        QTest::addColumn<int>("maxTokens");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hitLimit");
        QTest::newRow("limit reached") << 3 << "abcdef"
                                       << "abc" << true;
        QTest::newRow("reply ends first") << 10 << "abc"
                                          << "abc" << false;
        // Reaching the limit wins over the end of the reply: after three tokens the run stops
        // without finding out that nothing would follow.
        QTest::newRow("limit equals the reply") << 3 << "abc"
                                                << "abc" << true;
        // The limit takes effect after a token has been delivered, so 0 still lets "a" through and
        // then counts as reached.
        QTest::newRow("zero stops after one token") << 0 << "abc"
                                                    << "a" << true;
    }
    void tokenLimit()
    {
        QFETCH(int, maxTokens);
        QFETCH(QString, reply);
        QFETCH(QString, text);
        QFETCH(bool, hitLimit);
        model()->script(ScriptedTokenizer::bytes(reply.toStdString()));
        const auto r = generate({{R::user, "q"}}, maxTokens);
        QVERIFY(waitFor([&] { return r->done; }));
        QCOMPARE(r->fragments.join(""), text);
        QCOMPARE(r->hitLimit, std::optional<bool>(hitLimit));
    }

    void refusals()
    {
        ConsoleCapture console;
        // The closed gate keeps the first run at its first token, so the second call is certain to
        // meet a run in progress.
        model()->tokenGate.close();
        const auto first = generate({{R::user, "q"}});
        const auto second = generate({{R::user, "q"}});
        QVERIFY(waitFor([&] { return second->done; }));
        QCOMPARE(second->error->kind(), LLMError::Kind::alreadyGenerating);
        // A refused run reports through its finish handler alone; the limit handler is not called.
        QVERIFY(!second->hitLimit);
        QVERIFY(console.contains("[LLMEngine] ERROR: already generating"));
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return first->done; }));
        QVERIFY(!first->error);

        engine().unloadModel();
        const auto none = generate({{R::user, "q"}});
        QVERIFY(waitFor([&] { return none->done; }));
        QCOMPARE(none->error->kind(), LLMError::Kind::modelNotLoaded);
        QVERIFY(console.contains("[LLMEngine] ERROR: modelContainer is nil"));
        QVERIFY(!engine().isGenerating());
    }

    // Stop ends the run at its next token; a new run may start at once and keeps
    // its flags when the stopped one ends.
    void stopEndsAtTheNextToken()
    {
        model()->tokenGate.close();
        // Scripts are used up in order: the run to be stopped takes the ten letters and the one
        // after it takes "xy".
        model()->script(ScriptedTokenizer::bytes("abcdefghij"));
        model()->script(ScriptedTokenizer::bytes("xy"));
        const auto stopped = generate({{R::user, "q"}});
        model()->tokenGate.release(1);
        QVERIFY(waitFor([&] { return stopped->fragments.size() == 1; }));
        // Waiting for the run to be back at the gate places the stop between its first and second
        // token. Seeing the first fragment alone would not prove that the run has got that far.
        QVERIFY(waitFor([&] { return model()->tokenGate.waiting() == 1; })); // at its next token

        ConsoleCapture console;
        engine().stopGeneration();
        // The flag drops at once, although the stopped run is still held at the gate.
        QVERIFY(!engine().isGenerating());
        QVERIFY(console.contains(
            "[LLMEngine] Stop requested - setting isGenerating=false (MLX continues on GPU)"));
        const auto next = generate({{R::user, "again"}});
        QVERIFY(!next->done); // accepted
        QVERIFY(engine().isGenerating());

        model()->tokenGate.release(1); // the stopped run's next token ends it
        QVERIFY(waitFor([&] { return stopped->done; }));
        // That token comes after the stop: it is not shown.
        QCOMPARE(stopped->fragments.join(""), QStringLiteral("a"));
        // A stopped user run ends as an ordinary short reply: no error, and false for the limit.
        // Stopped background work ends differently, as shown further down.
        QCOMPARE(stopped->hitLimit, std::optional<bool>(false));
        QVERIFY(!stopped->error);
        // Lets anything the stopped run still had posted arrive, so that a late reset of the flag
        // would show in the next check.
        drainEvents();
        QVERIFY(engine().isGenerating()); // the newer run still owns the flag
        QVERIFY(!console.contains("[LLMEngine] ⏱️ Scheduling auto-unload in 120 seconds"));

        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return next->done; }));
        QCOMPARE(next->fragments.join(""), QStringLiteral("xy"));
        QVERIFY(!engine().isGenerating());
        // Exactly one line: the newer run schedules the unload when it ends, and the stopped run
        // has not added one of its own.
        QCOMPARE(console.lines().count("[LLMEngine] ⏱️ Scheduling auto-unload in 120 seconds"), 1);
    }

    // A stop while the prompt is still read ends the run before its first token.
    void stopBeforeTheFirstTokenShowsNothing()
    {
        model()->tokenGate.close();
        model()->script(ScriptedTokenizer::bytes("abc"));
        const auto r = generate({{R::user, "q"}});
        // Nothing has been released yet, so a waiting run has produced no token when the stop
        // arrives.
        QVERIFY(waitFor([&] { return model()->tokenGate.waiting() == 1; }));
        engine().stopGeneration();
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return r->done; }));
        QCOMPARE(r->fragments, QStringList());
        QCOMPARE(r->hitLimit, std::optional<bool>(false));
        QVERIFY(!r->error);
    }

    // Stopped background work has no usable reply: it fails as interrupted, so its job
    // runs again, and that is not the user's error.
    void stoppedBackgroundWorkEndsAsInterrupted()
    {
        model()->tokenGate.close();
        model()->script(ScriptedTokenizer::bytes("- likes tea\n- lives in Lyon"));
        const int errorsBefore = generationErrors();
        const auto background = generate({{R::user, "extract"}}, 500, LLMEngine::Priority::background);
        model()->tokenGate.release(1);
        QVERIFY(waitFor([&] { return background->fragments.size() == 1; }));
        // One fragment has been delivered by now, and the run still has to end with an error,
        // because part of an extraction must not pass for a finished one.
        engine().stopGeneration();
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return background->done; }));
        QVERIFY(background->error);
        QCOMPARE(background->error->errorDescription(),
                 QStringLiteral("Generation failed: Interrupted by the user's request."));
        QVERIFY(!background->hitLimit);
        QVERIFY(!engine().errorMessage());
        QVERIFY(!engine().isGenerating());
        QCOMPARE(generationErrors(), errorsBefore); // not reported as a failure
    }

    // Who gives way depends on both priorities. A user request ends running background work and
    // takes its place, but a second user request is refused, as refusals() shows, and so is
    // background work that arrives during a user run.
    void userRequestPreemptsBackgroundWork()
    {
        model()->tokenGate.close();
        // The first script goes to the background run and the second to the user's, so the final
        // text also shows that the replies were not mixed.
        model()->script(ScriptedTokenizer::bytes("background reply"));
        model()->script(ScriptedTokenizer::bytes("user"));
        const int errorsBefore = generationErrors();
        const auto background = generate({{R::user, "extract"}}, 500, LLMEngine::Priority::background);
        model()->tokenGate.release(1);
        QVERIFY(waitFor([&] { return background->fragments.size() == 1; }));

        const auto user = generate({{R::user, "hello"}});
        QVERIFY(!user->done);
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return background->done && user->done; }));
        QVERIFY(background->error);
        QCOMPARE(background->error->kind(), LLMError::Kind::generationFailed);
        QVERIFY(!background->hitLimit);
        // One token was released before the user's request came in; the bound leaves room for one
        // more that was already under way.
        QVERIFY(background->fragments.join("").size() <= 2);
        QVERIFY(!user->error);
        QCOMPARE(user->fragments.join(""), QStringLiteral("user"));
        QVERIFY(!engine().errorMessage());          // the pre-empted run is not the user's failure
        QCOMPARE(generationErrors(), errorsBefore); // nor a failure to report

        // Background work is refused while anything runs.
        model()->tokenGate.close();
        const auto running = generate({{R::user, "q"}});
        const auto refused = generate({{R::user, "bg"}}, 500, LLMEngine::Priority::background);
        QVERIFY(waitFor([&] { return refused->done; }));
        QCOMPARE(refused->error->kind(), LLMError::Kind::alreadyGenerating);
        model()->tokenGate.open();
        QVERIFY(waitFor([&] { return running->done; }));
    }

    void failedPreparationReportsAndSchedulesTheIdleUnload()
    {
        ConsoleCapture console;
        // The failure strikes while the run is being prepared, so no reply needs to be scripted.
        model()->failNext("prompt too long");
        const int errorsBefore = generationErrors();
        const auto r = generate({{R::user, "q"}});
        QVERIFY(waitFor([&] { return r->done; }));
        // One failure adds exactly one event, unlike the interrupted runs above, which add none.
        QCOMPARE(generationErrors(), errorsBefore + 1);
        QVERIFY(r->error);
        QCOMPARE(r->error->errorDescription(), QStringLiteral("prompt too long"));
        QVERIFY(!r->hitLimit);
        // The engine keeps the message after the run has ended, until forceResetState() clears it
        // below.
        QCOMPARE(engine().errorMessage(), std::optional<QString>("prompt too long"));
        QVERIFY(!engine().isGenerating());
        // A failed run also starts the idle timer; otherwise a model whose last run failed would
        // stay in memory.
        QVERIFY(console.contains("[LLMEngine] ⏱️ Scheduling auto-unload in 120 seconds"));
        engine().forceResetState();
        QVERIFY(!engine().errorMessage());
    }

    void imageForATextModelIsDropped()
    {
        ConsoleCapture console;
        const auto r =
            generate({{R::user, "q"}}, 10, LLMEngine::Priority::user, false, QByteArray("\x89PNG"));
        QVERIFY(waitFor([&] { return r->done; }));
        QVERIFY(!r->error);
        // The first logged line already says hasImage=false although the call passed an image, so
        // it tells what the run uses and not what it was given.
        QVERIFY(console.lines().first().endsWith(", hasImage=false, isVLM=false"));
        QVERIFY(console.contains(
            "[LLMEngine] ⚠️ Image provided but current model is not VLM - ignoring image"));
    }

    void toolsGoIntoTheSystemMessage()
    {
        const auto r =
            generate({{R::system, "Be brief."}, {R::user, "q"}}, 10, LLMEngine::Priority::user, true);
        QVERIFY(waitFor([&] { return r->done; }));
        const QString prompt = QString::fromStdString(ScriptedTokenizer().decode(model()->prompts().back()));
        // The tool text is appended to the caller's own system message. The comparison stops
        // before the date itself, which changes from day to day.
        QVERIFY(prompt.startsWith("<|im_start|>system\nBe brief.\n\n\n## Current Date: "));
        QVERIFY(prompt.contains("### calculator"));
    }

    void idleUnload()
    {
        ConsoleCapture console;
        auto run = [this] {
            const auto r = generate({{R::user, "q"}});
            QVERIFY(waitFor([&] { return r->done; }));
            // Whatever is still posted when done is set lands here, before the caller moves the
            // clock.
            drainEvents();
        };

        // Absent key: 120 seconds.
        run();
        QVERIFY(console.contains("[LLMEngine] ⏱️ Scheduling auto-unload in 120 seconds"));
        m_clock.advance(119s);
        QVERIFY(engine().isModelLoaded());
        m_clock.advance(1s);
        // Checked straight after advance() without waitFor(): a timer that falls due does its work
        // inside that call.
        QVERIFY(!engine().isModelLoaded());
        QVERIFY(console.contains("[LLMEngine] ⏱️ Auto-unload timer fired - unloading model to free RAM"));

        // 600: a generation 300 s later cancels the timer and starts a fresh one.
        loadModel();
        UserDefaults::standard().setValue("idleTimeoutSeconds", 600);
        run();
        m_clock.advance(300s);
        // The first run's lines must go, so that the next check can only match what the second run
        // logs.
        console.clear();
        run();
        QVERIFY(console.contains("[LLMEngine] ⏱️ Cancelling auto-unload timer"));
        // This is 899 s after the first run, well past its 600 s, yet the model is still loaded:
        // the delay counts from the latest run.
        m_clock.advance(599s);
        QVERIFY(engine().isModelLoaded());
        m_clock.advance(1s);
        QVERIFY(!engine().isModelLoaded());

        // 0 (and a value that is no integer): off, and a pending timer is dropped.
        loadModel();
        UserDefaults::standard().setValue("idleTimeoutSeconds", 120);
        // Leaves a 120 s timer pending, which the first pass of the loop has to drop. If it
        // survived, the one-hour step would unload the model.
        run();
        // "never" has to act like 0 and not like an absent key, which would give the 120 second
        // default.
        for (const QVariant& off : {QVariant(0), QVariant("never")}) {
            UserDefaults::standard().setValue("idleTimeoutSeconds", off);
            console.clear();
            run();
            QVERIFY(console.contains("[LLMEngine] ⏱️ Auto-unload disabled (Never)"));
            m_clock.advance(1h);
            QVERIFY(engine().isModelLoaded());
        }
    }

    void idleTimerFindsALoadRunning()
    {
        ConsoleCapture console;
        const auto r = generate({{R::user, "q"}});
        QVERIFY(waitFor([&] { return r->done; }));
        // Holds the new load halfway, so the timer left by the run above falls due while the
        // engine is loading.
        m_runtime->loadGate.close();
        bool loaded = false;
        const QString folder = m_dir.filePath("model");
        engine().loadModelFromDirectory(folder, "local/other", {}, [&](auto) { loaded = true; });
        QVERIFY(engine().isLoading());
        m_clock.advance(120s);
        // The timer passes without unloading: the earlier model stays in place while its
        // replacement loads.
        QVERIFY(engine().isModelLoaded());
        QVERIFY(
            !console.contains("[LLMEngine] ⏱️ Auto-unload timer fired - unloading model to free RAM"));
        m_runtime->loadGate.open();
        QVERIFY(waitFor([&] { return loaded; }));
        // The folder is the same as before, so only the new id shows that the held load went
        // through after the timer had passed.
        QCOMPARE(engine().currentModelId(), std::optional<QString>("local/other"));
    }
};

// Creates a QCoreApplication without a GUI; the thread it runs on is the one the fragments are
// checked against.
QTEST_GUILESS_MAIN(EngineGenerationTest)
#include "EngineGenerationTest.moc"
