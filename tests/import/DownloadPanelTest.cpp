/*
 * Drives the download panel's model through the shared download queue and custom model manager,
 * then loads the real QML view and takes pictures of it. The usual path is to change the queue,
 * call drain() so that the change reaches the panel's model, and read the header properties or row
 * roles. The queue and the stored panel offset are process-wide, so init() clears both before each
 * test. Imports talk to a fake hub that lives as long as the test object, and their progress is
 * awaited with waitFor, not drain().
 */
#include "Core/AI/CustomModelManager.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/Services/UserDefaults.h"
#include "Features/Download/DownloadQueueModel.h"
#include "ImportFixtures.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Static QML plugins are dropped by the linker unless something refers to them; without these
// lines the import of Quorlin.Download in thePanelDrawn could fail.
Q_IMPORT_QML_PLUGIN(Quorlin_DownloadPlugin)
Q_IMPORT_QML_PLUGIN(Quorlin_SharedPlugin)

using namespace ImportFixtures;
using Type = DownloadItem::DownloadType;
using M = DownloadQueueModel;

namespace {

DownloadQueueManager& queue()
{
    return DownloadQueueManager::shared();
}

// Handling one event can post another, so several rounds let short chains settle. It waits for
// nothing that hasn't been posted yet, such as work still running on another thread.
void drain()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

QVariant role(const DownloadQueueModel& model, int row, int role)
{
    return model.data(model.index(row), role);
}

} // namespace

// The download panel: its header, rows, closing and collapsing, the remembered offset kept
// inside the window, a failed import's retry, and the panel drawn.
class DownloadPanelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Hub> m_hub;

