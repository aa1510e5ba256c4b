/*
 * Sends mouse and key events to one QML window and compares what its items show with the state
 * behind them: the engine, the model manager, the record files and the weights cache. initTestCase
 * first replaces the secret store, memory size, hub and runtime, then builds the window that all
 * the tests share. Items are looked up by name whenever they are needed, since cards move between
 * sections and menu items come and go. Each test leaves "tiny" not downloaded and the filters
 * cleared for the next. Slow or stalled hub scripts and the runtime's gates hold short-lived
 * states long enough to be checked.
 */
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Services/AppPaths.h"
#include "Features/ModelHub/PhysicalMemory.h"
#include "ImportFixtures.h"
#include "QmlProblems.h"
#include "ScriptedRuntime.h"
#include "WindowFixtures.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// The QML modules are static plugins that no C++ code here refers to. Without these lines they
// would not be registered, and the imports in the window's QML text would fail.
Q_IMPORT_QML_PLUGIN(Quorlin_ModelHubPlugin)
Q_IMPORT_QML_PLUGIN(Quorlin_DownloadPlugin)
Q_IMPORT_QML_PLUGIN(Quorlin_SharedPlugin)

using namespace ImportFixtures;
using WindowFixtures::find;
using C = MLXModel::ModelCategory;

namespace {

// The cast makes later arithmetic 64-bit: 16 * kGiB is 17179869184, which does not fit in 32 bits.
constexpr quint64 kGiB = quint64(1) << 30;
// One MiB, so the scripts divide it evenly: a quarter is 262144 bytes, or sixteen chunks of 16384.
constexpr int kWeightBytes = 1 << 20;
const QString kLongName = "Quill Writer Instruct with a name far too long for one line of its card, 8B";

MLXModel entry(const QString& id, const QString& name, const QString& hubId, C category)
{
    // An entry needs no repository on the fake hub to be listed; of the three used here, org/tiny
    // alone gets files. The size of 0.01 GB is what the delete alert later shows as 10 MB.
    MLXModel m;
    m.id = id;
    m.name = name;
    m.huggingFaceId = hubId;
    m.description = "A small model for tests";
    m.sizeGB = 0.01;
    m.contextLength = 4096;
    m.category = category;
    m.platforms = {"mac"};
    return m;
}

QString textOf(QQuickItem* item)
{
    // A null item reads as empty text, so a repeated check can go on trying until the item appears
    // instead of crashing.
    return item ? item->property("text").toString() : QString();
}

// The percentage a download shows: -1 when not shown.
int percentOf(const QString& text)
{
    // "25%" loses its last character and gives 25. "Done" and an empty text give -1, so checks
    // such as >= 20 or > 0 fail while no percentage is shown.
    return text.endsWith('%') ? text.chopped(1).toInt() : -1;
}

bool fileHolds(const QString& path, const QString& text)
{
    // A file that cannot be opened counts as not holding the text, so a record file that does not
    // exist means no record.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(text.toUtf8());
}

} // namespace

