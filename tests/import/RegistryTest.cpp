/*
 * Drives the shared CustomModelManager through the document it keeps in UserDefaults and checks
 * the list in memory, the stored bytes and the console lines. Most tests write records under the
 * storage key, call loadFromDisk, act, and read the result back. The manager is one instance for
 * the whole run and does its start-up work once, so initTestCase stores its records before first
 * touching it, and the start-up test has to run before another test replaces the list. Qt Test
 * runs the slots in the order they are declared.
 */
#include "ConsoleCapture.h"
#include "Core/AI/CustomModelManager.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/AtomicFile.h"
#include "Core/Services/Clock.h"
#include "Core/Services/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cerrno>

namespace {

// storedFormRoundTrips compares this text with the id that toJson writes, so it must stay without
// braces.
const QString kKept = "11111111-2222-4333-8444-555555555555";
// No folder is made for this id, which is what turns its record into an orphan at start-up.
const QString kOrphan = "22222222-3333-4444-8555-666666666666";
const QString kBadStatus = "33333333-4444-4555-8666-777777777777";
const QString kKontext = "44444444-5555-4666-8777-888888888888";

// Builds a record in the stored form. lastUsedAt and errorMessage are left out, so loading has to
// cope without them. downloadedAt counts seconds from the start of 2001 in UTC, as
// storedFormRoundTrips shows.
QJsonObject record(const QString& id, const QString& repo, const QString& type,
                   const QString& status = "unknown")
{
    return {{"id", id},
            {"huggingFaceId", repo},
            {"displayName", repo + " (Custom)"},
            {"type", type},
            {"sizeBytes", 1000},
            {"downloadedAt", 0.0},
            {"loadStatus", status},
            {"capabilities", QJsonArray{"text-to-text"}}};
}

// Changes the stored document only. The manager's list stays as it was until loadFromDisk is
// called.
void storeRecords(const QJsonArray& records)
{
    UserDefaults::standard().setValue(CustomModelManager::storageKey,
                                      QJsonDocument(records).toJson(QJsonDocument::Compact));
}

// Returns bare file names, so a caller that opens one adds the folder. The start-up test expects
// exactly one, so the folder must hold none when the run begins.
QStringList keptAsideFiles()
{
    return QDir(AppPaths::applicationSupport())
        .entryList({"custom_models_v1-*.unreadable.json"}, QDir::Files);
}

} // namespace

// The registry of imported models: its stored form, start-up clean-up, the load outcomes and
// what survives a damaged document.
class RegistryTest : public QObject {
    Q_OBJECT

    QByteArray m_startDocument;
    // Start-up happens once, inside initTestCase, so its console lines are kept here for the next
    // slot to check.
    QStringList m_startLines;
    CustomModelManager& manager() { return CustomModelManager::shared(); }

private slots:
    void initTestCase()
    {
        // Written before the manager exists: its start-up reads them.
        QJsonObject kontext = record(kKontext, "owner/FLUX.1-Kontext-dev", "imageGen");
        // Without this key the capabilities have to be worked out from the type and the repository
        // name while loading.
        kontext.remove("capabilities");
        const QJsonArray records{record(kKept, "owner/kept", "text"), record(kOrphan, "owner/orphan", "text"),
                                 record(kBadStatus, "owner/bad", "text", "sleeping"), kontext};
        // Kept as raw bytes because the copy set aside is compared with it byte for byte.
        m_startDocument = QJsonDocument(records).toJson(QJsonDocument::Compact);
        UserDefaults::standard().setValue(CustomModelManager::storageKey, m_startDocument);
        // Only two of the four ids get a folder. The record with the bad status has none either,
        // but it is dropped earlier, while the records are read.
        for (const QString& id : {kKept, kKontext})
            QVERIFY(QDir().mkpath(AppPaths::customModels() + "/" + id));
        // The capture has to exist before the call below, or the start-up lines would be missed.
        ConsoleCapture console;
        manager();
        m_startLines = console.lines();
    }