private slots:
    void initTestCase()
    {
        // The hub must be up and hold the tiny repo before a test validates or imports from it.
        m_hub = std::make_unique<Hub>();
        writeTinyRepo(m_hub->repo("mlx-community/tiny"));
        // Reports 2^40 bytes (1 TiB) free, so the outcome of an import does not depend on the disk
        // of the machine running the tests.
        CustomModelManager::shared().setFreeSpaceProvider(
            [] { return std::optional<qint64>(qint64(1) << 40); });
        // Without pauses between its phases, an import moves on at once and the waits below stay
        // short.
        CustomModelManager::shared().setPhasePauses(0, 0);
    }

    void init()
    {
        // The loop runs over a copy of the list, because removeDownload changes the queue's own
        // list while the loop is still going.
        for (const DownloadItem& item : QList<DownloadItem>(queue().downloads()))
            queue().removeDownload(item.id);
        // Lets the removals be delivered now, so that they don't reach the panel of the test about
        // to start.
        drain();
        // Without a stored offset a new panel starts at (0, 0), whatever an earlier drag saved.
        UserDefaults::standard().remove(M::positionKey);
    }

    void headerFollowsTheActiveDownloads()
    {
        DownloadQueueModel panel;
        // Checks the row signals and indexes of the model each time it changes, so it has to be
        // attached before the first download is added.
        QAbstractItemModelTester tester(&panel);
        QVERIFY(!panel.shown());
        queue().addDownload("a", "Model A", "a", Type::llm);
        queue().addDownload("b", "Model B (Custom)", "org/b", Type::custom);
        drain();
        QVERIFY(panel.shown());
        QCOMPARE(panel.title(), "Downloads");
        QCOMPARE(panel.subtitle(), "2 in progress");
        QCOMPARE(panel.headerSymbol(), "arrow.down.circle.fill");
        // With one download finished and one failed, none is active any more. The header then
        // reads "Complete" even though a failure is among the rows; the failure shows only in its
        // own row.
        queue().markCompleted("a");
        queue().markFailed("b", "Download failed: x");
        drain();
        QCOMPARE(panel.title(), "Complete");
        QCOMPARE(panel.subtitle(), "");
        QCOMPARE(panel.headerSymbol(), "checkmark.circle.fill");
    }

    void rowsSayWhatEachDownloadDoes()
    {
        DownloadQueueModel panel;
        // The panel lists the newest download first, so the table of expected rows runs in reverse
        // order of these calls: "running" is row 0 and "cancelled" row 4.
        queue().addDownload("cancelled", "C", "c", Type::imageGen);
        queue().addDownload("failed-bare", "F", "f", Type::llm);
        queue().addDownload("failed", "E", "org/e", Type::custom);
        queue().addDownload("done", "D", "d", Type::llm);
        queue().addDownload("running", "R", "r", Type::llm);
        queue().updateProgress("running", 0.427, "3.1 MB/s", "5s left");
        queue().markCompleted("done");
        queue().markFailed("failed", "Download failed: Failed to download model.safetensors");
        // A failure may arrive without a message; its row must still have the status and the retry
        // mark of a failure.
        queue().markFailed("failed-bare", QString());
        queue().markCancelled("cancelled");
        drain();
        QCOMPARE(panel.rowCount(), 5);
        struct Expected {
            const char* status;
            const char* text;
            const char* icon;
            const char* mark;
            const char* type;
        };
        // Fields are status, status text, icon, mark and type label. A running download has no
        // mark; the others have one that depends on how they ended.
        const QList<Expected> rows{{"downloading", "42%", "arrow.down", "", "LLM"},
                                   {"completed", "Done", "checkmark", "checkmark.circle.fill", "LLM"},
                                   {"failed", "Download failed: Failed to download model.safetensors",
                                    "exclamationmark.triangle", "arrow.clockwise", "Custom"},
                                   {"failed", "", "exclamationmark.triangle", "arrow.clockwise", "LLM"},
                                   {"cancelled", "", "xmark", "xmark.circle", "Image"}};
        for (int i = 0; i < rows.size(); ++i) {
            QCOMPARE(role(panel, i, M::StatusRole).toString(), rows[i].status);
            QCOMPARE(role(panel, i, M::IconRole).toString(), rows[i].icon);
            QCOMPARE(role(panel, i, M::MarkRole).toString(), rows[i].mark);
            QCOMPARE(role(panel, i, M::TypeLabelRole).toString(), rows[i].type);
            // True for row 4 alone, the bottom row.
            QCOMPARE(role(panel, i, M::IsLastRole).toBool(), i == rows.size() - 1);
        }
        QCOMPARE(role(panel, 0, M::SpeedRole).toString(), "3.1 MB/s");
        QCOMPARE(role(panel, 0, M::ProgressRole).toDouble(), 0.427);
        QCOMPARE(role(panel, 2, M::StatusTextRole).toString(), rows[2].text);
        // A failure without a text, whatever the tracker stored for it.
        const QString bare = role(panel, 3, M::StatusTextRole).toString();
        QVERIFY(bare == "Failed" || bare.isEmpty());
        // Retry is offered for the failed import and not for a download still in progress.
        QVERIFY(role(panel, 2, M::CanRetryRole).toBool());
        QVERIFY(!role(panel, 0, M::CanRetryRole).toBool());
    }

    void closingHidesUntilTheNextDownload()
    {
        DownloadQueueModel panel;
        queue().addDownload("running", "R", "r", Type::llm);
        queue().addDownload("done", "D", "d", Type::llm);
        queue().markCompleted("done");
        drain();
        // Closing drops the finished row but keeps the running one, whose download goes on unseen.
        // The panel stays hidden until a new download is added, and then shows both: the old "R"
        // and the new "N".
        panel.close();
        drain();
        QVERIFY(!panel.shown());
        QCOMPARE(panel.rowCount(), 1);
        QCOMPARE(role(panel, 0, M::NameRole).toString(), "R");
        queue().addDownload("next", "N", "n", Type::llm);
        drain();
        QVERIFY(panel.shown());
        QCOMPARE(panel.rowCount(), 2);

        panel.toggleExpanded();
        QVERIFY(!panel.isExpanded());
        // Collapsing belongs to one model object and is not stored, so a newly made panel starts
        // expanded.
        QVERIFY(DownloadQueueModel().isExpanded());
    }

    void theOffsetIsRememberedAndKeptInside()
    {
        // The offset is stored as a JSON object; width is the horizontal part and height the
        // vertical one, negative values pointing left and up.
        UserDefaults::standard().setValue(M::positionKey, QByteArray("{\"width\": 10, \"height\": -30}"));
        {
            DownloadQueueModel panel;
            QCOMPARE(panel.position(), QPointF(10, -30));
            // A drag is added to the current offset: 10 + 50 = 60 and -30 - 20 = -50. No area has
            // been set on this panel, so nothing limits the result.
            panel.endDrag(50, -20);
            QCOMPARE(panel.position(), QPointF(60, -50));
        }
        const QJsonObject stored =
            QJsonDocument::fromJson(UserDefaults::standard().dataValue(M::positionKey)).object();
        QCOMPARE(stored.value("width").toDouble(), 60.0);
        QCOMPARE(stored.value("height").toDouble(), -50.0);

        // A stored value of the wrong shape (a string, an object with a non-numeric width, an
        // array) is read as no offset instead of failing.
        for (const QByteArray& bad :
             {QByteArray("\"left\""), QByteArray("{\"width\": \"x\"}"), QByteArray("[1,2]")}) {
            UserDefaults::standard().setValue(M::positionKey, bad);
            QCOMPARE(DownloadQueueModel::loadSavedPosition(), QPointF());
        }

        // A window of 1000 by 800, a panel of 340 by 200, 20 from the corner.
        const QSizeF area(1000, 800), card(340, 200);
        QCOMPARE(M::clamped({0, 0}, area, card, 20), QPointF(0, 0));
        // The offset is relative to a resting place 20 from the bottom right corner. Leftwards
        // there is room for 1000 - 340 - 20 = 640 and upwards for 800 - 200 - 20 = 580, which puts
        // the panel flush with the window's edge.
        QCOMPARE(M::clamped({-5000, -5000}, area, card, 20), QPointF(-640, -580));
        // Towards the corner only the margin of 20 can be used up, so 300 becomes 20 in both
        // directions.
        QCOMPARE(M::clamped({300, 300}, area, card, 20), QPointF(20, 20));

        DownloadQueueModel panel;
        // The arguments are window width, window height, panel height and margin. The panel's
        // width is not passed; the -640 below shows that the model uses 340.
        panel.setArea(1000, 800, 200, 20);
        panel.endDrag(-5000, 100);
        QCOMPARE(panel.position(), QPointF(-640, 20));
        // endDrag saves straight away, and what it saves is the limited offset, not the raw -5000.
        QCOMPARE(DownloadQueueModel::loadSavedPosition(), QPointF(-640, 20));
        // Saved in a large window, read in a small one: pulled back inside on load.
        DownloadQueueModel smaller;
        smaller.setArea(500, 400, 200, 20);
        // Here the room to the left is 500 - 340 - 20 = 140, so -640 becomes -140, while the
        // vertical 20 still fits.
        QCOMPARE(smaller.position(), QPointF(-140, 20));
    }

    void aFailedImportIsRetriedThroughItsOwner()
    {
        CustomModelManager& manager = CustomModelManager::shared();
        // Makes requests for config.json fail a limited number of times, so the first import fails
        // and the retry can complete. The script has to be in place before the import starts.
        m_hub->fake().setScript("mlx-community/tiny",
                                fakehub::RepoScript::fromJson(nlohmann::json::parse(
                                    "{\"fileStatus\": {\"config.json\": 404}, \"fileStatusTimes\": 2}")));
        // The short name is enough; the repo behind it is mlx-community/tiny.
        manager.validateModel("tiny");
        QVERIFY(
            waitFor([&] { return manager.importState().kind == CustomModelImportState::Kind::validated; }));
        // The info is only dereferenced after the state has reached validated, which is why the
        // wait above must come first.
        manager.importModel(*manager.importState().info);
        QVERIFY(waitFor([&] { return manager.importState().kind == CustomModelImportState::Kind::failed; }));
        // Made after the failure, so the panel has to pick up rows that were already in the queue.
        DownloadQueueModel panel;
        drain();
        QCOMPARE(role(panel, 0, M::StatusRole).toString(), "failed");
        // The panel doesn't download anything itself: the retry goes back to the custom model
        // manager, whose import state then reaches completed. The queue row follows from there.
        panel.retry(0);
        QVERIFY(
            waitFor([&] { return manager.importState().kind == CustomModelImportState::Kind::completed; }));
        drain();
        QCOMPARE(role(panel, 0, M::StatusRole).toString(), "completed");
        QCOMPARE(manager.customModels().size(), 1);
        // The manager is shared, so the imported model is removed again to leave no trace for
        // later tests.
        manager.deleteModel(manager.customModels().first());
    }

    void thePanelDrawn()
    {
        // One download in each state, so the picture shows all four kinds of row at once.
        queue().addDownload("gen", "FLUX.1 Schnell", "flux", Type::imageGen);
        queue().addDownload("fail", "tiny (Custom)", "mlx-community/tiny", Type::custom);
        queue().addDownload("done", "Qwen3 1.7B", "qwen3", Type::llm);
        queue().addDownload("run", "Llama 3.2 3B Instruct", "llama", Type::llm);
        queue().updateProgress("run", 0.427, "3.1 MB/s", "");
        queue().markCompleted("done");
        queue().markFailed("fail", "Download failed: Failed to download model.safetensors");
        queue().markCancelled("gen");
        drain();

        QQmlEngine engine;
        // Modules built into the program have their files under this resource path.
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // The window size is fixed because the checks below compute the corner from it: the
        // panel's bottom edge belongs at 560 - 20 = 540 and its right edge at 720 - 20 = 700.
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Quorlin.Download\n"
                          "ApplicationWindow { width: 720; height: 560; visible: true; color: '#f7f7f8'\n"
                          "  DownloadQueueView { anchors.fill: parent } }",
                          QUrl());
        // Declared after the engine, so the window is destroyed before the engine it depends on.
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        // Nothing is rendered until the window is exposed, so both the geometry checks and the
        // picture have to wait for it.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* card = window->findChild<QQuickItem*>("downloadPanel");
        // Waits until the panel is fully opaque; a picture taken sooner could show it half faded
        // in.
        QVERIFY(waitFor([&] { return card->opacity() == 1.0; }));
        // The vertical position may still be settling, so it is polled, with a tolerance of less
        // than one pixel.
        QTRY_VERIFY(qAbs(card->y() + card->height() - (560 - 20)) < 1);
        QCOMPARE(card->x() + card->width(), 720.0 - 20);
        const QString folder = qEnvironmentVariable("QUORLIN_BUILD_DIR") + "/screenshots";
        // QImage::save does not create folders, so the path must exist first. QUORLIN_BUILD_DIR
        // has to be set for the pictures to land in the build folder.
        QDir().mkpath(folder);
        QVERIFY(window->grabWindow().save(folder + "/download-panel.png"));

        auto* view = window->findChild<QQuickItem*>("downloadQueueView");
        // Read before the toggle, since the height is what the collapse changes.
        const qreal expanded = card->height();
        // Expansion is kept per model object, so the toggle must go to the view's own model; one
        // made here would leave the drawn panel unchanged.
        view->property("viewModel").value<DownloadQueueModel*>()->toggleExpanded();
        // Only the header is left, and it settles in the corner.
        QTRY_VERIFY(card->height() < expanded / 2);
        QTRY_VERIFY(qAbs(card->y() + card->height() - (560 - 20)) < 1);
        QVERIFY(window->grabWindow().save(folder + "/download-panel-collapsed.png"));
    }
};

// Drawing the panel needs a GUI application object, which the guiless variant of this macro would
// not create.
QTEST_MAIN(DownloadPanelTest)
#include "DownloadPanelTest.moc"