// The model hub screen with the download panel over it, driven through the window against
// the fake Hub: the catalog by tab and search, a download whose progress shows in its card
// and in the panel, cancel, a download to completion, and delete with the rule that keeps it
// disabled while the model downloads, loads or generates.
class HubDownloadWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Hub> m_hub;
    // The engine gets this same object in initTestCase; the test keeps its own pointer to open and
    // close the gates while the engine is using it.
    std::shared_ptr<ScriptedRuntime> m_runtime = std::make_shared<ScriptedRuntime>();
    // Declared before m_root because members are destroyed in reverse order, and QML objects have
    // to go before the engine that runs them.
    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_root;
    // Not owned: it is m_root seen as a window, and is valid until cleanupTestCase resets m_root.
    QQuickWindow* m_window = nullptr;

    // The result is null when nothing has the name, which the tests rely on to check that a
    // section, card or button is absent.
    QQuickItem* item(const QString& name) { return find(m_window->contentItem(), name); }
    QQuickItem* card(const QString& id) { return item("catalogCard_" + id); }
    QQuickItem* inCard(const QString& id, const QString& name) { return find(card(id), name); }
    QQuickItem* section(const QString& title) { return item("section_" + title); }
    // The search starts at the section's own item, so a card with the right id under another
    // heading does not count. A section that is not shown gives false.
    bool cardIn(const QString& title, const QString& id)
    {
        QQuickItem* s = section(title);
        return s && find(s, "catalogCard_" + id);
    }
    // Reads the button without a null check, so the card must be on screen. The symbol tells what
    // a click would do: "arrow.down" downloads, "xmark" cancels and "trash" asks to delete.
    QString actionSymbol(const QString& id)
    {
        return inCard(id, "cardActionButton")->property("symbol").toString();
    }
    bool actionActive(const QString& id)
    {
        return inCard(id, "cardActionButton")->property("active").toBool();
    }
    QString panelStatus() { return textOf(item("rowStatusText")); }
    QString panelMark()
    {
        QQuickItem* mark = item("rowMark");
        return mark ? mark->property("symbol").toString() : QString();
    }

    void click(QQuickItem* target, Qt::MouseButton button = Qt::LeftButton)
    {
        WindowFixtures::click(m_window, target, button);
    }
    // Keys go to the window, which passes them to the item with focus, so the target field has to
    // be clicked first.
    void type(const char* text)
    {
        for (const char* c = text; *c; ++c)
            QTest::keyClick(m_window, *c);
    }
    // A null area saves the whole window. A failed QVERIFY in here returns from this helper alone:
    // the test is marked as failed, but its caller carries on.
    void shoot(const QString& name, const QRect& area = {})
    {
        QImage picture = m_window->grabWindow();
        if (!area.isNull())
            picture = picture.copy(area);
        QVERIFY(picture.save(screenshotPath(name)));
    }
    QString folderOf(const QString& hubId) { return QDir(AppPaths::weightsCache()).filePath(hubId); }
    // True if any of three places knows the model, so the negated check proves all three have
    // forgotten it. The quotes make the match whole: "tiny" in quotes is not found inside
    // "org/tiny".
    bool recorded(const QString& id)
    {
        const QString support = AppPaths::applicationSupport();
        const QString quoted = '"' + id + '"';
        return ModelManager::shared().downloadedModels().contains(id) ||
               fileHolds(QDir(support).filePath("downloaded_models.json"), quoted) ||
               fileHolds(QDir(support).filePath("model_infos.json"), quoted);
    }
    // Nothing of a repository is left in the weights cache, partial or set aside.
    bool nothingLeftOf(const QString& owner)
    {
        // Takes the owner, such as "org", rather than a repository, so folders lying beside
        // org/tiny are seen as well. A missing owner folder lists as empty and passes.
        return QDir(folderOf(owner))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
            .isEmpty();
    }

