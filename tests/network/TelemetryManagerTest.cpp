/*
 * Runs a TelemetryManager against a scripted local backend, an in-memory keychain and a clock that
 * the test moves by hand. Events go in through trackAnalytics() and trackError(), wait in the
 * manager's buffer, and leave in batches or reach the copy kept in the user defaults. The tests
 * watch that path from four sides: the buffer, the stored copy, the requests the backend received
 * and the console lines. Timers move with the manual clock, while network answers need the real
 * event loop, so a test typically advances the clock and then waits with attemptEnds().
 */
#include "Core/Network/TelemetryManager.h"
#include "Await.h"
#include "ConsoleCapture.h"
#include "Core/Network/APIClient.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Services/Clock.h"
#include "Core/Services/UserDefaults.h"
#include "FakeBackend.h"
#include "JsonText.h"

#include <QDir>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <thread>

using namespace std::chrono_literals;

// Lets ScriptedAnswer travel through a QtTest data column as a QVariant.
Q_DECLARE_METATYPE(ScriptedAnswer)

namespace {

// Reduces events to their names, so that one comparison checks which events are there and in what
// order.
QStringList eventNames(const QJsonArray& events)
{
    QStringList names;
    for (const QJsonValue& e : events)
        names << e["event"].toString();
    return names;
}

QStringList eventNames(const QList<TelemetryEvent>& events)
{
    QStringList names;
    for (const TelemetryEvent& e : events)
        names << e.event;
    return names;
}

// The upper bound is excluded: numbered("e", 0, 9) gives the nine names e0 to e8.
QStringList numbered(const QString& prefix, int from, int to)
{
    QStringList out;
    for (int i = from; i < to; ++i)
        out << prefix + QString::number(i);
    return out;
}

// The stored copy once the writes asked for so far are done.
QList<TelemetryEvent> storedEvents(TelemetryManager& manager)
{
    // Writes are done on another thread, so reading the defaults without this wait could see an
    // older copy.
    manager.waitForStoredBuffer();
    const QByteArray data = UserDefaults::standard().dataValue(TelemetryManager::persistenceKey);
    return data.isEmpty() ? QList<TelemetryEvent>() : decodeEvents(data).value();
}

// Asks for the key itself to be gone; a stored empty list would not pass.
bool nothingStored(TelemetryManager& manager)
{
    manager.waitForStoredBuffer();
    return !UserDefaults::standard().contains(TelemetryManager::persistenceKey);
}

void setOffline(bool on)
{
    UserDefaults::standard().setValue("isOfflineMode", on);
}

} // namespace

// Holds what outlives a manager within one test: the clock, the backend, the keychain and the
// client. Managers are locals of the test slots, so they are destroyed before cleanup() takes the
// client and the clock away. init() builds the fixture anew for each test and each data row, so no
// scripted answer or token carries over.
class TelemetryManagerTest : public QObject {
    Q_OBJECT

    ManualClock m_clock;
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<KeychainHelper> m_keychain;
    std::unique_ptr<APIClient> m_client;

    // Puts the device id in the keychain as well as in the login call, so that a later sign-in
    // made by the client can find the same id. A failed check here returns from this helper alone,
    // not from the test that called it.
    void signIn()
    {
        m_keychain->set("5B1E0C7A-0000-4000-8000-00000000DEAD", KeychainKeys::deviceId);
        const auto auth = await<Result<AuthResponse>>(
            [&](auto done) { m_client->loginAnonymous("5B1E0C7A-0000-4000-8000-00000000DEAD", done); });
        QVERIFY(auth && auth->ok());
    }

    std::unique_ptr<TelemetryManager> makeManager() { return std::make_unique<TelemetryManager>(*m_client); }

