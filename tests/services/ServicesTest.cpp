#include "ConsoleCapture.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/Clock.h"
#include "Core/Services/NotificationCenter.h"
#include "Core/Services/UserDefaults.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

// Tells the test, through a signal it can wait for, that a timer fired and on which thread.
class Beacon : public QObject {
    Q_OBJECT
public:
    void fire(const QString& name)
    {
        emit fired(name, QThread::currentThread() == QCoreApplication::instance()->thread());
    }
signals:
    void fired(const QString& name, bool onMainThread);
};

class ServicesTest : public QObject {
    Q_OBJECT
private slots:
    void defaultsKeepValueTypesAcrossReload()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        {
            UserDefaults d(path);
            d.setValue("flag", true);
            d.setValue("count", 600);
            d.setValue("ratio", 0.25);
            d.setValue("name", QStringLiteral("text"));
            d.setValue("blob", QByteArray("\x00\x01\xff", 3));
            d.setValue("boolText", QStringLiteral("true"));
        }
        UserDefaults d(path);
        QCOMPARE(d.value("flag").typeId(), QMetaType::Bool);
        QVERIFY(d.isBool("flag"));
        QVERIFY(!d.isBool("boolText"));
        QVERIFY(!d.isBool("count"));
        QCOMPARE(d.integerValue("count"), 600);
        QCOMPARE(d.value("ratio").toDouble(), 0.25);
        QCOMPARE(d.stringValue("name"), QStringLiteral("text"));
        QCOMPARE(d.dataValue("blob"), QByteArray("\x00\x01\xff", 3));
        QVERIFY(!d.contains("missing"));
        QCOMPARE(d.boolValue("missing"), false);
        d.remove("flag");
        QVERIFY(!UserDefaults(path).contains("flag"));
    }

    void damagedDefaultsFileIsKeptAside()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{ not json");
        f.close();
        ConsoleCapture console;
        UserDefaults d(path);
        QVERIFY(!d.contains("anything"));
        QVERIFY(QFile::exists(path + ".damaged"));
        QCOMPARE(console.lines().size(), 1);
    }

    void manualClockRunsDueTimersInOrder()
    {
        ManualClock clock;
        QStringList fired;
        auto late = clock.schedule(std::chrono::seconds(5), [&] { fired << "late"; });
        auto early = clock.schedule(std::chrono::seconds(3), [&] { fired << "early"; });
        auto ticking = clock.repeat(std::chrono::seconds(2), [&] { fired << "tick"; });
        auto cancelled = clock.schedule(std::chrono::seconds(1), [&] { fired << "cancelled"; });
        cancelled->cancel();
        const QDateTime start = clock.now();
        clock.advance(std::chrono::seconds(4));
        QCOMPARE(fired, QStringList({"tick", "early", "tick"}));
        QCOMPARE(clock.now(), start.addSecs(4));
        ticking.reset(); // a destroyed handle never fires
        clock.advance(std::chrono::seconds(10));
        QCOMPARE(fired, QStringList({"tick", "early", "tick", "late"}));
        QCOMPARE(clock.pendingTimers(), 0);
    }

    void systemClockFiresOnTheMainThreadWhereverItIsScheduled()
    {
        Clock& clock = Clock::current();
        Beacon beacon;
        QSignalSpy fired(&beacon, &Beacon::fired);
        std::unique_ptr<Clock::Timer> fromWorker, dropped, cancelled, last;
        std::thread worker([&] {
            fromWorker = clock.schedule(std::chrono::milliseconds(1), [&] { beacon.fire("worker"); });
            dropped = clock.schedule(std::chrono::milliseconds(1), [&] { beacon.fire("dropped"); });
            dropped.reset();
            cancelled = clock.repeat(std::chrono::milliseconds(1), [&] { beacon.fire("cancelled"); });
            cancelled->cancel();
            // Started after the others with the same delay, it fires after any of them could.
            last = clock.schedule(std::chrono::milliseconds(1), [&] { beacon.fire("last"); });
        });
        worker.join();
        QVERIFY(fromWorker->isActive());
        QVERIFY(!cancelled->isActive());
        QStringList names;
        while (!names.contains("worker") || !names.contains("last")) {
            QVERIFY(fired.wait(5000));
            names.clear();
            for (const QVariantList& call : std::as_const(fired)) {
                names.append(call.at(0).toString());
                QVERIFY(call.at(1).toBool()); // on the main thread
            }
        }
        QCOMPARE(names.size(), 2);
        QVERIFY(!fromWorker->isActive());
    }

    void notificationsCarryObjectAndUserInfo()
    {
        QSignalSpy spy(&NotificationCenter::shared(), &NotificationCenter::posted);
        NotificationCenter::shared().post(Notifications::networkStatusChanged, {}, {{"isConnected", false}});
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("networkStatusChanged"));
        QCOMPARE(spy.at(0).at(2).toMap().value("isConnected").toBool(), false);
    }

    void pathsFollowTheEnvironment()
    {
        const QString home = qEnvironmentVariable("HOME");
        QVERIFY(AppPaths::applicationSupport().startsWith(home));
        QVERIFY(AppPaths::applicationSupport().endsWith("/Quorlin"));
        QCOMPARE(AppPaths::weightsCache(), qEnvironmentVariable("XDG_DOCUMENTS_DIR") + "/huggingface/models");
        QCOMPARE(AppPaths::customModels(), AppPaths::applicationSupport() + "/CustomModels");
    }
};

QTEST_GUILESS_MAIN(ServicesTest)
#include "ServicesTest.moc"