private slots:
    // The problem recorder goes in first so that it also covers loading the QML. The store, memory
    // size, runtime and catalog are set before the window exists, so its first bindings already
    // see them.
    void initTestCase()
    {
        installQmlProblemRecorder();
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        PhysicalMemory::setProvider([] { return 16 * kGiB; });
        m_hub = std::make_unique<Hub>();
        writeTinyModel(m_hub->repo("org/tiny"), R"({"model_type":"qwen2"})", kWeightBytes);
        LLMEngine::shared().setRuntime(m_runtime);
        ModelManager::shared().applyCatalog({entry("tiny", "Tiny Chat", "org/tiny", C::chat),
                                             entry("seer", "Seer Vision", "org/seer", C::vision),
                                             entry("quill", kLongName, "org/quill", C::chat)});

        m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&m_engine);
        // The panel's layer as the window places it: 28 from the right, 100 from the bottom.
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Quorlin.ModelHub\n"
                          "import Quorlin.Download\n"
                          "ApplicationWindow { width: 1000; height: 900; visible: true\n"
                          "  ModelHubView { anchors.fill: parent }\n"
                          "  Item { anchors.fill: parent; anchors.rightMargin: 8; anchors.bottomMargin: 80\n"
                          "    DownloadQueueView { anchors.fill: parent } } }",
                          QUrl());
        // create() returns null when the QML text does not load, and errorString() then gives the
        // reason. The wait for exposure matters because clicks and screenshots need a window that
        // is really showing.
        m_root.reset(component.create());
        QVERIFY2(m_root, qPrintable(component.errorString()));
        m_window = qobject_cast<QQuickWindow*>(m_root.get());
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
    }

    // The window goes while both the QML engine and the recorder are still there, so problems
    // raised as it is torn down do not bypass the recorder.
    void cleanupTestCase()
    {
        m_root.reset();
        removeQmlProblemRecorder();
    }

    void theCatalogByTabAndSearch()
    {
        QTRY_VERIFY(cardIn("Available", "tiny"));
        QVERIFY(cardIn("Available", "seer") && cardIn("Available", "quill"));
        QVERIFY(!section("Downloading") && !section("Downloaded"));
        // A long name is cut to one line; the badges and the button stay inside the card.
        QQuickItem* quill = card("quill");
        QVERIFY(inCard("quill", "cardName")->property("truncated").toBool());
        QVERIFY(!inCard("seer", "cardName")->property("truncated").toBool());
        QQuickItem* button = inCard("quill", "cardActionButton");
        // The button's right edge, mapped into the card's coordinates, must stay at least 16
        // pixels short of the card's own right edge.
        QVERIFY(button->mapToItem(quill, QPointF(button->width(), 0)).x() <= quill->width() - 16);

        click(item("categoryTab_Vision"));
        // The wait covers the time the list takes to follow the tab. Once one filtered card has
        // gone, the others can be checked without waiting.
        QTRY_VERIFY(!card("tiny"));
        QVERIFY(cardIn("Available", "seer") && !card("quill"));
        click(item("categoryTab_All"));
        QTRY_VERIFY(card("tiny") && card("quill"));

        click(item("searchField"));
        // Capitals on purpose: the entry's id and name are "tiny" and "Tiny Chat", so a match
        // shows that the search ignores case.
        type("TINY");
        QTRY_VERIFY(!card("quill"));
        QVERIFY(cardIn("Available", "tiny") && !card("seer"));
        click(item("clearSearchButton"));
        QTRY_VERIFY(card("quill") && card("seer"));
        QVERIFY(!item("clearSearchButton"));
        QCOMPARE(textOf(item("searchField")), QString());
        // A recorded QML problem fails the test even if everything on screen looked right, and the
        // joined list becomes the failure message.
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }

    void aDownloadShowsInItsCardAndThePanelAndCancels()
    {
        // The weights come slowly, then stop a quarter of the way in: the download holds still.
        fakehub::RepoScript stall;
        // Sixteen chunks of 16384 bytes reach the stall at 262144 bytes, after about 2.4 seconds.
        // The 20 percent awaited below lies under that quarter, which leaves room for the
        // repository's other files in the total.
        stall.slowChunkBytes = 16384;
        stall.slowChunkDelayMs = 150;
        stall.stallAfter = kWeightBytes / 4;
        m_hub->fake().setScript("org/tiny", stall);

        QCOMPARE(actionSymbol("tiny"), QString("arrow.down"));
        click(inCard("tiny", "cardActionButton"));
        QTRY_VERIFY(cardIn("Downloading", "tiny"));
        QVERIFY(!cardIn("Available", "tiny"));
        // The card stays while its progress moves, so its bar glides rather than starting over.
        QPointer<QQuickItem> fill = inCard("tiny", "cardProgressFill");
        // A QPointer turns null when its item is destroyed, so checking it again after the
        // progress has moved proves that the same bar is still in use.
        QVERIFY(fill);
        // The card's percentage and the panel's row move together and come to rest at the stall.
        QTRY_VERIFY_WITH_TIMEOUT(percentOf(textOf(inCard("tiny", "cardPercent"))) >= 20, 20000);
        // The panel may update a moment after the card, so this retries. It can settle because the
        // stalled transfer stops changing the number.
        QTRY_COMPARE(panelStatus(), textOf(inCard("tiny", "cardPercent")));
        QVERIFY(percentOf(panelStatus()) < 100);
        QCOMPARE(textOf(item("panelTitle")), QString("Downloads"));
        // While it downloads the card offers cancel, never delete, and the others wait.
        QCOMPARE(actionSymbol("tiny"), QString("xmark"));
        QVERIFY(actionActive("tiny"));
        QVERIFY(!find(card("tiny"), "deleteModelItem"));
        QTRY_VERIFY(!actionActive("quill"));
        QVERIFY(fill);
        // Retries until the bar has finished moving: on a track 200 pixels wide with progress
        // 0.25, the fill has to come within one pixel of 50.
        QTRY_VERIFY(qAbs(fill->width() -
                         fill->parentItem()->width() * ModelManager::shared().downloadProgress()) < 1);
        shoot("model-hub-downloading");
        QQuickItem* panel = item("downloadPanel");
        shoot("download-panel-downloading",
              panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height())).toAlignedRect());

        // The same button that started the download now cancels it, as its symbol has changed to
        // "xmark".
        click(inCard("tiny", "cardActionButton"));
        QTRY_VERIFY(cardIn("Available", "tiny"));
        QCOMPARE(actionSymbol("tiny"), QString("arrow.down"));
        QTRY_VERIFY(actionActive("tiny"));
        QVERIFY(!section("Downloading"));
        QTRY_COMPARE(panelMark(), QString("xmark.circle"));
        // The transfer has ended and taken its folder and any record with it.
        QTRY_VERIFY_WITH_TIMEOUT(!LLMEngine::shared().isLoading(), 20000);
        QTRY_VERIFY(nothingLeftOf("org"));
        QVERIFY(!recorded("tiny"));
        QVERIFY(!LLMEngine::shared().isModelLoaded());
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }

    void aDownloadCompletesThenDeletesWhenNothingUsesIt()
    {
        // One MiB in 32 chunks, 30 ms apart, takes about a second: long enough to catch a
        // percentage on the way, and far below the 20 second limit.
        fakehub::RepoScript throttle;
        throttle.slowChunkBytes = 32768;
        throttle.slowChunkDelayMs = 30;
        m_hub->fake().setScript("org/tiny", throttle);

        click(inCard("tiny", "cardActionButton"));
        QTRY_VERIFY(cardIn("Downloading", "tiny"));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The lambda runs again on each try. Both bounds count: a percentage that is not
                // shown reads as -1, and 100 would no longer be a download in progress.
                const int shown = percentOf(textOf(inCard("tiny", "cardPercent")));
                return shown > 0 && shown < 100 && percentOf(panelStatus()) > 0;
            }(),
            20000);
        QTRY_VERIFY_WITH_TIMEOUT(cardIn("Downloaded", "tiny"), 20000);
        QVERIFY(!section("Downloading"));
        QTRY_COMPARE(panelStatus(), QString("Done"));
        QCOMPARE(textOf(item("panelTitle")), QString("Complete"));
        QVERIFY(recorded("tiny"));
        QVERIFY(QFileInfo(folderOf("org/tiny") + "/config.json").isFile());
        QCOMPARE(actionSymbol("tiny"), QString("trash"));
        QVERIFY(actionActive("tiny"));
        shoot("model-hub-downloaded");
        m_hub->fake().clearScripts();

        // The engine loads it again: delete waits, in the button and the context menu.
        LLMEngine& engine = LLMEngine::shared();
        // Unloading first means that isModelLoaded() can later be true only through the load
        // started here. The closed gate keeps that load unfinished while the disabled button and
        // menu entry are checked.
        engine.unloadModel();
        m_runtime->loadGate.close();
        bool loaded = false;
        engine.loadModel("org/tiny", {}, [&loaded](std::optional<LLMError>) { loaded = true; });
        QTRY_VERIFY(!actionActive("tiny"));
        click(card("tiny"), Qt::RightButton);
        QQuickItem* menuItem = nullptr;
        // The assignment inside the condition keeps the item found by the successful try, so the
        // next line can use it without another lookup.
        QTRY_VERIFY((menuItem = item("deleteModelItem")));
        QVERIFY(!menuItem->isEnabled());
        // The menu has to be gone before the test goes on, or it could take the clicks meant for
        // the card.
        QTest::keyClick(m_window, Qt::Key_Escape);
        QTRY_VERIFY(!item("deleteModelItem"));
        m_runtime->loadGate.open();
        QTRY_VERIFY(loaded);
        QVERIFY(engine.isModelLoaded());
        QTRY_VERIFY(actionActive("tiny"));

        // It generates: delete waits until the reply has ended.
        auto model = m_runtime->lastModel();
        // Closed before generate() is called, so the reply cannot end before isGenerating() has
        // been seen as true.
        model->tokenGate.close();
        bool replied = false;
        engine.generate(
            {{lm::ChatRole::user, "hi"}}, std::nullopt, std::nullopt, 8, 0.7f, false, [](const QString&) {},
            [](bool) {}, [&replied](std::optional<LLMError>) { replied = true; });
        QTRY_VERIFY(engine.isGenerating());
        QTRY_VERIFY(!actionActive("tiny"));
        // The stop is requested while the reply is still held; opening the gate then lets it run
        // to its end callback, which sets replied.
        engine.stopGeneration();
        model->tokenGate.open();
        QTRY_VERIFY(replied);
        QTRY_VERIFY(actionActive("tiny"));

        // Delete, confirmed: the files and the record go, the engine lets go of it first.
        click(inCard("tiny", "cardActionButton"));
        QQuickItem* confirm = nullptr;
        QTRY_VERIFY((confirm = item("alertButton_Delete")));
        QCOMPARE(textOf(item("alertTitle")), QString("Delete Model?"));
        QCOMPARE(textOf(item("alertMessage")),
                 QString("This will remove Tiny Chat and free up 10 MB of storage."));
        shoot("model-hub-delete-alert");
        // The first click on the trash button just opened the alert; the deletion starts here.
        click(confirm);
        QTRY_VERIFY(cardIn("Available", "tiny"));
        QVERIFY(!section("Downloaded"));
        QVERIFY(!engine.isModelLoaded());
        QTRY_VERIFY(nothingLeftOf("org"));
        QVERIFY(!recorded("tiny"));
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }
};

QTEST_MAIN(HubDownloadWindowTest)
#include "HubDownloadWindowTest.moc"
