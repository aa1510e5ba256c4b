/*
 * Checks that settings and other files survive failed writes, and that clocks, notifications and
 * paths behave as their callers expect. The file tests prepare a known file in a temporary folder,
 * cause a fault, and then compare the file's bytes, the folder's entries and the reported problem.
 * Faults come from a small full volume, an injected error number or removed permissions, and are
 * undone before the temporary folder is deleted. Timer tests use either a clock moved by hand or
 * the system clock with a real event loop, and posted notifications are observed through signal
 * spies.
 */
#include "ConsoleCapture.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/AtomicFile.h"
#include "Core/Services/Clock.h"
#include "Core/Services/NotificationCenter.h"
#include "Core/Services/UserDefaults.h"
#include "FileSystemFaults.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

#include <sys/stat.h>

namespace {

QByteArray contents(const QString& path)
{
    // The marker text keeps an unreadable file distinct from an empty one, so a comparison with
    // expected bytes cannot confuse the two.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // A failed check returns only from this helper. The test is marked as failed, but its caller
    // carries on. Closing in the destructor flushes the bytes before the caller goes on.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

QStringList entries(const QString& folder)
{
    // Hidden entries are included so that a leftover temporary file with a leading dot would be
    // seen. The fixed sort order lets callers compare whole lists; it is case-sensitive, so
    // "Quorlin.json" comes before "filler".
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// The problem texts the settings store posted.
QStringList postedProblems(const QSignalSpy& spy)
{
    // Argument 0 of the signal is the notification name and argument 2 the user info map. Posts
    // with other names are passed over. An empty string in the result means that an earlier
    // problem was cleared.
    QStringList problems;
    for (const QList<QVariant>& args : spy) {
        if (args.at(0).toString() == Notifications::settingsProblemChanged)
            problems << args.at(2).toMap().value("problem").toString();
    }
    return problems;
}

} // namespace

// Tells the test, through a signal it can wait for, that a timer fired and on which thread.
class Beacon : public QObject {
    Q_OBJECT
public:
    void fire(const QString& name)
    {
        // The thread must be compared here, inside the callback, because whoever receives the
        // signal sees only its arguments. The application object lives on the main thread and
        // serves as the reference.
        emit fired(name, QThread::currentThread() == QCoreApplication::instance()->thread());
    }
signals:
    void fired(const QString& name, bool onMainThread);
};

// The tests have no common fields, but the notification centre, the current clock and the injected
// file fault are shared by the whole process. A test must therefore undo its faults and create its
// spy just before the action it watches.
class ServicesTest : public QObject {
    Q_OBJECT
private slots:
    void defaultsKeepValueTypesAcrossReload()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        {
            // The inner scope destroys this store before the next one opens the file, so the
            // values checked below come from disk and not from memory.
            UserDefaults d(path);
            d.setValue("flag", true);
            d.setValue("count", 600);
            d.setValue("ratio", 0.25);
            // Whole doubles are the hard case: JSON has one number type, and a plain 4 would come
            // back as an integer.
            d.setValue("whole", 4.0);
            d.setValue("wholeFloat", 2.0f);
            d.setValue("nested", QVariantMap{{"width", 320.0}, {"count", 3}});
            d.setValue("name", QStringLiteral("text"));
            // The length is given because the literal starts with a zero byte, where the
            // constructor would otherwise stop. The byte 0xff never occurs in UTF-8, so the value
            // cannot pass as ordinary text.
            d.setValue("blob", QByteArray("\x00\x01\xff", 3));
            d.setValue("boolText", QStringLiteral("true"));
        }
        UserDefaults d(path);
        QCOMPARE(d.value("flag").typeId(), QMetaType::Bool);
        // isBool asks for the stored type, not for something convertible: neither the text "true"
        // nor the number 600 counts.
        QVERIFY(d.isBool("flag"));
        QVERIFY(!d.isBool("boolText"));
        QVERIFY(!d.isBool("count"));
        QCOMPARE(d.integerValue("count"), 600);
        QCOMPARE(d.value("ratio").toDouble(), 0.25);
        // Whole doubles stay doubles; integers stay integers.
        QCOMPARE(d.value("whole").typeId(), QMetaType::Double);
        QCOMPARE(d.value("whole").toDouble(), 4.0);
        QCOMPARE(d.value("wholeFloat").typeId(), QMetaType::Double);
        QCOMPARE(d.value("nested").toMap().value("width").typeId(), QMetaType::Double);
        // The value went in as an int, but integers come back as 64-bit, also inside nested maps.
        QCOMPARE(d.value("nested").toMap().value("count").typeId(), QMetaType::LongLong);
        QCOMPARE(d.value("count").typeId(), QMetaType::LongLong);
        QCOMPARE(d.stringValue("name"), QStringLiteral("text"));
        QCOMPARE(d.dataValue("blob"), QByteArray("\x00\x01\xff", 3));
        QVERIFY(!d.contains("missing"));
        QCOMPARE(d.boolValue("missing"), false);
        d.remove("flag");
        // The first store is still alive here, so the removal must already have reached the file
        // and cannot wait for the destructor.
        QVERIFY(!UserDefaults(path).contains("flag"));
    }

    void damagedDefaultsFileIsKeptAside()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{ not json");
        // Closing flushes the text; otherwise the store could find an empty file.
        f.close();
        ConsoleCapture console;
        UserDefaults d(path);
        QVERIFY(!d.contains("anything"));
        // The unreadable contents are kept under a second name, so starting with empty settings
        // does not destroy them.
        QVERIFY(QFile::exists(path + ".damaged"));
        QCOMPARE(console.lines().size(), 1);
    }

    void settingsSurviveAFullVolume()
    {
        QTemporaryDir dir;
        const QString volume = dir.filePath("volume");
        QVERIFY(QDir().mkpath(volume));
        QString why;
        // Mounting may be impossible where the test runs, so the test is then skipped with the
        // reason instead of failing.
        if (!FileSystemFaults::mountSmallVolume(volume, 256 * 1024, &why))
            QSKIP(qPrintable(why));
        // Locals are destroyed in reverse order, so the volume is unmounted before the temporary
        // folder that contains it is removed, even when a check returns early.
        const auto unmount = qScopeGuard([&] { FileSystemFaults::unmount(volume); });

        const QString path = volume + "/Quorlin.json";
        UserDefaults d(path);
        d.setValue("hasCompletedOnboarding", true);
        d.setValue("idleTimeoutSeconds", 600);
        // The reference copy is taken after both settings are stored and before the volume is
        // filled.
        const QByteArray before = contents(path);
        // Full but for a few pages: the new file starts to go out and then runs out of room.
        const QString filler = volume + "/filler";
        FileSystemFaults::fill(filler);
        // Frees 8192 bytes, far less than the 60000-byte blob needs, so the write can begin but
        // not finish.
        QVERIFY(QFile::resize(filler, QFileInfo(filler).size() - 8192));

        ConsoleCapture console;
        QSignalSpy posted(&NotificationCenter::shared(), &NotificationCenter::posted);
        d.setValue("blob", QByteArray(60000, 'q'));

        QCOMPARE(contents(path), before);
        // The partly written new file must be gone as well, or it would go on using up the little
        // room that is left.
        QCOMPARE(entries(volume), (QStringList{"Quorlin.json", "filler"}));
        QCOMPARE(console.lines().size(), 1);
        QVERIFY2(console.lines().at(0).startsWith("[UserDefaults] Settings not saved: cannot write " + path),
                 qPrintable(console.lines().at(0)));
        QVERIFY2(console.lines().at(0).contains("No space left on device"),
                 qPrintable(console.lines().at(0)));
        QVERIFY(d.problem().contains("No space left on device"));
        const QString failure = d.problem();
        // One failed save gives one post, carrying the same text that problem() returns.
        QCOMPARE(postedProblems(posted), QStringList{failure});
        // The next launch still finds every setting.
        UserDefaults next(path);
        // This store is loaded from the old file, which is complete, so it reports no problem of
        // its own.
        QVERIFY(next.problem().isEmpty());
        QVERIFY(next.boolValue("hasCompletedOnboarding"));
        QCOMPARE(next.integerValue("idleTimeoutSeconds"), 600);

        // With room again the next change is stored, the value kept in memory with it.
        QVERIFY(QFile::remove(filler));
        // Changing another key saves the whole store, so the blob whose save failed earlier goes
        // out with it.
        d.setValue("isOfflineMode", false);
        QVERIFY(d.problem().isEmpty());
        // The second post has an empty text, which tells listeners that the problem is over.
        QCOMPARE(postedProblems(posted), (QStringList{failure, QString()}));
        UserDefaults after(path);
        QCOMPARE(after.dataValue("blob").size(), 60000);
        QVERIFY(after.contains("isOfflineMode"));
    }

    void atomicWriteLeavesTheOldFileWhenAStepFails_data()
    {
        // The step travels as an int and is cast back to the enum where the fault is injected.
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("says");
        QTest::newRow("folder") << int(AtomicFile::Step::createFolder) << EACCES
                                << "cannot create the folder";
        QTest::newRow("temporary file")
            << int(AtomicFile::Step::createTemp) << ENOSPC << "cannot create a file in";
        QTest::newRow("write") << int(AtomicFile::Step::write) << ENOSPC << "cannot write";
        QTest::newRow("sync") << int(AtomicFile::Step::sync) << EIO << "cannot sync";
        // Some file systems report a full quota only on close, so an error there means that data
        // was not written and has the same wording as a failed write.
        QTest::newRow("close") << int(AtomicFile::Step::close) << EDQUOT << "cannot write";
        QTest::newRow("rename") << int(AtomicFile::Step::rename) << EROFS << "cannot replace";
    }
    void atomicWriteLeavesTheOldFileWhenAStepFails()
    {
        QFETCH(int, step);
        QFETCH(int, error);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString path = dir.filePath("downloaded_models.json");
        writeFile(path, "[\"old\"]");
        // A mode narrower than the usual 0644 shows below whether the replacement keeps the old
        // permissions or takes the defaults.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0600), 0);

        AtomicFile::injectFailure(AtomicFile::Step(step), error);
        const auto failed = AtomicFile::write(path, "[\"new\"]");
        // The fault is cleared before the first check. A failing check returns at once and would
        // otherwise leave the fault set for later tests.
        AtomicFile::clearFailure();
        // The result is an optional error text: a value means failure and an empty optional means
        // success.
        QVERIFY(failed);
        QVERIFY2(failed->contains(says), qPrintable(*failed));
        QVERIFY2(failed->contains(qt_error_string(error)), qPrintable(*failed));
        QCOMPARE(contents(path), QByteArray("[\"old\"]"));
        // Whichever step failed, no temporary file may stay beside the old one.
        QCOMPARE(entries(dir.path()), QStringList{"downloaded_models.json"});

        // Without the fault the same write replaces the file and keeps its permissions.
        QVERIFY(!AtomicFile::write(path, "[\"new\"]"));
        QCOMPARE(contents(path), QByteArray("[\"new\"]"));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask removes the file type bits that stat also puts into st_mode.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        QCOMPARE(entries(dir.path()), QStringList{"downloaded_models.json"});
    }

    void atomicWriteUpdatesTheFileALinkLeadsTo()
    {
        // app/Quorlin.json -> ../real/Quorlin.json (relative) -> <dir>/store/Quorlin.json (absolute)
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath("app")) && QDir().mkpath(dir.filePath("real")) &&
                QDir().mkpath(dir.filePath("store")));
        const QString target = dir.filePath("store/Quorlin.json");
        writeFile(target, "{\"old\": true}");
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0640), 0);
        QVERIFY(QFile::link(target, dir.filePath("real/Quorlin.json")));
        // symlink() stores its text as given, and a relative link is resolved from the folder that
        // holds it, here app, not from the working directory.
        QCOMPARE(::symlink("../real/Quorlin.json",
                           QFile::encodeName(dir.filePath("app/Quorlin.json")).constData()),
                 0);

        const QString path = dir.filePath("app/Quorlin.json");
        const auto failed = AtomicFile::write(path, "{\"new\": true}");
        QVERIFY2(!failed, qPrintable(failed.value_or(QString())));
        // Renaming a new file onto this path would replace the link with a regular file and leave
        // the real target outdated. The write must follow the chain first.
        QVERIFY(QFileInfo(path).isSymLink());
        // symLinkTarget() goes one step only, so the expected result is the middle link and not
        // the file in store.
        QCOMPARE(QFileInfo(path).symLinkTarget(), dir.filePath("real/Quorlin.json"));
        QVERIFY(QFileInfo(dir.filePath("real/Quorlin.json")).isSymLink());
        QVERIFY(!QFileInfo(target).isSymLink());
        QCOMPARE(contents(target), QByteArray("{\"new\": true}"));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0640));
        // No temporary file is left beside the link or the target.
        QCOMPARE(entries(dir.filePath("app")), QStringList{"Quorlin.json"});
        QCOMPARE(entries(dir.filePath("real")), QStringList{"Quorlin.json"});
        QCOMPARE(entries(dir.filePath("store")), QStringList{"Quorlin.json"});
    }

    void atomicWriteRefusesAReadOnlyFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("model_infos.json");
        writeFile(path, "{}");
        // Replacing a file by rename needs write permission on the folder, not on the file. The
        // system would let the rename through, so the refusal must come from a check of the file's
        // own mode.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0400), 0);
        std::optional<QString> failed;
        {
            // Root can write whatever the mode bits say, so in a run as root the mode alone would
            // not bring about the EACCES expected below. The block limits this to the one write.
            FileSystemFaults::OwnerPermissionsOnly asAUser;
            failed = AtomicFile::write(path, "{\"new\": 1}");
        }
        QVERIFY(failed);
        QVERIFY2(failed->startsWith("cannot replace " + path) && failed->contains(qt_error_string(EACCES)),
                 qPrintable(*failed));
        QCOMPARE(contents(path), QByteArray("{}"));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0400));
        QCOMPARE(entries(dir.path()), QStringList{"model_infos.json"});
    }

    void unreadableSettingsAreNeverWrittenOver_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        QTest::newRow("settings folder closed") << "folder" << qt_error_string(EACCES);
        QTest::newRow("settings file closed") << "file" << qt_error_string(EACCES);
        // Here the file can be opened but not parsed, so the cause is the word "damaged" and not a
        // system error text.
        QTest::newRow("damaged, nowhere to keep it aside") << "damaged"
                                                           << "damaged";
    }
    void unreadableSettingsAreNeverWrittenOver()
    {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        QTemporaryDir dir;
        const QString folder = dir.filePath("Quorlin");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/Quorlin.json";
        // The damaged text breaks off inside the word true, so it is readable but not valid JSON.
        const QByteArray stored = kind == "damaged" ? QByteArray("{\"hasCompletedOnboarding\": tr")
                                                    : QByteArray("{\"hasCompletedOnboarding\": true}");
        writeFile(path, stored);
        // Mode 0500 lets the folder be listed and its file be read, but nothing in it can be
        // created or renamed, so the damaged file cannot be set aside. Mode 0 blocks access
        // altogether.
        const mode_t closedMode = kind == "damaged" ? 0500 : 0;
        const QString closed = kind == "file" ? path : folder;
        QCOMPARE(::chmod(QFile::encodeName(closed).constData(), closedMode), 0);
        // Reopens the folder or file even if a check returns early. It runs before the temporary
        // folder is destroyed, which could not remove the contents of a closed folder.
        const auto reopen = qScopeGuard([&] { ::chmod(QFile::encodeName(closed).constData(), 0700); });

        ConsoleCapture console;
        {
            FileSystemFaults::OwnerPermissionsOnly asAUser;
            UserDefaults d(path);
            // The file may say true, but it could not be read, so the store falls back to false.
            QVERIFY(!d.boolValue("hasCompletedOnboarding"));
            // What onboarding writes at its end must not replace the unread file.
            d.setValue("hasCompletedOnboarding", true);
            d.setValue("idleTimeoutSeconds", 600);
            // The change is refused on disk but still holds in memory, so the running program sees
            // its own settings.
            QVERIFY(d.boolValue("hasCompletedOnboarding"));
            QVERIFY2(d.problem().contains(path) && d.problem().contains(cause), qPrintable(d.problem()));
        }
        // One line for the failed read, although two changes followed; they must not repeat the
        // report.
        QCOMPARE(console.lines().size(), 1);
        QVERIFY2(console.lines().at(0).startsWith("[UserDefaults] Cannot read the settings file " + path),
                 qPrintable(console.lines().at(0)));
        QVERIFY2(console.lines().at(0).contains(cause), qPrintable(console.lines().at(0)));
        // A closed folder also hides whether the file exists, so the report must name the denied
        // access and not claim that the file is missing.
        QVERIFY2(!console.lines().at(0).contains("does not exist"), qPrintable(console.lines().at(0)));
        ::chmod(QFile::encodeName(closed).constData(), 0700);
        QCOMPARE(contents(path), stored);
        // Neither a ".damaged" copy nor a temporary file may have been added.
        QCOMPARE(entries(folder), QStringList{"Quorlin.json"});
    }

    void manualClockRunsDueTimersInOrder()
    {
        ManualClock clock;
        QStringList fired;
        // The handle must be kept, since destroying it stops the timer.
        auto late = clock.schedule(std::chrono::seconds(5), [&] { fired << "late"; });
        auto early = clock.schedule(std::chrono::seconds(3), [&] { fired << "early"; });
        auto ticking = clock.repeat(std::chrono::seconds(2), [&] { fired << "tick"; });
        // Due at one second, this would be the first to fire, so its absence from the list proves
        // that cancelling works.
        auto cancelled = clock.schedule(std::chrono::seconds(1), [&] { fired << "cancelled"; });
        cancelled->cancel();
        const QDateTime start = clock.now();
        clock.advance(std::chrono::seconds(4));
        // In four seconds the ticks fall at 2 and 4 and early at 3. A timer due exactly at the end
        // still fires, while late waits for second 5.
        QCOMPARE(fired, QStringList({"tick", "early", "tick"}));
        QCOMPARE(clock.now(), start.addSecs(4));
        ticking.reset(); // a destroyed handle never fires
        clock.advance(std::chrono::seconds(10));
        // The clock goes from 4 to 14 seconds. Only late, due at 5, is added; the destroyed timer
        // would have ticked five more times.
        QCOMPARE(fired, QStringList({"tick", "early", "tick", "late"}));
        QCOMPARE(clock.pendingTimers(), 0);
    }

    void systemClockFiresOnTheMainThreadWhereverItIsScheduled()
    {
        Clock& clock = Clock::current();
        Beacon beacon;
        QSignalSpy fired(&beacon, &Beacon::fired);
        // Declared after the beacon and the spy, so the timers are destroyed first and no callback
        // can reach a beacon that is gone.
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
        // The main thread blocks here without running its event loop. Timers fire on that thread,
        // so none can fire before the reset and the cancel are done, and the first timer must
        // still be active below.
        worker.join();
        QVERIFY(fromWorker->isActive());
        QVERIFY(!cancelled->isActive());
        QStringList names;
        // The two signals may arrive in separate waits or in the same one, so the names are
        // rebuilt from everything recorded so far.
        while (!names.contains("worker") || !names.contains("last")) {
            // wait() runs the event loop until another signal arrives and returns false after five
            // seconds, so a lost timer fails the test instead of hanging it.
            QVERIFY(fired.wait(5000));
            names.clear();
            for (const QVariantList& call : std::as_const(fired)) {
                names.append(call.at(0).toString());
                QVERIFY(call.at(1).toBool()); // on the main thread
            }
        }
        // Exactly two, so neither the dropped nor the cancelled timer fired.
        QCOMPARE(names.size(), 2);
        // A one-shot timer becomes inactive once it has fired.
        QVERIFY(!fromWorker->isActive());
    }

    void notificationsCarryObjectAndUserInfo()
    {
        QSignalSpy spy(&NotificationCenter::shared(), &NotificationCenter::posted);
        // The second argument is the object the notification concerns, empty here. The map arrives
        // as argument 2 of the signal.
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
        // The expected path is built from the variable as this process sees it. Nothing in the
        // test sets it, so it depends on the environment of the run.
        QCOMPARE(AppPaths::weightsCache(), qEnvironmentVariable("XDG_DOCUMENTS_DIR") + "/huggingface/models");
        QCOMPARE(AppPaths::customModels(), AppPaths::applicationSupport() + "/CustomModels");
    }
};

// The QCoreApplication created here provides the event loop that delivers the system timers and
// the main thread that Beacon compares against.
QTEST_GUILESS_MAIN(ServicesTest)
#include "ServicesTest.moc"
