/*
 * Checks how NetworkMonitor turns path reports into a connection state, console lines and
 * networkStatusChanged notifications, and how AppState turns those notifications into offline
 * mode. startMonitor gives a test its own monitor and a pointer to the source that feeds it;
 * deliver then pushes the queued reports through, so the outcome can be compared right away. The
 * AppState tests rely on the shared monitor instead, whose source is set to offline before the
 * first AppState exists.
 */
#include "Core/Network/NetworkMonitor.h"
#include "App/AppState.h"
#include "ConsoleCapture.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Services/NotificationCenter.h"
#include "FakePathSource.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Path reports reach the monitor through the event queue.
void deliver()
{
    // Handles the events already posted and returns without waiting. A check made between send and
    // this call would still see the old state.
    QCoreApplication::sendPostedEvents();
}

struct Monitored {
    // Not owned here: the source itself was moved into the monitor, so this pointer must not be
    // used once the monitor is gone.
    FakePathSource* source;
    std::unique_ptr<NetworkMonitor> monitor;
};

Monitored startMonitor(const NetworkPath& initial)
{
    auto source = std::make_unique<FakePathSource>(initial);
    // Taken before the move, after which the unique_ptr is empty.
    FakePathSource* raw = source.get();
    return {raw, std::make_unique<NetworkMonitor>(std::move(source))};
}

// The networkStatusChanged notifications posted while it lives.
class StatusSpy : public QObject {
public:
    // Checks the form of each notification as well as collecting it: no object, and an isConnected
    // entry that is a real bool. The center is shared, so other names are skipped.
    StatusSpy()
    {
        connect(&NotificationCenter::shared(), &NotificationCenter::posted, this,
                [this](const QString& name, const QVariant& object, const QVariantMap& info) {
                    if (name != Notifications::networkStatusChanged)
                        return;
                    QVERIFY(!object.isValid());
                    QCOMPARE(info.value("isConnected").typeId(), QMetaType::Bool);
                    values.append(info.value("isConnected").toBool());
                });
    }
    QList<bool> values;
};

} // namespace

class NetworkMonitorTest : public QObject {
    Q_OBJECT
signals:
    // Turns preload's plain callback into a signal, which QSignalSpy can count and wait for.
    void keychainReady();

private slots:
    void initTestCase()
    {
        // The app state's monitor starts on a machine that is offline.
        NetworkMonitor::useSourceForShared(std::make_unique<FakePathSource>(FakePathSource::offline()));
        // Stored tokens are read once, off this thread; the catalog refresh of a test
        // must not wait for them past the test's end.
        QSignalSpy ready(this, &NetworkMonitorTest::keychainReady);
        KeychainHelper::shared().preload(this, [this] { emit keychainReady(); });
        // The count is tested first because wait() only notices signals that arrive after it
        // starts; a callback that had already run would otherwise cost the full 20 seconds and
        // fail.
        QVERIFY(ready.count() == 1 || ready.wait(20000));
    }

    void appStateSwitchesOfflineWhenStartingOffline()
    {
        ConsoleCapture console;
        AppState state;
        // Still online here: the first report is queued and takes effect in deliver.
        QVERIFY(!state.isOfflineMode());
        deliver();
        QVERIFY(state.isOfflineMode());
        const int lost = console.indexOf("[NetworkMonitor] 📴 Internet disconnected");
        QVERIFY(lost >= 0);
        QCOMPARE(console.indexOf("[AppState] 📴 Network lost - enabling offline mode"), lost + 1);
    }

    // A first report of being online sets the connection type but is not a change, so nothing is
    // posted or logged. A first report of being offline is one, as the test above shows.
    void startingOnlineSaysNothing()
    {
        ConsoleCapture console;
        StatusSpy spy;
        Monitored m = startMonitor(FakePathSource::online(true));
        deliver();
        QVERIFY(m.monitor->isConnected());
        QCOMPARE(m.monitor->connectionType(), NetworkMonitor::ConnectionType::wifi);
        QVERIFY(spy.values.isEmpty());
        QVERIFY(console.lines().isEmpty());
    }