    // Waits for the upload attempt under way (or queued) to end.
    static bool attemptEnds(TelemetryManager& manager)
    {
        // The spy counts signals from this point on. An attempt that ended earlier is not seen,
        // and the call then fails after 20 seconds of real time, so it belongs right after the
        // step that starts the attempt.
        QSignalSpy ended(&manager, &TelemetryManager::attemptEnded);
        return ended.wait(20000);
    }

private slots:
    void init()
    {
        // Installed before a manager exists, so that the timers and timestamps of the run follow
        // the manual clock.
        Clock::install(&m_clock);
        // The user defaults outlive a test, so a buffer or offline flag left by the previous one
        // has to be cleared.
        UserDefaults::standard().remove(TelemetryManager::persistenceKey);
        UserDefaults::standard().remove("isOfflineMode");
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->start());
        m_keychain = std::make_unique<KeychainHelper>(std::make_shared<MemorySecretStore>());
        m_client = std::make_unique<APIClient>(*m_keychain);
        m_client->setBaseURL(m_backend->baseURL());
    }

    void cleanup()
    {
        // The client goes first because it was built on the keychain, which the next init()
        // replaces, and because it talks to the backend.
        m_client.reset();
        m_backend.reset();
        Clock::install(nullptr);
    }

    void analyticsGoOutInBatchesOfTenOldestFirst()
    {
        signIn();
        auto manager = makeManager();
        for (const QString& name : numbered("e", 0, 9))
            manager->trackAnalytics(name);
        // Gives an upload that was wrongly queued the chance to start before the checks that nine
        // events send nothing.
        QCoreApplication::processEvents();
        QVERIFY(!manager->isSending());
        QCOMPARE(m_backend->requests("/telemetry/batch").size(), 0);

        // The tenth event completes a batch and starts the upload without a flush.
        manager->trackAnalytics("e9");
        QVERIFY(attemptEnds(*manager));
        QCOMPARE(eventNames(m_backend->receivedEvents()), numbered("e", 0, 10));
        const RecordedRequest sent = m_backend->requests("/telemetry/batch").value(0);
        QCOMPARE(sent.header("content-type"), QByteArray("application/json"));
        QCOMPARE(sent.header("authorization"), "Bearer " + m_client->accessToken()->toUtf8());
        QVERIFY(manager->bufferedEvents().isEmpty());
        QVERIFY(nothingStored(*manager));

        // Fifteen waiting: one attempt sends ten; the other five stay, in memory and stored.
        setOffline(true);
        manager->trackError("kept", "LLMError", "x"); // stored while offline
        setOffline(false);
        for (const QString& name : numbered("f", 0, 14))
            manager->trackAnalytics(name, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                                    false);
        QVERIFY(attemptEnds(*manager));
        // Waits until both batches have arrived and nothing is in flight, as one ended attempt
        // need not be the one that sent the second batch.
        while (manager->isSending() || m_backend->receivedEvents().size() < 20)
            QVERIFY(attemptEnds(*manager));
        // Skips the ten events of the first part. The second batch is the older error plus f0 to
        // f8, ten in all, which leaves f9 to f13 waiting.
        QCOMPARE(eventNames(m_backend->receivedEvents()).mid(10), QStringList{"kept"} + numbered("f", 0, 9));
        QCOMPARE(eventNames(manager->bufferedEvents()), numbered("f", 9, 14));
        QCOMPARE(eventNames(storedEvents(*manager)), numbered("f", 9, 14));
    }

    void eventsCarryTheRunsFacts()
    {
        signIn();
        ConsoleCapture console;
        auto manager = makeManager();
        // The line shows the first eight characters of the session id, not the whole id.
        QVERIFY(console.lines().value(0).startsWith(
            "[Telemetry] Initialized - session: " + manager->sessionId().left(8) +
            "..., device: " + manager->deviceFacts().deviceModel + ", platform: mac, RAM: "));
        QVERIFY(console.lines().value(0).endsWith(", buffered: 0"));
        // Offline, nothing is uploaded, so both events stay in the buffer to be looked at.
        setOffline(true);
        manager->trackError("model_load_error", "LLMError",
                            "Cannot open " + QDir::homePath() + "/models/x and /home/someone/y", std::nullopt,
                            "qwen", TelemetryModelType::text);
        // This event is expected to stay although offline mode is on, whereas
        // offlineDropsAnalyticsAndKeepsErrors expects one recorded with the default arguments to
        // be dropped.
        manager->trackAnalytics("generation_complete", "qwen", TelemetryModelType::vlm, 1234, true, true,
                                true);
        const QList<TelemetryEvent> events = manager->bufferedEvents();
        QCOMPARE(events.size(), 2);
        const TelemetryEvent& error = events[0];
        QCOMPARE(error.userId, m_client->currentUser()->id);
        QCOMPARE(error.sessionId, manager->sessionId());
        // The manual clock has not been advanced in this test, so the timestamp is exactly its
        // starting time.
        QCOMPARE(error.timestamp, QStringLiteral("2026-01-01T12:00:00Z"));
        QCOMPARE(error.category, TelemetryCategory::error);
        QCOMPARE(error.errorMessage, std::optional<QString>("Cannot open ~/models/x and /home/***/y"));
        QVERIFY(error.memoryUsedMB && *error.memoryUsedMB > 0);
        QVERIFY(error.memoryAvailableMB && *error.memoryAvailableMB >= *error.memoryUsedMB);
        // Fields that were not given stay unset instead of becoming 0, false or an empty text.
        QVERIFY(!error.durationMs && !error.success && !error.stackTrace);
        const TelemetryEvent& analytics = events[1];
        QCOMPARE(analytics.durationMs, std::optional<qint64>(1234));
        QVERIFY(!analytics.errorType && !analytics.errorMessage);
        // Memory figures come as a pair: both are present or neither is.
        QVERIFY(analytics.memoryUsedMB.has_value() == analytics.memoryAvailableMB.has_value());
    }

    void bufferSurvivesLaunchesInOrder()
    {
        ConsoleCapture console;
        {
            auto manager = makeManager(); // signed out: events wait
            manager->trackAnalytics("app_launch");
            manager->trackAnalytics("model_loaded");
            // Two events are too few to start an upload, so the attempt is asked for; it ends
            // without sending because nobody is signed in.
            manager->flush();
            QVERIFY(attemptEnds(*manager));
            QVERIFY(console.contains("[Telemetry] ⏳ Waiting for auth - 2 events queued"));
            m_clock.advance(30s); // the timer stores the buffer
            QCOMPARE(eventNames(storedEvents(*manager)), QStringList({"app_launch", "model_loaded"}));
            // Recorded after the timer's write, so this third event can reach the next manager
            // through the destructor's write alone.
            manager->trackAnalytics("generation_complete");
        } // the manager stores what it holds when it goes away

        auto next = makeManager();
        QVERIFY(console.contains("[Telemetry] Loaded 3 persisted events from disk"));
        QCOMPARE(eventNames(next->bufferedEvents()),
                 QStringList({"app_launch", "model_loaded", "generation_complete"}));

        // Signing in flushes the queue.
        console.clear();
        // No event is added and flush() is not called: the manager notices the sign-in on the
        // client and sends what it loaded.
        signIn();
        QVERIFY(attemptEnds(*next));
        QVERIFY(console.contains("[Telemetry] 🔑 Auth completed - ready to send"));
        QVERIFY(console.contains("[Telemetry] Flushing 3 queued events"));
        QCOMPARE(eventNames(m_backend->receivedEvents()),
                 QStringList({"app_launch", "model_loaded", "generation_complete"}));
        QVERIFY(nothingStored(*next));
    }

    void unreadableStoredBufferIsDropped()
    {
        // This entry has a name but lacks the other required keys, so decoding fails. The stored
        // copy must then be removed, or each later launch would fail on it again.
        UserDefaults::standard().setValue(TelemetryManager::persistenceKey, (j("[{'event':'x'}]")));
        ConsoleCapture console;
        auto manager = makeManager();
        QVERIFY(manager->bufferedEvents().isEmpty());
        QVERIFY(nothingStored(*manager));
        QVERIFY(console.lines().value(0).startsWith("[Telemetry] Failed to load persisted events: "));
    }

    void offlineDropsAnalyticsAndKeepsErrors()
    {
        signIn();
        setOffline(true); // read from the defaults at each decision
        ConsoleCapture console;
        auto manager = makeManager();
        manager->trackAnalytics("app_launch");
        manager->trackError("model_load_error", "LLMError", "failed");
        manager->trackError("generation_error", "LLMError", "failed");
        // The first console line is the manager's greeting and is skipped.
        QCOMPARE(console.lines().mid(1),
                 QStringList({"[Telemetry] Offline mode - event dropped: app_launch",
                              "[Telemetry] Offline mode - event persisted: model_load_error",
                              "[Telemetry] Offline mode - event persisted: generation_error"}));
        // Both errors reach the stored copy in one write, within the persist interval.
        m_clock.advance(TelemetryManager::persistInterval);
        QCOMPARE(eventNames(storedEvents(*manager)), QStringList({"model_load_error", "generation_error"}));
        // Joining the matching lines makes a second write, or one with another count, fail the
        // comparison.
        QCOMPARE(console.lines().filter("Persisted").join('|'),
                 QStringLiteral("[Telemetry] Persisted 2 events to disk"));
        console.clear();
        // An attempt while offline still ends with its signal, but makes no request and keeps the
        // batch.
        manager->flush();
        QVERIFY(attemptEnds(*manager));
        QVERIFY(console.contains("[Telemetry] Offline mode - batch persisted for later"));
        QCOMPARE(m_backend->requests("/telemetry/batch").size(), 0);

        setOffline(false);
        // Turning offline mode off sends nothing by itself here; the next 30 second tick picks up
        // the kept errors.
        m_clock.advance(30s);
        QVERIFY(attemptEnds(*manager));
        QCOMPARE(eventNames(m_backend->receivedEvents()),
                 QStringList({"model_load_error", "generation_error"}));
    }

    void everyKindOfEventKeepsTheBufferAtOneHundred()
    {
        auto manager = makeManager(); // signed out, so nothing leaves
        ConsoleCapture console;
        for (const QString& name : numbered("a", 0, 105))
            manager->trackAnalytics(name);
        // 105 events against a cap of 100: a0 to a4 are gone.
        QCOMPARE(eventNames(manager->bufferedEvents()), numbered("a", 5, 105));

        // Error events share the cap: the oldest go, whatever their kind.
        for (const QString& name : numbered("err", 0, 50))
            manager->trackError(name, "LLMError", "x");
        // Fifty errors push out the fifty oldest, a5 to a54. With the five from before that makes
        // the 55 counted below.
        QCOMPARE(eventNames(manager->bufferedEvents()), numbered("a", 55, 105) + numbered("err", 0, 50));
        QCOMPARE(manager->droppedEventCount(), 55);
        // One line when dropping starts, not one per event.
        QCOMPARE(console.lines().filter("Buffer full").size(), 1);
    }

    void manyErrorsOfflineAreCappedAndWrittenRarely()
    {
        // These two are filled by the writer callback and read by the test. After a write has been
        // asked for, wait for the buffer or destroy the manager before reading them.
        int writes = 0;
        QByteArray lastWrite;
        // The callback takes the place of the defaults as the storage, which lets the test count
        // writes. A call without data, recorded as an empty array, carries no buffer to store.
        auto manager = std::make_unique<TelemetryManager>(*m_client, nullptr,
                                                          [&](const std::optional<QByteArray>& data) {
                                                              ++writes; // on the writer thread, one at a time
                                                              lastWrite = data.value_or(QByteArray());
                                                          });
        setOffline(true);
        ConsoleCapture console;
        for (int i = 0; i < 3000; ++i)
            manager->trackError(QStringLiteral("generation_error%1").arg(i), "LLMError", "x");
        QCOMPARE(manager->bufferedEvents().size(), 100);
        // Of 3000 errors the newest 100 stay, so the first one left is number 2900 and as many
        // were dropped.
        QCOMPARE(manager->bufferedEvents().first().event, QStringLiteral("generation_error2900"));
        QCOMPARE(manager->droppedEventCount(), 2900);
        QCOMPARE(writes, 0); // nothing written while the errors pour in

        m_clock.advance(TelemetryManager::persistInterval);
        manager->waitForStoredBuffer();
        QCOMPARE(writes, 1);
        QCOMPARE(eventNames(decodeEvents(lastWrite).value()), eventNames(manager->bufferedEvents()));
        QVERIFY(console.contains(
            "[Telemetry] Dropped 2900 oldest events while the buffer was full (2900 in this run)"));

        // The recording thread never writes: the stored copy is written by the writer thread.
        // A normal end stores what came since the last write.
        manager->trackError("last", "LLMError", "x");
        // Destruction must finish the final write before it returns; the count is read straight
        // afterwards.
        manager.reset();
        QCOMPARE(writes, 2);
        QCOMPARE(decodeEvents(lastWrite).value().last().event, QStringLiteral("last"));
    }

    void oversizedStoredBufferIsCutToTheNewest()
    {
        QList<TelemetryEvent> many;
        {
            // A real manager makes the sample events, so they have the required fields. It has to
            // be gone before the oversized buffer is stored, since a manager writes what it holds
            // when destroyed and would overwrite it.
            auto maker = makeManager();
            setOffline(true);
            for (int i = 0; i < 100; ++i)
                maker->trackError(QStringLiteral("old%1").arg(i), "LLMError", "x");
            many = maker->bufferedEvents();
            setOffline(false);
            UserDefaults::standard().remove(TelemetryManager::persistenceKey);
            maker->waitForStoredBuffer();
        }
        // As an earlier run without one cap for every event left it.
        QList<TelemetryEvent> stored = many + many + many;
        // The three copies share their names, so they are renumbered e0 to e299 to show which part
        // survives the cut.
        for (int i = 0; i < stored.size(); ++i)
            stored[i].event = QStringLiteral("e%1").arg(i);
        UserDefaults::standard().setValue(TelemetryManager::persistenceKey, encodeEvents(stored));
        auto manager = makeManager();
        // Loading applies the same cap as recording: 300 stored events lose the oldest 200, which
        // count as dropped.
        QCOMPARE(eventNames(manager->bufferedEvents()), numbered("e", 200, 300));
        QCOMPARE(manager->droppedEventCount(), 200);
        m_clock.advance(TelemetryManager::persistInterval);
        // The shortened list also replaces the oversized stored copy at the next write, though no
        // new event was recorded.
        QCOMPARE(eventNames(storedEvents(*manager)), numbered("e", 200, 300));
    }

    void recordingFromManyThreadsLosesNothing()
    {
        auto manager = makeManager(); // signed out: everything stays in the buffer
        std::vector<std::thread> threads;
        // Four threads with twelve analytics and twelve error events each give 96, just under the
        // cap of 100, so a missing name means a lost event and not a dropped one.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&manager, t] {
                for (int i = 0; i < 12; ++i) { // 96 in all: below the buffered path's cap
                    manager->trackAnalytics(QStringLiteral("t%1-%2").arg(t).arg(i));
                    manager->trackError(QStringLiteral("t%1-err%2").arg(t).arg(i), "LLMError", "x");
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        const QStringList names = eventNames(manager->bufferedEvents());
        QCOMPARE(names.size(), 96);
        for (int t = 0; t < 4; ++t) {
            // Each thread's events keep their order.
            const QStringList mine = names.filter(QRegularExpression(QStringLiteral("^t%1-\\d").arg(t)));
            QCOMPARE(mine, numbered(QStringLiteral("t%1-").arg(t), 0, 12));
        }
    }

    void failedUploadsRetryAfterTwoFourAndEightSeconds()
    {
        signIn();
        auto manager = makeManager();
        // One failure for the first upload and one for each of the three retries; the fifth
        // request gets the backend's normal answer.
        for (int i = 0; i < 4; ++i)
            m_backend->enqueue("/telemetry/batch", {500, j("{'message':'down'}")});
        ConsoleCapture console;
        // A single error event starts an upload at once; it does not wait for a batch of ten.
        manager->trackError("generation_error", "LLMError", "failed");
        QVERIFY(attemptEnds(*manager));
        QVERIFY(console.contains("[Telemetry] ❌ Send failed: HTTP error: 500"));

        const QList<std::pair<std::chrono::milliseconds, int>> schedule{
            {2000ms, 1}, {4000ms, 2}, {8000ms, 3}};
        for (const auto& [delay, attempt] : schedule) {
            QCOMPARE(manager->retryCount(), attempt);
            QVERIFY(console.contains(QStringLiteral("[Telemetry] Scheduling retry %1/3 in %2.0s")
                                         .arg(attempt)
                                         .arg(delay.count() / 1000)));
            // One millisecond short of the delay nothing may start, and the last millisecond must
            // start the retry, which pins the delay from both sides.
            m_clock.advance(delay - 1ms);
            QVERIFY(!manager->isSending());
            m_clock.advance(1ms);
            QVERIFY(manager->isSending());
            QVERIFY(attemptEnds(*manager));
        }
        QVERIFY(console.contains("[Telemetry] Max retries reached - persisting for later"));
        // Giving up resets the count, so the next attempt has its full set of retries, and the
        // event stays stored.
        QCOMPARE(manager->retryCount(), 0);
        QCOMPARE(eventNames(storedEvents(*manager)), QStringList({"generation_error"}));
        QCOMPARE(m_backend->requests("/telemetry/batch").size(), 4);

        // The next timer tick starts again and succeeds.
        m_clock.advance(30s - 14s);
        QVERIFY(attemptEnds(*manager));
        QCOMPARE(eventNames(m_backend->receivedEvents()), QStringList({"generation_error"}));
        QVERIFY(nothingStored(*manager));
    }

    // Each row pairs an answer with the start of the failure text it must log. For the oversized
    // answer the headers announce twice the limit and the peer stalls 4096 bytes past it, so the
    // failure has to come while the body is still incomplete.
    void onlyStatus200WithAnAnswerSucceeds_data()
    {
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::addColumn<QString>("failure");
        QTest::newRow("201") << ScriptedAnswer{201, j("{'received':1,'processed':1}")} << "HTTP error: 201";
        QTest::newRow("204") << ScriptedAnswer{204, {}} << "HTTP error: 204";
        QTest::newRow("answer without processed")
            << ScriptedAnswer{200, j("{'received':1}")} << "The data couldn't be read: processed";
        QTest::newRow("malformed answer")
            << ScriptedAnswer{200, "<html>"} << "The data couldn't be read: (document)";
        // Refused as it grows, not held until the server ends it.
        QTest::newRow("answer past the size limit")
            << ScriptedAnswer::stalled(
                   "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(2 * maxDocumentBytes) +
                   "\r\n\r\n" + QByteArray(maxDocumentBytes + 4096, ' '))
            << "The data couldn't be read: (document) (larger than";
        // A peer that stops sending mid-answer is given up on, not waited for.
        QTest::newRow("answer that stalls")
            << ScriptedAnswer::stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{")
            << "The server stopped sending data.";
    }

    void onlyStatus200WithAnAnswerSucceeds()
    {
        QFETCH(ScriptedAnswer, answer);
        QFETCH(QString, failure);
        signIn();
        // Shortens the patience with a slow peer to one second, so that the stalled row ends well
        // within the 20 seconds attemptEnds() allows.
        m_client->setLowSpeedLimit({1024, std::chrono::seconds(1)});
        auto manager = makeManager();
        m_backend->enqueue("/telemetry/batch", answer);
        ConsoleCapture console;
        manager->trackError("generation_error", "LLMError", "failed");
        QVERIFY(attemptEnds(*manager));
        // Looks for the expected text inside the line, since a row may give just its beginning,
        // and prints the whole log when it does not appear exactly once.
        QVERIFY2(console.lines().filter("Send failed: " + failure).size() == 1,
                 qPrintable(console.lines().join('\n')));
        // Each of these failures counts towards the retries and leaves the event in the buffer,
        // even when the status was a 2xx.
        QCOMPARE(manager->retryCount(), 1);
        QCOMPARE(eventNames(manager->bufferedEvents()), QStringList({"generation_error"}));
    }

    void uploadsKeepWorkingPastTheTokensLifetime()
    {
        signIn();
        auto manager = makeManager();
        ConsoleCapture console;

        // Expired locally: refreshed before the upload.
        m_clock.advance(16min);
        // After 16 minutes the client takes its access token for expired, so a single refresh
        // comes before the upload and the batch carries the new token.
        manager->trackError("generation_error", "LLMError", "a");
        QVERIFY(attemptEnds(*manager));
        QCOMPARE(m_backend->requests("/auth/refresh").size(), 1);
        QCOMPARE(m_backend->receivedEvents().size(), 1);
        QCOMPARE(m_backend->requests("/telemetry/batch").last().header("authorization"),
                 "Bearer " + m_client->accessToken()->toUtf8());

        // Refused by the backend, refresh token too: the device signs in again and the upload goes through.
        m_backend->expireAccessTokens();
        m_backend->expireRefreshTokens();
        manager->trackError("generation_error", "LLMError", "b");
        QVERIFY(attemptEnds(*manager));
        QCOMPARE(m_backend->receivedEvents().size(), 2);
        // The refused request and the new sign-in are part of one attempt and are not counted as a
        // failed upload.
        QCOMPARE(manager->retryCount(), 0);
        const auto signIns = m_backend->requests("/auth/anonymous");
        // One sign-in is signIn() at the top of the test, the other is made by the client during
        // the second upload.
        QCOMPARE(signIns.size(), 2);
        QCOMPARE(signIns[0].body, signIns[1].body); // the same device id

        // No token or device id reached the log on the way.
        const QString log = console.lines().join('\n');
        // Looks for the token prefixes and for the last characters of the device id set by
        // signIn().
        QVERIFY(!log.contains("access-") && !log.contains("refresh-"));
        QVERIFY(!log.contains("DEAD"));
    }

    void signedInWithoutTokenWaitsWithoutCountingAFailure()
    {
        auto manager = makeManager();
        manager->trackAnalytics("app_launch");
        // Not signed in: the attempt ends at once, nothing counted.
        manager->flush();
        QVERIFY(attemptEnds(*manager));
        QCOMPARE(manager->retryCount(), 0);
        // Looks at requests to any path: waiting for a sign-in must not make the manager sign in
        // by itself.
        QCOMPARE(m_backend->requests().size(), 0);
    }

    void resignAndTerminateStoreThenUpload()
    {
        signIn();
        auto manager = makeManager();
        manager->trackAnalytics("app_launch");
        // Both halves matter: the event is stored in case the process ends before the upload does,
        // and the upload is started as well, though one event is less than a batch.
        manager->applicationWillResignOrTerminate();
        QCOMPARE(eventNames(storedEvents(*manager)), QStringList({"app_launch"}));
        QVERIFY(attemptEnds(*manager));
        QCOMPARE(eventNames(m_backend->receivedEvents()), QStringList({"app_launch"}));
        // Once the upload has succeeded the stored copy must go, or the next launch would load the
        // event and send it a second time.
        QVERIFY(nothingStored(*manager));
    }
};

QTEST_GUILESS_MAIN(TelemetryManagerTest)
#include "TelemetryManagerTest.moc"
