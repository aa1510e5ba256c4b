/*
 * Tests the model behind the memory settings screen against a real store, then draws the screen
 * itself from QML. The model works on the shared memory manager, so the tests change data on one
 * side and check it on the other, partly with raw SQL. Listing, filtering, deleting and adding are
 * checked on the model alone, as are the way back to the settings and the wording of relative
 * times. A manual clock provides the times that decide the order of the list and the ages shown.
 */
#include "../data/StoreFixture.h"
#include "ConsoleCapture.h"

#include "App/AppState.h"
#include "Core/Data/Memory.h"
#include "Core/Memory/MemoryManager.h"
#include "Core/Services/Clock.h"
#include "Features/Settings/MemorySettingsModel.h"
#include "Shared/RelativeTimeText.h"
#include "Shared/SymbolIcons.h"

#include <QDir>
#include <QFontDatabase>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtTest>
#include <chrono>

using namespace std::chrono_literals;

namespace {

// Joins the title and count of each chip, for example 'Facts' and 2 to 'Facts 2', so that one
// comparison covers the titles, the counts and their order.
QStringList chipTitles(const MemorySettingsModel& model)
{
    QStringList titles;
    for (const QVariant& chip : model.filterChips()) {
        const QVariantMap map = chip.toMap();
        titles << QStringLiteral("%1 %2").arg(map.value("title").toString()).arg(map.value("count").toInt());
    }
    return titles;
}

// Reads the contents through the list model's role, as a view does, so the result has the
// displayed order and respects the current filter.
QStringList rows(MemorySettingsModel& model)
{
    QStringList contents;
    for (int i = 0; i < model.memories()->rowCount(); ++i)
        contents
            << model.memories()->data(model.memories()->index(i), MemoryListModel::ContentRole).toString();
    return contents;
}

} // namespace

class MemorySettingsTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        Clock::install(&m_clock);
        m_store.emplace();
        MemoryManager::shared().setModelContext(m_store->context());
    }
    void cleanup()
    {
        // The manager drops the context before the store behind it is destroyed, so it never holds
        // a pointer to a dead one.
        MemoryManager::shared().setModelContext(nullptr);
        m_store.reset();
        Clock::install(nullptr);
    }

    void listsFiltersAndDeletes()
    {
        // The model is created while the store is empty and must pick up the memories added later
        // through the manager.
        MemorySettingsModel model;
        QVERIFY(!model.hasMemories());
        QCOMPARE(chipTitles(model), QStringList{"All 0"});

        MemoryManager& manager = MemoryManager::shared();
        QVERIFY(manager.addMemory("User codes in Rust", MemoryCategory::fact, {}, false));
        // A minute between the entries gives each its own time, which fixes the newest-first order
        // and yields the '2 minutes ago' checked further down.
        m_clock.advance(1min);
        QVERIFY(manager.addMemory("User is moving to Porto", MemoryCategory::context, {}, false));
        m_clock.advance(1min);
        QVERIFY(manager.addMemory("User plays chess", MemoryCategory::fact, {}, false));
        // The list follows the store, newest first; chips only for categories that hold memories.
        QVERIFY(model.hasMemories());
        QCOMPARE(rows(model),
                 (QStringList{"User plays chess", "User is moving to Porto", "User codes in Rust"}));
        QCOMPARE(chipTitles(model), (QStringList{"All 3", "Facts 2", "Context 1"}));

        model.selectCategory(int(MemoryCategory::context));
        QCOMPARE(rows(model), QStringList{"User is moving to Porto"});
        QCOMPARE(chipTitles(model),
                 (QStringList{"All 3", "Facts 2", "Context 1"})); // counts over all memories
        // Index 2 is the Context chip, after 'All' and 'Facts'.
        QVERIFY(model.filterChips().at(2).toMap().value("isSelected").toBool());

        // Deleting the category's last memory: its chip goes, "All" stays to clear the filter.
        model.requestDelete(0);
        QVERIFY(model.showDeleteConfirmation());
        model.confirmDelete();
        QVERIFY(!model.showDeleteConfirmation());
        // The filter stays on the emptied category, so the list is empty although two memories
        // remain in the store.
        QCOMPARE(rows(model), QStringList{});
        QCOMPARE(chipTitles(model), (QStringList{"All 2", "Facts 2"}));
        QCOMPARE(m_store->rawCount("SELECT count(*) FROM memories"), 2);
        // -1 selects no category and so shows all memories.
        model.selectCategory(-1);
        QCOMPARE(rows(model).size(), 2);

        // Details: use count only from one use on; the time relative to now.
        auto* list = model.memories();
        QCOMPARE(list->data(list->index(1), MemoryListModel::UseCountRole).toString(), QString());
        // Differs from the stored text in case, in the trailing space and in category, yet adds no
        // row. It counts as a use of the existing memory, which remains under 'Facts'.
        QVERIFY(manager.addMemory("user codes in rust ", MemoryCategory::personal, {}, false)); // a repeat
        model.refresh();
        QCOMPARE(list->data(list->index(1), MemoryListModel::UseCountRole).toString(), "Used 1x");
        // The memory was added two clock minutes ago, and the repeat has not changed that: the age
        // still counts from the first time, and the row keeps its place.
        QCOMPARE(list->data(list->index(1), MemoryListModel::UpdatedRole).toString(), "2 minutes ago");
        QCOMPARE(list->data(list->index(1), MemoryListModel::CategoryNameRole).toString(), "Facts");
        QCOMPARE(list->data(list->index(1), MemoryListModel::IconRole).toString(),
                 SymbolIcons::glyph("lightbulb.fill"));
    }

    void addSheetRules()
    {
        ConsoleCapture console;
        MemorySettingsModel model;
        model.openAddSheet();
        QVERIFY(model.isAddingMemory());
        QCOMPARE(model.newMemoryCategory(), int(MemoryCategory::fact));

        struct Case {
            QString text;
            bool canSave;
        };
        // Spaces and tabs alone do not enable Save, but line breaks do. Saving trims line breaks
        // too, so '\n\n' becomes empty at that point and is not stored.
        for (const Case& c : {Case{"", false}, Case{" \t ", false}, Case{"\n\n", true}, Case{" x ", true}}) {
            model.setNewMemoryContent(c.text);
            QCOMPARE(model.canSave(), c.canSave);
        }
        // Only line breaks: Save is enabled but does nothing.
        model.setNewMemoryContent("\n\n");
        model.saveNewMemory();
        QVERIFY(model.isAddingMemory());
        QVERIFY(!model.hasMemories());

        model.setNewMemoryCategory(int(MemoryCategory::preference));
        model.setNewMemoryContent("  I like jazz\n");
        model.saveNewMemory();
        QVERIFY(!model.isAddingMemory());
        // A successful save clears the text and returns the category to its default, fact.
        // Cancelling, tested below, clears only the text.
        QCOMPARE(model.newMemoryContent(), QString());
        QCOMPARE(model.newMemoryCategory(), int(MemoryCategory::fact));
        QCOMPARE(rows(model), QStringList{"I like jazz"});
        // Memories from the sheet are marked as added by hand, unlike those passed to the manager
        // with false elsewhere in these tests.
        QCOMPARE(m_store->rawCount("SELECT isManuallyAdded FROM memories"), 1);
        QCOMPARE(m_store->raw("SELECT category FROM memories").first().toString(), "preference");

        // The same text in another case: no new row, one more use; the sheet closes.
        model.openAddSheet();
        // The category is back at fact while the stored memory is a preference, so the match
        // ignores the category as well as the case.
        model.setNewMemoryContent("I LIKE JAZZ");
        model.saveNewMemory();
        QVERIFY(!model.isAddingMemory());
        QCOMPARE(rows(model).size(), 1);
        QCOMPARE(model.memories()->data(model.memories()->index(0), MemoryListModel::UseCountRole).toString(),
                 "Used 1x");

        // Cancel empties the text and keeps the category.
        model.openAddSheet();
        model.setNewMemoryCategory(int(MemoryCategory::relationship));
        model.setNewMemoryContent("draft");
        model.cancelAdd();
        QVERIFY(!model.isAddingMemory());
        QCOMPARE(model.newMemoryContent(), QString());
        QCOMPARE(model.newMemoryCategory(), int(MemoryCategory::relationship));

        // Without a store context: logged, the sheet keeps its text.
        MemoryManager::shared().setModelContext(nullptr);
        model.openAddSheet();
        model.setNewMemoryContent("I live in Lyon");
        model.saveNewMemory();
        // After a failed save the sheet stays open, so the user can try again without typing the
        // text anew.
        QVERIFY(model.isAddingMemory());
        QCOMPARE(model.newMemoryContent(), "I live in Lyon");
        QVERIFY(!console.lines().filter("[MemorySettings] Failed to save: ").isEmpty());
    }

    // The way back leads to the settings no matter which screen was shown before the memory
    // screen.
    void backReturnsToSettings_data()
    {
        QTest::addColumn<AppState::Screen>("from");
        QTest::newRow("from settings") << AppState::Screen::settings;
        QTest::newRow("from chat") << AppState::Screen::chat;
        QTest::newRow("from the model hub") << AppState::Screen::modelHub;
    }
    void backReturnsToSettings()
    {
        QFETCH(AppState::Screen, from);
        AppState state;
        MemorySettingsModel model;
        // The application's handling of the screen's request.
        connect(&model, &MemorySettingsModel::backRequested, &state, &AppState::returnFromMemoryScreen);
        // Shows the starting screen first so that it is the previous one. For the chat and the
        // model hub, a plain step back would end there and fail the check.
        state.showScreen(from);
        state.showScreen(AppState::Screen::memorySettings);
        model.goBack();
        QCOMPARE(state.currentScreen(), AppState::Screen::settings);
    }

    // The text names the largest unit that fits, rounded down: 150 seconds are 2.5 minutes and
    // give '2 minutes ago', and 15 days give '2 weeks ago'. A negative value lies in the future
    // and reads 'in ...'.
    void relativeTimes_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("text");
        QTest::newRow("now") << qint64(0) << "0 seconds ago";
        QTest::newRow("one second") << qint64(1) << "1 second ago";
        QTest::newRow("minutes") << qint64(150) << "2 minutes ago";
        QTest::newRow("one hour") << qint64(3600) << "1 hour ago";
        QTest::newRow("days") << qint64(3 * 86400 + 5) << "3 days ago";
        QTest::newRow("weeks") << qint64(15 * 86400) << "2 weeks ago";
        QTest::newRow("future") << qint64(-7200) << "in 2 hours";
    }
    void relativeTimes()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, text);
        // The present is passed in as a fixed UTC time, so neither the clock nor the time zone of
        // the machine affects the result.
        const QDateTime now(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
        QCOMPARE(relativeTimeText(now.addSecs(-secondsAgo), now), text);
    }

    void screenDrawsOffscreen()
    {
        // The style must be chosen before any Qt Quick Controls are loaded; a later call has no
        // effect.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        // Without the symbol font the icons would have no proper glyphs, and the pictures would be
        // worthless even if the other checks passed.
        QVERIFY(QFontDatabase::families().contains(SymbolIcons::fontFamily()));
        MemoryManager& manager = MemoryManager::shared();
        // One memory for each category, the first long enough to need several lines at this window
        // width.
        const QList<std::pair<QString, MemoryCategory>> samples = {
            {"User's name is Mira and she works as a nurse at the children's hospital in Lisbon, mostly on "
             "night "
             "shifts, which is why she often writes late in the evening",
             MemoryCategory::personal},
            {"User prefers concise answers with code examples", MemoryCategory::preference},
            {"User is building a budgeting app in Rust", MemoryCategory::fact},
            {"User is preparing for a half marathon in May", MemoryCategory::context},
            {"User's sister Ana lives in Porto", MemoryCategory::relationship},
        };
        for (const auto& [content, category] : samples) {
            m_clock.advance(7min);
            QVERIFY(manager.addMemory(content, category, {}, false));
        }
        // Repeats the second sample, so one entry gets a use count to display and the total stays
        // at five.
        QVERIFY(manager.addMemory("User prefers concise answers with code examples", MemoryCategory::fact, {},
                                  false));
        m_clock.advance(2h);

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Quorlin.Settings\n"
                          "ApplicationWindow { width: 720; height: 560; visible: true\n"
                          "  MemorySettingsView { anchors.fill: parent } }",
                          QUrl());
        // The window is declared after the engine and the component, so it is destroyed before
        // them.
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        QVERIFY(window);
        // Waits until the window is on screen, since grabbing it earlier could give an empty
        // picture.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* list = window->findChild<QQuickItem*>("memoryList");
        QVERIFY(list && list->isVisible());
        QVERIFY(!window->findChild<QQuickItem*>("emptyState")->isVisible());
        QCOMPARE(list->property("count").toInt(), 5);
        const QString folder = qEnvironmentVariable("QUORLIN_BUILD_DIR") + "/screenshots";
        // Saving an image does not create missing folders, so the folder is made first.
        QDir().mkpath(folder);
        QVERIFY(window->grabWindow().save(folder + "/memory-settings.png"));

        // The add sheet over the list.
        auto* view = window->findChild<QQuickItem*>("memorySettingsView");
        // Takes the model that the view itself uses, so opening the sheet from here changes what
        // is drawn without simulated clicks.
        auto* viewModel = view->property("viewModel").value<MemorySettingsModel*>();
        viewModel->openAddSheet();
        viewModel->setNewMemoryContent("User's favourite editor is Helix");
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Looked up as a plain QObject because popups in Qt Quick Controls are not items, and a
        // search for QQuickItem would not find one.
        auto* sheet = window->findChild<QObject*>("addMemorySheet");
        QVERIFY(sheet && sheet->property("visible").toBool());
        QVERIFY(window->grabWindow().save(folder + "/memory-settings-add.png"));
    }

private:
    ManualClock m_clock;
    std::optional<StoreFixture> m_store;
};

QTEST_MAIN(MemorySettingsTest)
#include "MemorySettingsTest.moc"