    void reportsEachChangeOnce()
    {
        Monitored m = startMonitor(FakePathSource::online(true));
        deliver();
        // Created after the first delivery, so only the later reports are counted. Two offline
        // reports and one online report must give the values false, true and two lines.
        ConsoleCapture console;
        StatusSpy spy;
        m.source->send(FakePathSource::offline());
        m.source->send(FakePathSource::offline());
        deliver();
        QVERIFY(!m.monitor->isConnected());
        QCOMPARE(m.monitor->connectionType(), NetworkMonitor::ConnectionType::unknown);
        m.source->send(FakePathSource::online(false, true));
        deliver();
        QCOMPARE(spy.values, (QList<bool>{false, true}));
        QCOMPARE(console.lines(), (QStringList{"[NetworkMonitor] 📴 Internet disconnected",
                                               "[NetworkMonitor] 📶 Internet connected (ethernet)"}));
    }

    void interfaceChangeAloneIsSilent()
    {
        Monitored m = startMonitor(FakePathSource::online(true));
        deliver();
        ConsoleCapture console;
        StatusSpy spy;
        // Shows that the change was noticed through its own signal, though connectivity stayed the
        // same and no notification was due.
        QSignalSpy typeChanges(m.monitor.get(), &NetworkMonitor::connectionTypeChanged);
        m.source->send(FakePathSource::online(false, true));
        deliver();
        QCOMPARE(m.monitor->connectionType(), NetworkMonitor::ConnectionType::ethernet);
        QCOMPARE(typeChanges.count(), 1);
        QVERIFY(spy.values.isEmpty());
        QVERIFY(console.lines().isEmpty());
    }

    void wifiWinsAndOtherInterfacesAreUnknown()
    {
        Monitored m = startMonitor(FakePathSource::offline());
        deliver();
        ConsoleCapture console;
        NetworkPath all = FakePathSource::online(true, true);
        all.usesCellular = true;
        m.source->send(all);
        deliver();
        QCOMPARE(m.monitor->connectionType(), NetworkMonitor::ConnectionType::wifi);
        // The step through offline is needed: moving straight from one interface to another is
        // silent, and the connected line with its type is written only on coming back online.
        m.source->send(FakePathSource::offline());
        m.source->send(FakePathSource::online()); // loopback or another kind of interface
        deliver();
        QCOMPARE(console.lines().constLast(),
                 QStringLiteral("[NetworkMonitor] 📶 Internet connected (unknown)"));
    }

    void reportAfterTheMonitorIsGoneDoesNothing()
    {
        Monitored m = startMonitor(FakePathSource::online());
        deliver();
        ConsoleCapture console;
        // Sent before the reset because the source may not be used afterwards; the report is then
        // still in the queue when its receiver disappears.
        m.source->send(FakePathSource::offline());
        m.monitor.reset(); // the queued report now has nobody to reach
        deliver();
        QVERIFY(console.lines().isEmpty());
    }

    void appStateFollowsTheNotification()
    {
        AppState state;
        deliver();
        ConsoleCapture console;
        // Posted directly, without the monitor. AppState reacts inside post, so no delivery is
        // needed before the check.
        NotificationCenter::shared().post(Notifications::networkStatusChanged, {}, {{"isConnected", false}});
        QVERIFY(state.isOfflineMode());
        QVERIFY(console.contains("[AppState] 📴 Network lost - enabling offline mode"));

        NotificationCenter::shared().post(Notifications::networkStatusChanged, {}, {{"isConnected", true}});
        QVERIFY(!state.isOfflineMode());
        QVERIFY(console.contains("[AppState] 📶 Network restored - disabling offline mode"));
        deliver(); // the catalog refresh ends; an empty catalog leaves offline mode off
        QVERIFY(!state.isOfflineMode());

        console.clear();
        // A missing entry, a text and a number must all be ignored. If they were converted to
        // bool, 0 would read as false and switch offline mode on.
        for (const QVariantMap& info :
             {QVariantMap{}, QVariantMap{{"isConnected", "false"}}, QVariantMap{{"isConnected", 0}}}) {
            NotificationCenter::shared().post(Notifications::networkStatusChanged, {}, info);
        }
        QVERIFY(!state.isOfflineMode());
        QVERIFY(console.lines().isEmpty());
    }
};

// A core application without a GUI is enough, since these tests need only the event queue.
QTEST_GUILESS_MAIN(NetworkMonitorTest)
#include "NetworkMonitorTest.moc"
