/*
 * Drives the shared download queue through adds, progress reports and finishes, then checks which
 * rows remain, their order and their state. Queue calls are only posted, so the cases call the
 * queue, let settle() deliver the changes and then read the rows. Time moves only through m_clock,
 * which init() installs and cleanup() takes out again. The queue outlives a single case, so init()
 * has to empty it first.
 */
#include "ConsoleCapture.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/Services/Clock.h"

#include <QtTest>

#include <thread>

using Status = DownloadItem::DownloadStatus;
using Type = DownloadItem::DownloadType;
using namespace std::chrono_literals;

// The download panel's rows: changes land on the main thread in call order,
// finished rows leave after their delay on the injectable clock.
class DownloadQueueTest : public QObject {
    Q_OBJECT

    ManualClock m_clock;
    DownloadQueueManager& q() { return DownloadQueueManager::shared(); }
    // Several passes, so that an event posted while another is handled can also land before the
    // caller reads the rows.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    // Copies the ids out, front row first, so init() can walk them while it changes the queue.
    QStringList ids()
    {
        QStringList out;
        for (const DownloadItem& d : q().downloads())
            out.append(d.id);
        return out;
    }

private slots:
    void init()
    {
        Clock::install(&m_clock);
        // Empty the list between cases.
        for (const QString& id : ids())
            q().markCompleted(id);
        settle();
        q().clearFinished();
        settle();
        // Ten seconds is past the longest removal delay used here (five), so timers left by
        // completed rows fire now and not in the middle of the case.
        m_clock.advance(10s);
        settle();
        QVERIFY(q().downloads().isEmpty());
    }
    // The clock is a member of this object, so the installed pointer must not outlive it.
    void cleanup() { Clock::install(nullptr); }

    void readdingAnIdGivesOneFreshRowAtTheFront()
    {
        ConsoleCapture console;
        q().addDownload("a", "Alpha", "o/a", Type::llm);
        q().addDownload("b", "Beta", "o/b", Type::imageGen);
        q().updateProgress("a", 0.4, "1 MB/s", "5s left");
        q().markFailed("a", "broken");
        settle();
        // The rows are b, a at this point. Adding "a" again replaces its failed row with a new one
        // in front, which gives a, b and takes progress from 0.4 back to 0.
        q().addDownload("a", "Alpha", "o/a", Type::llm);
        settle();
        QCOMPARE(ids(), (QStringList{"a", "b"}));
        const DownloadItem& a = q().downloads().first();
        QCOMPARE(a.status, Status::downloading);
        QCOMPARE(a.progress, 0.0);
        QVERIFY(!a.error);
        QVERIFY(q().isQueueVisible());
        QCOMPARE(q().activeDownloadCount(), 2);
        QVERIFY(console.contains("[DownloadQueue] Added: Alpha"));
        QVERIFY(console.contains("[DownloadQueue] Failed: Alpha - broken"));
    }

    void finishedRowsLeaveAfterTheirDelay()
    {
        ConsoleCapture console;
        for (const char* id : {"done", "stopped", "failed"})
            q().addDownload(id, QString(id).toUpper(), "o/x", Type::custom);
        q().markCompleted("done");
        q().markCancelled("stopped");
        q().markFailed("failed", "e");
        settle();
        QCOMPARE(q().downloads().at(2).progress, 1.0); // "done" was added first
        QVERIFY(!q().hasActiveDownloads());
        // One millisecond short of the three seconds after which a cancelled row leaves. The
        // completed row leaves at five, reached by the 2 s step below.
        m_clock.advance(2999ms);
        settle();
        QCOMPARE(ids().size(), 3);
        m_clock.advance(1ms);
        settle();
        QCOMPARE(ids(), (QStringList{"failed", "done"}));
        m_clock.advance(2s);
        settle();
        QCOMPARE(ids(), QStringList{"failed"}); // a failed row waits for clearFinished
        QVERIFY(q().isQueueVisible());
        m_clock.advance(1h);
        settle();
        QCOMPARE(ids(), QStringList{"failed"});
        q().clearFinished();
        settle();
        QVERIFY(ids().isEmpty());
        QVERIFY(!q().isQueueVisible());
        QVERIFY(console.contains("[DownloadQueue] Completed: DONE"));
        QVERIFY(console.contains("[DownloadQueue] Cancelled: STOPPED"));
    }

