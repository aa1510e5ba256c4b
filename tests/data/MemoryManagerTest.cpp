/*
 * Checks how MemoryManager stores, counts and lists memories through the context it is given.
 * Statements go in by addMemory, which either creates a memory or counts a repeat on an existing
 * one, and the tests look at the result through fetchAllMemories, the console log and raw SQL on
 * the store. The manager is a single shared object, so its context is cleared around each test and
 * a test that needs one must set it first. A manual clock makes the times exact.
 */
#include "ConsoleCapture.h"
#include "StoreFixture.h"

#include "Core/Data/Memory.h"
#include "Core/Memory/MemoryManager.h"
#include "Core/Services/Clock.h"

#include <QSignalSpy>

#include <chrono>

using namespace std::chrono_literals;

class MemoryManagerTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        Clock::install(&m_clock);
        // The shared manager keeps its context between tests, so each one starts from the
        // unconfigured state.
        MemoryManager::shared().setModelContext(nullptr);
    }
    void cleanup()
    {
        // By now the test's own StoreFixture is already destroyed, since it was local to the slot.
        MemoryManager::shared().setModelContext(nullptr);
        Clock::install(nullptr);
    }

    void withoutAContextNothingIsStored()
    {
        // The store exists but is not handed to the manager, so the row count at the end shows
        // that nothing was written behind its back.
        StoreFixture store;
        MemoryManager& manager = MemoryManager::shared();
        QVERIFY(!manager.modelContext());
        MemoryFailure failure;
        QVERIFY(!manager.addMemory("I live in Lyon", MemoryCategory::personal, QUuid(), false, &failure));
        QCOMPARE(failure.error, std::optional(MemoryError::notConfigured));
        QVERIFY(!failure.description.isEmpty());
        // Emptied so that the next check sees what fetchAllMemories reports and not what addMemory
        // left.
        failure = {};
        QVERIFY(!manager.fetchAllMemories(&failure));
        QCOMPARE(failure.error, std::optional(MemoryError::notConfigured));
        QCOMPARE(store.rawCount("SELECT count(*) FROM memories"), 0);
    }

    void repeatsAreCountedOnTheFirstMemory()
    {
        StoreFixture store;
        MemoryManager& manager = MemoryManager::shared();
        QSignalSpy contextChanged(&manager, &MemoryManager::modelContextChanged);
        manager.setModelContext(store.context());
        // init() left the context null, so setting it is a single change.
        QCOMPARE(contextChanged.count(), 1);
        const QUuid source = QUuid::createUuid();

        ConsoleCapture console;
        QVERIFY(manager.addMemory("I like green tea", MemoryCategory::preference, source, false));
        // The repeats come ten seconds later, so the last access time can be told from the time of
        // creation.
        m_clock.advance(10s);
        // Other case and surrounding white space: a repeat, whatever the other arguments.
        QVERIFY(manager.addMemory("  I LIKE GREEN TEA\n", MemoryCategory::fact, QUuid(), true));
        QVERIFY(manager.addMemory("i like green tea", MemoryCategory::personal, QUuid(), true));
        // Inner white space or punctuation: a new memory.
        QVERIFY(manager.addMemory("I like  green tea", MemoryCategory::preference, source, false));
        QVERIFY(manager.addMemory("I like green tea!", MemoryCategory::preference, source, false));
        // Five calls give three lines: a repeat succeeds without logging. The dots are added even
        // when nothing was cut.
        QCOMPARE(console.lines(), (QStringList{"[MemoryManager] Added memory: I like green tea...",
                                               "[MemoryManager] Added memory: I like  green tea...",
                                               "[MemoryManager] Added memory: I like green tea!..."}));

        const auto all = manager.fetchAllMemories();
        QVERIFY(all);
        QCOMPARE(all->size(), 3);
        Memory* first = nullptr;
        // Found by its exact text, which also shows that the first spelling was kept and not
        // replaced by that of a repeat.
        for (Memory* memory : *all) {
            if (memory->content() == "I like green tea")
                first = memory;
        }
        QVERIFY(first);
        // Creation does not count as an access, so the two repeats give 2. Their category, source
        // and manual flag are dropped in favour of the first call's.
        QCOMPARE(first->accessCount(), 2);
        QCOMPARE(first->lastAccessedAt(), m_clock.now());
        QCOMPARE(first->category(), MemoryCategory::preference);
        QCOMPARE(first->sourceConversationId(), source);
        QVERIFY(!first->isManuallyAdded());

        // The count reaches the file with the next save.
        QVERIFY(store.context()->save());
        QCOMPARE(store.raw("SELECT accessCount FROM memories WHERE content = 'I like green tea'"),
                 QVariantList{2});
    }

    void fetchAllIsNewestFirst()
    {
        StoreFixture store;
        MemoryManager& manager = MemoryManager::shared();
        manager.setModelContext(store.context());
        const auto empty = manager.fetchAllMemories();
        // An empty store gives a filled optional holding an empty list; an unset optional is kept
        // for failure.
        QVERIFY(empty);
        QVERIFY(empty->isEmpty());
        for (const char* content : {"first memory", "second memory", "third memory"}) {
            QVERIFY(manager.addMemory(content, MemoryCategory::fact, QUuid(), false));
            // The step gives the memories different times, so newest first has just one possible
            // order.
            m_clock.advance(1s);
        }
        QStringList contents;
        const auto all = manager.fetchAllMemories();
        QVERIFY(all);
        for (const Memory* memory : *all)
            contents << memory->content();
        QCOMPARE(contents, (QStringList{"third memory", "second memory", "first memory"}));
    }

    void logLineCutsAfterFiftyCharacters_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("shown");
        const QString fifty = QString("0123456789").repeated(5);
        QTest::newRow("exactly fifty") << fifty << fifty;
        QTest::newRow("fifty-one") << fifty + "X" << fifty;
        QTest::newRow("short") << "tea"
                               << "tea";
        // 49 letters then a family emoji of seven code points: kept whole.
        const QString family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
        // The family is three emoji and two joiners, eight UTF-16 units, yet counts as one
        // character, the fiftieth. Cutting by QString length would split it; here 49 + 8 = 57
        // units are kept and "tail" is dropped.
        QTest::newRow("emoji at the cut")
            << QString(49, u'a') + family + "tail" << QString(49, u'a') + family;
    }
    void logLineCutsAfterFiftyCharacters()
    {
        QFETCH(QString, content);
        QFETCH(QString, shown);
        StoreFixture store;
        MemoryManager::shared().setModelContext(store.context());
        ConsoleCapture console;
        QVERIFY(MemoryManager::shared().addMemory(content, MemoryCategory::context, QUuid(), true));
        QCOMPARE(console.lines(), QStringList{"[MemoryManager] Added memory: " + shown + "..."});
    }

    void aFailedSavePassesTheStoreErrorOn()
    {
        StoreFixture store;
        MemoryManager::shared().setModelContext(store.context());
        // The trigger makes SQLite refuse inserts into memories, so the save fails inside the
        // store while the manager itself is configured properly.
        store.raw(
            "CREATE TRIGGER refuse BEFORE INSERT ON memories BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        ConsoleCapture console;
        MemoryFailure failure;
        QVERIFY(!MemoryManager::shared().addMemory("I work nights", MemoryCategory::personal, QUuid(), false,
                                                   &failure));
        // An unset error marks a failure that is not one of the manager's own; the description
        // then carries the store's text.
        QVERIFY(!failure.error);
        QVERIFY2(failure.description.contains("disk full"), qPrintable(failure.description));
        // The log line must follow a successful save, so a failed one leaves the console empty.
        QVERIFY(console.lines().isEmpty());
        // The memory stays in the context, unsaved.
        QVERIFY(store.context()->hasChanges());
        QCOMPARE(store.rawCount("SELECT count(*) FROM memories"), 0);
    }

    void aDestroyedContextIsNotUsed()
    {
        // Held by pointer so that the store can be destroyed in the middle of the test.
        auto store = std::make_unique<StoreFixture>();
        MemoryManager::shared().setModelContext(store->context());
        // The manager is not told, so it has to notice by itself that the context is gone, and
        // then answers as if none had been set.
        store.reset();
        MemoryFailure failure;
        QVERIFY(!MemoryManager::shared().addMemory("anything at all", MemoryCategory::fact, QUuid(), false,
                                                   &failure));
        QCOMPARE(failure.error, std::optional(MemoryError::notConfigured));
    }

private:
    // Not reset between tests; the order and access checks need just the steps made within a test.
    ManualClock m_clock;
};

// No GUI is needed, so a core application is enough. The .moc include below is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(MemoryManagerTest)
#include "MemoryManagerTest.moc"