    void startUpSkipsBadRecordsAndOrphans()
    {
        // Four records went in: one is unreadable and one is an orphan, which leaves two in their
        // stored order.
        QCOMPARE(manager().customModels().size(), 2);
        QCOMPARE(manager().customModels()[0].id, QUuid::fromString(kKept));
        const CustomModel kontext = manager().customModels()[1];
        QCOMPARE(kontext.capabilities, QStringList({"text-to-image", "image-to-image"}));
        QCOMPARE(m_startLines.size(), 4);
        QVERIFY(m_startLines[0].startsWith("[CustomModelManager] Skipped an unreadable record: "));
        QVERIFY(m_startLines[0].contains("loadStatus"));
        QVERIFY(m_startLines[1].startsWith("[CustomModelManager] Kept the unreadable registry at: "));
        // The count is taken after the unreadable record is skipped and before the orphan is
        // removed: 4 - 1 = 3.
        QCOMPARE(m_startLines[2], "[CustomModelManager] Loaded 3 custom models");
        QCOMPARE(m_startLines[3], "[CustomModelManager] Cleaned up 1 orphaned entries");

        // The original document is kept aside, byte for byte, before the clean-up saved over it.
        const QStringList kept = keptAsideFiles();
        QCOMPARE(kept.size(), 1);
        QFile copy(AppPaths::applicationSupport() + "/" + kept.first());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), m_startDocument);
        const QJsonArray saved =
            QJsonDocument::fromJson(UserDefaults::standard().dataValue(CustomModelManager::storageKey))
                .array();
        // The clean-up saves the shortened list, and the capabilities worked out while loading are
        // written with it.
        QCOMPARE(saved.size(), 2);
        QCOMPARE(saved[1].toObject().value("capabilities").toArray(),
                 QJsonArray({"text-to-image", "image-to-image"}));
    }

    void anUnreadableDocumentIsKeptAside()
    {
        // The file set aside at start-up is still there, so the test counts from here and not from
        // zero.
        const QStringList before = keptAsideFiles();
        UserDefaults::standard().setValue(CustomModelManager::storageKey, QByteArray("[{\"id\": "));
        // The name of the kept file is built from the clock: 2026-03-04 05:06:07 UTC gives
        // 20260304050607.
        ManualClock clock(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC));
        Clock::install(&clock);
        ConsoleCapture console;
        manager().loadFromDisk();
        // Taken out before the checks, because a failed check returns at once and the clock is a
        // local object.
        Clock::install(nullptr);
        QVERIFY(manager().customModels().isEmpty());
        QVERIFY(console.lines().first().startsWith("[CustomModelManager] Failed to load: "));
        QVERIFY(keptAsideFiles().contains("custom_models_v1-20260304050607.unreadable.json"));
        QCOMPARE(keptAsideFiles().size(), before.size() + 1);
        // A readable document loads again afterwards, so the failure leaves no lasting state in
        // the manager.
        storeRecords({record(kKept, "owner/kept", "text")});
        manager().loadFromDisk();
        QCOMPARE(manager().customModels().size(), 1);
    }

    void storedFormRoundTrips()
    {
        CustomModel m;
        m.id = QUuid::fromString(kKept);
        m.huggingFaceId = "owner/name";
        m.displayName = "name (Custom)";
        m.type = CustomModel::ModelType::vlm;
        // Too large for 32 bits, yet below 2^53, so a JSON number stored as a double holds it
        // exactly, down to the last 3 bytes.
        m.sizeBytes = (qint64(1) << 40) + 3;
        m.downloadedAt = QDateTime(QDate(2001, 1, 1), QTime(0, 0, 10), Qt::UTC);
        m.loadStatus = CustomModel::LoadStatus::broken;
        m.errorMessage = "it broke";
        m.capabilities = CustomModel::detectCapabilities(m.type, m.huggingFaceId);
        const QJsonObject json = m.toJson();
        QCOMPARE(json.value("id").toString(), kKept);
        QCOMPARE(json.value("downloadedAt").toDouble(), 10.0);
        // A time that was never set leaves its key out of the record.
        QVERIFY(!json.contains("lastUsedAt"));
        QCOMPARE(json.value("type").toString(), "vlm");
        QCOMPARE(CustomModel::fromJson(json), std::optional<CustomModel>(m));
    }

    void sizesAndCapabilities()
    {
        const auto sized = [](qint64 bytes) {
            CustomModel m;
            m.sizeBytes = bytes;
            return m.formattedSize();
        };
        // The unit changes at exactly 2^30 bytes. One byte less is still shown in MB and rounds up
        // to 1024.
        QCOMPARE(sized(1073741824), "1.0 GB");
        QCOMPARE(sized(1073741823), "1024 MB");
        QCOMPARE(sized(524288000), "500 MB");
        using T = CustomModel::ModelType;
        QCOMPARE(CustomModel::detectCapabilities(T::vlm, "a/b"),
                 QStringList({"image-to-text", "text-to-text"}));
        QCOMPARE(CustomModel::detectCapabilities(T::text, "a/b"), QStringList({"text-to-text"}));
        // The name is matched without regard to case, and it is the kontext part that adds
        // image-to-image; flux alone does not.
        QCOMPARE(CustomModel::detectCapabilities(T::imageGen, "a/flux-KONTEXT"),
                 QStringList({"text-to-image", "image-to-image"}));
        QCOMPARE(CustomModel::detectCapabilities(T::imageGen, "a/flux"), QStringList({"text-to-image"}));
        QCOMPARE(CustomModel::detectCapabilities(T::unknown, "a/b"), QStringList());
    }

    void loadOutcomesAreRecorded()
    {
        storeRecords({record(kKept, "owner/kept", "text")});
        manager().loadFromDisk();
        const QUuid id = QUuid::fromString(kKept);
        ManualClock clock;
        Clock::install(&clock);
        manager().updateLoadStatus(id, CustomModel::LoadStatus::working, std::nullopt);
        QCOMPARE(manager().model(id)->lastUsedAt, std::optional<QDateTime>(clock.now()));
        // Moving the clock makes a second time stamp distinguishable from the first.
        clock.advance(std::chrono::hours(1));
        manager().updateLoadStatus(id, CustomModel::LoadStatus::broken, QString("bad weights"));
        Clock::install(nullptr);
        const CustomModel broken = *manager().model(id);
        QCOMPARE(broken.loadStatus, CustomModel::LoadStatus::broken);
        QCOMPARE(broken.errorMessage, std::optional<QString>("bad weights"));
        // The broken outcome leaves lastUsedAt alone: it still holds the time of the working one,
        // an hour before the clock's present time.
        QCOMPARE(broken.lastUsedAt, std::optional<QDateTime>(clock.now().addSecs(-3600)));
        manager().loadFromDisk();
        QCOMPARE(*manager().model(id), broken); // saved at once

        // An outcome for an id that is not in the list must leave the stored bytes unchanged.
        const QByteArray stored = UserDefaults::standard().dataValue(CustomModelManager::storageKey);
        manager().updateLoadStatus(QUuid::createUuid(), CustomModel::LoadStatus::working, std::nullopt);
        QCOMPARE(UserDefaults::standard().dataValue(CustomModelManager::storageKey), stored);
    }

    void deleteRemovesTheRecordEvenWithoutItsFolder()
    {
        storeRecords({record(kKept, "owner/kept", "text"), record(kOrphan, "owner/orphan", "text")});
        manager().loadFromDisk();
        QDir(CustomModelManager::folderOf(QUuid::fromString(kOrphan))).removeRecursively();
        // The nested folder makes sure that deletion removes a whole tree and not just an empty
        // folder.
        QVERIFY(QDir().mkpath(CustomModelManager::folderOf(QUuid::fromString(kKept)) + "/sub"));
        ConsoleCapture console;
        // Loops over a copy, since deleteModel takes entries out of the manager's own list.
        for (const CustomModel& m : QList<CustomModel>(manager().customModels()))
            manager().deleteModel(m);
        QVERIFY(manager().customModels().isEmpty());
        QVERIFY(!QFileInfo::exists(CustomModelManager::folderOf(QUuid::fromString(kKept))));
        QCOMPARE(console.lines(), QStringList({"[CustomModelManager] Deleted: owner/kept",
                                               "[CustomModelManager] Deleted: owner/orphan"}));
        // Deleting the last model stores an empty array; the key is not removed.
        QCOMPARE(UserDefaults::standard().dataValue(CustomModelManager::storageKey), QByteArray("[]"));
    }

    void aFailedSaveIsLoggedAndReported()
    {
        // The injected error stays active until it is cleared. That happens before the checks, so
        // that a failed check cannot carry it into later saves.
        AtomicFile::injectFailure(AtomicFile::Step::write, ENOSPC);
        ConsoleCapture console;
        const bool saved = manager().saveToDisk();
        AtomicFile::clearFailure();
        QVERIFY(!saved);
        QVERIFY(console.lines().last().startsWith("[CustomModelManager] Failed to save: "));
        QVERIFY(manager().saveToDisk());
    }
};

QTEST_GUILESS_MAIN(RegistryTest)
#include "RegistryTest.moc"
