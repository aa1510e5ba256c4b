/*
 * Checks how the two privacy switches are read from UserDefaults at start-up and written back when
 * set. The table test stores values of several types and expects only real bools to count, with
 * private mode off and the cloud proxy on otherwise. The second test sets both switches and reads
 * them back through a fresh UserDefaults on the same file and through a second manager. Both tests
 * work on the standard defaults, so they remove the two keys first.
 */
#include "Core/Privacy/PrivacyManager.h"
#include "ConsoleCapture.h"
#include "Core/Services/UserDefaults.h"

#include <QtTest>

class PrivacyManagerTest : public QObject {
    Q_OBJECT
private slots:
    void startsFromStoredBools_data()
    {
        QTest::addColumn<QVariant>("storedPrivate"); // invalid: absent
        QTest::addColumn<QVariant>("storedProxy");
        QTest::addColumn<bool>("privateMode");
        QTest::addColumn<bool>("cloudProxy");
        QTest::newRow("nothing stored") << QVariant() << QVariant() << false << true;
        QTest::newRow("stored bools") << QVariant(true) << QVariant(false) << true << false;
        // The texts say the opposite of the defaults: converted to bools they would give true and
        // false, but the expected result is false and true. The numbers 1 and 0 below work the
        // same way.
        QTest::newRow("texts count as absent") << QVariant("true") << QVariant("false") << false << true;
        QTest::newRow("numbers count as absent") << QVariant(1) << QVariant(0) << false << true;
    }

    void startsFromStoredBools()
    {
        QFETCH(QVariant, storedPrivate);
        QFETCH(QVariant, storedProxy);
        QFETCH(bool, privateMode);
        QFETCH(bool, cloudProxy);
        UserDefaults& defaults = UserDefaults::standard();
        defaults.remove("privacy_mode_enabled");
        defaults.remove("use_cloud_proxy");
        // An invalid QVariant means the key stays removed, which is how the first row gets its
        // empty store.
        if (storedPrivate.isValid())
            defaults.setValue("privacy_mode_enabled", storedPrivate);
        if (storedProxy.isValid())
            defaults.setValue("use_cloud_proxy", storedProxy);

        // Has to start before the manager is created, since the line compared below is written
        // during creation.
        ConsoleCapture console;
        QObject owner;
        PrivacyManager* privacy = PrivacyManager::createDetached(&owner);
        QCOMPARE(privacy->isPrivateMode(), privateMode);
        QCOMPARE(privacy->useCloudProxy(), cloudProxy);
        const QString flag = [](bool b) {
            return b ? QStringLiteral("true") : QStringLiteral("false");
        }(privateMode);
        const QString proxy = cloudProxy ? QStringLiteral("true") : QStringLiteral("false");
        QCOMPARE(console.lines(),
                 QStringList{"[PrivacyManager] Initialized - Private: " + flag + ", CloudProxy: " + proxy});
        // Reading stores nothing: what was there stays as it was.
        QCOMPARE(defaults.value("privacy_mode_enabled"), storedPrivate);
        // For the first row this compares with an invalid QVariant, so writing the defaults back
        // at start-up would fail here.
        QCOMPARE(defaults.value("use_cloud_proxy"), storedProxy);
    }

    void assignmentsAreStoredAndSurviveARestart()
    {
        UserDefaults& defaults = UserDefaults::standard();
        defaults.remove("privacy_mode_enabled");
        defaults.remove("use_cloud_proxy");
        QObject owner;
        PrivacyManager* privacy = PrivacyManager::createDetached(&owner);

        ConsoleCapture console;
        privacy->setPrivateMode(true);
        QCOMPARE(console.lines(), QStringList{"[PrivacyManager] Private mode: ON"});
        QCOMPARE(defaults.value("privacy_mode_enabled"), QVariant(true));
        privacy->setUseCloudProxy(false);
        QCOMPARE(console.lines().size(), 1); // the proxy switch logs nothing
        QCOMPARE(defaults.value("use_cloud_proxy"), QVariant(false));

        // The file on disk, read by a new process, gives the same switches.
        UserDefaults reread(defaults.filePath());
        // The type is checked along with the value because a switch stored as text would be
        // ignored at the next start.
        QVERIFY(reread.isBool("privacy_mode_enabled") && reread.boolValue("privacy_mode_enabled"));
        QVERIFY(reread.isBool("use_cloud_proxy") && !reread.boolValue("use_cloud_proxy"));
        // The stored values, true and false, are the reverse of the defaults, so this manager can
        // only have them from the store.
        PrivacyManager* next = PrivacyManager::createDetached(&owner);
        QVERIFY(next->isPrivateMode());
        QVERIFY(!next->useCloudProxy());

        console.clear();
        privacy->setPrivateMode(false);
        QCOMPARE(console.lines(), QStringList{"[PrivacyManager] Private mode: OFF"});
    }
};

QTEST_GUILESS_MAIN(PrivacyManagerTest)
#include "PrivacyManagerTest.moc"