    void clearFinishedKeepsRunningRowsInOrder()
    {
        q().addDownload("d", "D", "o/d", Type::llm);
        q().addDownload("c", "C", "o/c", Type::llm);
        q().addDownload("b", "B", "o/b", Type::llm);
        q().addDownload("a", "A", "o/a", Type::llm);
        // No settle() between these three calls: they land in call order, so the clear already
        // sees both finished rows.
        q().markFailed("b", "x");
        q().markCompleted("c");
        q().clearFinished();
        settle();
        QCOMPARE(ids(), (QStringList{"a", "d"}));
        QVERIFY(q().isQueueVisible());
        // The completion's timer finds its row gone and removes nothing.
        m_clock.advance(5s);
        settle();
        QCOMPARE(ids(), (QStringList{"a", "d"}));
    }

    void lateReportsAndUnknownIds()
    {
        ConsoleCapture console;
        q().updateProgress("ghost", 0.5, "", "");
        q().markCompleted("ghost");
        q().markFailed("ghost", "x");
        q().markCancelled("ghost");
        settle();
        QVERIFY(q().downloads().isEmpty());
        QVERIFY(console.lines().isEmpty());
        // init() has run the clock past older timers, so zero shows that finishing an unknown id
        // starts none.
        QCOMPARE(m_clock.pendingTimers(), 0);

        // A report after the completion revives the row until its removal fires.
        q().addDownload("a", "A", "o/a", Type::llm);
        q().markCompleted("a");
        q().updateProgress("a", 1.5, "s", "r");
        settle();
        QCOMPARE(q().downloads().first().status, Status::downloading);
        QCOMPARE(q().downloads().first().progress, 1.5); // stored as reported
        m_clock.advance(5s);
        settle();
        QVERIFY(q().downloads().isEmpty());
        QVERIFY(!q().isQueueVisible());
    }

    // A download started again right after a completion keeps its new row.
    void restartedDownloadOutlivesTheOldRemoval()
    {
        q().addDownload("a", "A", "o/a", Type::llm);
        q().markCompleted("a");
        settle();
        // The first removal is due at 5 s. The restart comes at 4 s and the check at 6 s, when
        // that removal has passed without taking the new row.
        m_clock.advance(4s);
        q().addDownload("a", "A", "o/a", Type::llm);
        settle();
        m_clock.advance(2s);
        settle();
        QCOMPARE(ids(), QStringList{"a"});
        QCOMPARE(q().downloads().first().status, Status::downloading);

        // The old row's removal falls due while the restart is still on its way to the main thread.
        q().markCompleted("a");
        settle();
        // Settling before the clock moves would only repeat the case above; here the add is still
        // queued when the removal falls due.
        q().addDownload("a", "A", "o/a", Type::llm);
        m_clock.advance(5s);
        settle();
        QCOMPARE(ids(), QStringList{"a"});
        QCOMPARE(q().downloads().first().status, Status::downloading);
    }

    void reportsFromAnotherThreadKeepTheirOrder()
    {
        std::thread worker([this] {
            q().addDownload("w", "W", "o/w", Type::llm);
            for (int i = 1; i <= 100; ++i)
                q().updateProgress("w", i / 100.0, "", "");
        });
        // After the join all 101 calls have been posted, so settle() can deliver the last one, 100
        // / 100.0 = 1.0. A swapped order could leave a smaller value.
        worker.join();
        settle();
        QCOMPARE(q().downloads().first().progress, 1.0);
    }

    // Rows that differ only in name and speed compare equal, so a comparison does not notice a new
    // speed text. Progress of 0.5 against 0.6 does make them differ.
    void equalityLooksAtIdStatusAndProgress()
    {
        DownloadItem a{"x", "A", "m", Type::llm, Status::downloading, 0.5, "s", "r", std::nullopt, {}};
        DownloadItem b = a;
        b.name = "other";
        b.speed.clear();
        QVERIFY(a == b);
        b.progress = 0.6;
        QVERIFY(!(a == b));
        QCOMPARE(DownloadItem::typeRawValue(Type::imageGen), QStringLiteral("Image"));
    }
};

QTEST_GUILESS_MAIN(DownloadQueueTest)
#include "DownloadQueueTest.moc"
