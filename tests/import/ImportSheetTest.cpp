/*
 * Drives the import sheet's view model against the shared CustomModelManager, which talks to a
 * local fake Hub instead of the network, and then draws the sheet itself in QML. Input set on a
 * sheet goes to the manager, the manager's state decides which card the sheet shows, and the tests
 * compare both. The manager, the HF_ENDPOINT variable and the free-space and memory providers
 * outlive a single test. So initTestCase installs them once, init resets the state before each
 * test, and cleanup stops the work and deletes what was imported.
 */
#include "Core/AI/CustomModelManager.h"
#include "Features/ModelHub/CustomModelImportModel.h"
#include "Features/ModelHub/HubLinks.h"
#include "Features/ModelHub/PhysicalMemory.h"
#include "ImportFixtures.h"

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Statically linked QML plugins have to be imported by name. Without these lines the linker can
// drop them and the QML import of Quorlin.ModelHub below would not resolve.
Q_IMPORT_QML_PLUGIN(Quorlin_ModelHubPlugin)
Q_IMPORT_QML_PLUGIN(Quorlin_SharedPlugin)

using namespace ImportFixtures;
using Kind = CustomModelImportState::Kind;

namespace {

// The type is 64 bits wide because the products built from it, such as 8 * kGiB = 2^33, do not fit
// an int.
constexpr qint64 kGiB = qint64(1) << 30;

// The display name is everything after the first slash, so "mlx-community/a-4bit" gives "a-4bit".
// Fields not set here keep their defaults.
CustomModelInfo infoOf(const QString& id, qint64 size,
                       CustomModel::ModelType type = CustomModel::ModelType::text)
{
    CustomModelInfo info;
    info.huggingFaceId = id;
    info.displayName = id.section('/', 1);
    info.sizeBytes = size;
    info.detectedType = type;
    return info;
}

// The expected texts are compared character by character. %1 takes the model's size with one
// decimal, %2 the device's memory as a whole number.
const QString kSize =
    "Model size (%1 GB) exceeds recommended limit for your device (%2 GB RAM). May cause crashes "
    "or slow performance.";
const QString kLarge =
    "Very large model. Requires significant storage and memory. Recommended for Mac with 16GB+ RAM only.";
const QString kOutside =
    "Not from mlx-community. May have compatibility issues or require additional configuration.";
const QString kQuant =
    "Model may not be quantized to 4-bit. Consider using a 4-bit version for better performance.";
const QString kVision =
    "Vision-Language models require more memory. May not run smoothly on devices with less than "
    "12GB RAM.";
const QString kImage = "Image generation requires at least 8GB RAM for basic models.";

} // namespace

// The import sheet: its warnings, its controls in every state, its links, and the sheet
// drawn in each state (screenshots under the build folder).
class ImportSheetTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Hub> m_hub;
    // Free bytes reported to the manager, 1 TiB unless a test lowers it.
    qint64 m_free = qint64(1) << 40;
    // Collects the links the sheet would open. init() does not empty it, so a test that compares
    // it clears it first.
    QList<QUrl> m_opened;
    CustomModelManager& manager() { return CustomModelManager::shared(); }

    // Waits until the manager is neither validating nor downloading. Idle, validated, completed
    // and error all count as settled, so call it after the step that starts the work: that step
    // changes the state before it returns, and the wait cannot end early on the old state.
    bool settled()
    {
        return waitFor([&] {
            const Kind k = manager().importState().kind;
            return k != Kind::validating && k != Kind::downloading;
        });
    }

private slots:
    void initTestCase()
    {
        m_hub = std::make_unique<Hub>();
        writeTinyRepo(m_hub->repo("mlx-community/tiny-4bit"));
        // At 600000 bytes this file is larger than the stallAfter value of 200000 that two tests
        // script for the repository.
        writeFile(m_hub->repo("mlx-community/tiny-4bit") / "notes.bin", std::string(600000, 'n'));
        // The lambda reads m_free at each call, so a test can change the free space while a sheet
        // is open.
        manager().setFreeSpaceProvider([this] { return std::optional<qint64>(m_free); });
        manager().setPhasePauses(0, 0);
        // A fixed 16 GiB keeps the results independent of the machine that runs the tests.
        PhysicalMemory::setProvider([] { return quint64(16) * kGiB; });
        HubLinks::setOpener([this](const QUrl& url) { m_opened.append(url); });
    }

    // Undoes what a test may leave behind: a lowered m_free would fail the next storage check, and
    // a stall script would hold the next download.
    void init()
    {
        m_free = qint64(1) << 40;
        m_hub->fake().clearScripts();
        manager().resetImportState();
    }

    // The order matters: cancel first, wait for the workers to end, deliver the events they
    // queued, and delete the models last, when no worker can still add to them.
    void cleanup()
    {
        if (manager().isImporting())
            manager().cancelImport();
        QVERIFY(manager().waitForWorkers(30000));
        QCoreApplication::processEvents();
        // Iterates over a copy, because deleteModel changes the manager's own list.
        for (const CustomModel& m : QList<CustomModel>(manager().customModels()))
            manager().deleteModel(m);
    }

    // Rows sit on both sides of each limit, and the expected list also fixes the order of the
    // warnings.
    void warningsInRuleOrder_data()
    {
        QTest::addColumn<CustomModelInfo>("info");
        QTest::addColumn<double>("memoryGiB");
        QTest::addColumn<QStringList>("expected");
        using T = CustomModel::ModelType;
        QTest::newRow("none") << infoOf("mlx-community/a-4bit", kGiB) << 16.0 << QStringList();
        // The size limit is half the memory and is inclusive: 8 of 16 GiB gives no warning, one
        // byte more does. The extra byte vanishes in the text, which still reads "8.0".
        QTest::newRow("exactly half the memory")
            << infoOf("mlx-community/a-4bit", 8 * kGiB) << 16.0 << QStringList();
        QTest::newRow("one byte more")
            << infoOf("mlx-community/a-4bit", 8 * kGiB + 1) << 16.0 << QStringList{kSize.arg("8.0", "16")};
        // 19 * kGiB / 2 is 9.5 GiB in whole numbers. That is over half of 16 but under 10, so the
        // size warning stands alone.
        QTest::newRow("9.5 on 16") << infoOf("mlx-community/a-4bit", 19 * kGiB / 2) << 16.0
                                   << QStringList{kSize.arg("9.5", "16")};
        // With 64 GiB the half-memory limit is 32 GiB, which keeps the size warning out and leaves
        // the 10 GiB rule by itself.
        QTest::newRow("exactly 10") << infoOf("mlx-community/a-4bit", 10 * kGiB) << 64.0 << QStringList();
        QTest::newRow("over 10") << infoOf("mlx-community/a-4bit", 10 * kGiB + 1) << 64.0
                                 << QStringList{kLarge};
        // The organisation is compared without regard to case.
        QTest::newRow("capital organisation")
            << infoOf("MLX-Community/a-4bit", kGiB) << 16.0 << QStringList();
        QTest::newRow("other organisation")
            << infoOf("someone/a-4bit", kGiB) << 16.0 << QStringList{kOutside};
        // The quantization rule starts above 4 GiB, so a model of exactly that size passes without
        // a bit marker in its id.
        QTest::newRow("exactly 4 unquantized")
            << infoOf("mlx-community/a", 4 * kGiB) << 16.0 << QStringList();
        // One byte over 4 GiB needs a marker the rule accepts, and neither "q4" nor "8bit" is one.
        QTest::newRow("q4 and 8bit do not count")
            << infoOf("mlx-community/a-q4-8bit", 4 * kGiB + 1) << 16.0 << QStringList{kQuant};
        QTest::newRow("3-bit counts") << infoOf("mlx-community/a-3-bit", 5 * kGiB) << 16.0 << QStringList();
        // The vision limit is inclusive: 12 GiB is enough, 11.9 is not.
        QTest::newRow("vision on 12")
            << infoOf("mlx-community/a-4bit", kGiB, T::vlm) << 12.0 << QStringList();
        QTest::newRow("vision on 11.9")
            << infoOf("mlx-community/a-4bit", kGiB, T::vlm) << 11.9 << QStringList{kVision};
        QTest::newRow("image on 8") << infoOf("mlx-community/a-4bit", kGiB, T::imageGen) << 8.0
                                    << QStringList();
        // 11 GiB on 7.5 GiB is over half the memory, over 10 GiB, from another organisation and
        // without a bit marker, which gives four warnings. The type adds the fifth: the image text
        // here, the vision text in the next row, as a model has one type. The memory of 7.5 is
        // printed as "8".
        QTest::newRow("all six") << infoOf("other/img", 11 * kGiB, T::imageGen) << 7.5
                                 << QStringList{kSize.arg("11.0", "8"), kLarge, kOutside, kQuant, kImage};
        QTest::newRow("vision rule order")
            << infoOf("other/vl", 11 * kGiB, T::vlm) << 7.5
            << QStringList{kSize.arg("11.0", "8"), kLarge, kOutside, kQuant, kVision};
    }
    void warningsInRuleOrder()
    {
        QFETCH(CustomModelInfo, info);
        QFETCH(double, memoryGiB);
        QFETCH(QStringList, expected);
        // Fractions of a GiB become whole bytes here, so 11.9 lands below the 12 GiB limit while
        // 12.0 converts exactly.
        QCOMPARE(CustomModelImportModel::compatibilityWarnings(info, quint64(memoryGiB * double(kGiB))),
                 expected);
    }

    void sizesAndPercentages()
    {
        // 1610612736 is 1.5 * 2^30 and 536870912 is 2^29. Sizes under 1 GiB are shown in MB
        // without decimals.
        QCOMPARE(CustomModelImportModel::formatSize(1610612736), "1.5 GB");
        QCOMPARE(CustomModelImportModel::formatSize(536870912), "512 MB");
        QCOMPARE(CustomModelImportModel::formatSize(0), "0 MB");
        // The percentage is cut, not rounded: 0.999 is 99.9 percent and shows as 99%, so 100% does
        // not appear before the end.
        QCOMPARE(CustomModelImportModel::percentOf(0.999), "99%");
        QCOMPARE(CustomModelImportModel::percentOf(1.0), "100%");
    }

    void emptyInputDoesNothingAndBlanksGoToTheManager()
    {
        CustomModelImportModel sheet;
        QCOMPARE(sheet.card(), "warning");
        QVERIFY(!sheet.validateEnabled());
        // With no text the call returns without touching the manager, whose state stays idle.
        sheet.validateInput();
        QCOMPARE(manager().importState().kind, Kind::idle);
        // Blanks are not trimmed by the sheet. They enable the button, and the rejection comes
        // from the manager as an error state.
        sheet.setInputText("   ");
        QVERIFY(sheet.validateEnabled());
        sheet.validateInput();
        QVERIFY(settled());
        QCOMPARE(sheet.card(), "error");
        QCOMPARE(sheet.errorText(), "Invalid HuggingFace model ID or URL");
        QVERIFY(sheet.inputEnabled());
        // Trying again goes back to the first card but keeps the text, so the user can correct it.
        sheet.tryAgain();
        QCOMPARE(sheet.card(), "warning");
        QCOMPARE(sheet.inputText(), "   ");
    }

    void aValidatedRepositoryAndItsStorageRow()
    {
        CustomModelImportModel sheet;
        QSignalSpy focus(&sheet, &CustomModelImportModel::inputFocusReleased);
        sheet.setInputText("tiny-4bit");
        sheet.validateInput();
        QCOMPARE(focus.count(), 1);
        // No event loop has run since validateInput, so this also checks that the state changes
        // inside the call.
        QCOMPARE(sheet.card(), "validating");
        QVERIFY(!sheet.inputEnabled() && !sheet.validateEnabled() && sheet.isValidating());
        QVERIFY(settled());
        QCOMPARE(sheet.card(), "validated");
        QCOMPARE(sheet.displayName(), "tiny-4bit");
        // A name without an owner is looked up under mlx-community.
        QCOMPARE(sheet.huggingFaceId(), "mlx-community/tiny-4bit");
        QCOMPARE(sheet.typeLabel(), "Text Only");
        QCOMPARE(sheet.typeSymbol(), "text.bubble.fill");
        QCOMPARE(sheet.warnings(), QStringList());
        const qint64 size = manager().importState().info->sizeBytes;
        QCOMPARE(sheet.requiredText(), "Required: " + CustomModelImportModel::formatSize(size));
        // Free space equal to the size is still enough. The sheet asks the provider again on each
        // call, so no signal is needed after m_free changes.
        m_free = size;
        QVERIFY(sheet.storageSuffices());
        m_free = 0;
        QVERIFY(!sheet.storageSuffices());
        QCOMPARE(sheet.availableText(), "Available: 0 MB");
    }

    void toolbarCancelLeavesTheDownloadRunningAndTheCardsCancelStopsIt()
    {
        // The stall keeps the download from finishing, so both kinds of cancel meet an import that
        // is still running.
        m_hub->fake().setScript(
            "mlx-community/tiny-4bit",
            fakehub::RepoScript::fromJson(nlohmann::json::parse("{\"stallAfter\": 200000}")));
        CustomModelImportModel sheet;
        QSignalSpy close(&sheet, &CustomModelImportModel::closeRequested);
        sheet.setInputText("tiny-4bit");
        sheet.validateInput();
        QVERIFY(settled());
        sheet.startImport();
        QCOMPARE(sheet.card(), "downloading");
        QVERIFY(!sheet.inputEnabled() && !sheet.validateEnabled());
        // The toolbar's cancel asks for the sheet to close and returns the visible state to idle,
        // while the manager goes on importing.
        sheet.cancel();
        QCOMPARE(close.count(), 1);
        QCOMPARE(manager().importState().kind, Kind::idle);
        QVERIFY(manager().isImporting());
        // A later report brings the download back into a reopened sheet.
        CustomModelImportModel reopened;
        QVERIFY(waitFor([&] { return reopened.card() == "downloading"; }));
        // The card's cancel ends the import itself. Both checks after it hold without waiting.
        reopened.cancelImport();
        QVERIFY(!manager().isImporting());
        QCOMPARE(reopened.card(), "warning");
    }

    void completedAndDone()
    {
        CustomModelImportModel sheet;
        QSignalSpy close(&sheet, &CustomModelImportModel::closeRequested);
        sheet.setInputText("tiny-4bit");
        sheet.validateInput();
        QVERIFY(settled());
        sheet.startImport();
        QVERIFY(settled());
        QCOMPARE(sheet.card(), "completed");
        QCOMPARE(sheet.completedText(), "tiny-4bit (Custom) is ready to use");
        // done() asks for the sheet to close. The finished state is cleared by sheetClosed(), once
        // the sheet has gone.
        sheet.done();
        QCOMPARE(close.count(), 1);
        sheet.sheetClosed();
        QCOMPARE(manager().importState().kind, Kind::idle);
    }

    void browseLinkOpensTheHubsMlxList()
    {
        // The opener set in initTestCase records the link, so no browser starts.
        m_opened.clear();
        CustomModelImportModel sheet;
        sheet.openBrowseLink();
        QCOMPARE(m_opened,
                 QList<QUrl>{QUrl(m_hub->baseUrl() +
                                  "/models?num_parameters=min:0,max:70B&library=mlx&sort=trending")});
        QCOMPARE(HubLinks::modelPage("owner/name"), QUrl(m_hub->baseUrl() + "/owner/name"));
        // A path that would climb out of the Hub's root gives an invalid QUrl instead of a link.
        QVERIFY(!HubLinks::modelPage("../x").isValid());
        QCOMPARE(HubLinks::organisationPage(), QUrl(m_hub->baseUrl() + "/mlx-community"));
    }

    // Walks one sheet through its states in sequence. Each step starts from the state and text the
    // previous one left.
    void theSheetInEachState()
    {
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Quorlin.ModelHub\n"
                          "ApplicationWindow { width: 560; height: 860; visible: true\n"
                          "  CustomModelImportView { anchors.fill: parent } }",
                          QUrl());
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* view = window->findChild<QQuickItem*>("customModelImportView");
        // This is the view's own model, so the calls below act on what is drawn.
        auto* sheet = view->property("viewModel").value<CustomModelImportModel*>();
        const QString folder = qEnvironmentVariable("QUORLIN_BUILD_DIR") + "/screenshots";
        QDir().mkpath(folder);
        // A card the loader replaced may linger, hidden, until it is deleted.
        const auto visible = [&](const QString& name) -> QQuickItem* {
            for (QQuickItem* item : window->findChildren<QQuickItem*>(name)) {
                if (item->isVisible() && item->height() > 0)
                    return item;
            }
            return nullptr;
        };
        // Waits for the named card before saving the picture. QVERIFY inside a lambda returns from
        // the lambda alone, so after a failed picture the test is marked failed but goes on to the
        // next state.
        const auto shoot = [&](const QString& name, const QString& card) {
            QVERIFY2(waitFor([&] { return visible(card) != nullptr; }), qPrintable(name));
            QCoreApplication::processEvents();
            QVERIFY(window->grabWindow().save(folder + "/import-sheet-" + name + ".png"));
        };
        shoot("idle", "warningCard");

        // A Hub that accepts the connection and never answers holds the validating state.
        QTcpServer silent;
        // No port is given, so the system picks a free one, and HF_ENDPOINT has to be built from
        // serverPort().
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        qputenv("HF_ENDPOINT", "http://127.0.0.1:" + QByteArray::number(silent.serverPort()));
        sheet->setInputText("mlx-community/Qwen2-VL-7B-Instruct-4bit");
        sheet->validateInput();
        shoot("validating", "validatingCard");
        // Closing the server ends the held validation. How it ends does not matter, but it must be
        // over before the endpoint changes back.
        silent.close();
        QVERIFY(settled());
        // Without this the next validation would go to the closed port.
        qputenv("HF_ENDPOINT", m_hub->baseUrl().toUtf8());

        sheet->setInputText("tiny-4bit");
        sheet->validateInput();
        QVERIFY(settled());
        shoot("validated", "validatedCard");

        m_hub->fake().setScript(
            "mlx-community/tiny-4bit",
            fakehub::RepoScript::fromJson(nlohmann::json::parse("{\"stallAfter\": 200000}")));
        sheet->startImport();
        // The downloading card appears as soon as the import starts. Waiting for the
        // downloadingFile status makes the picture show a file in progress.
        QVERIFY(waitFor([&] {
            return manager().importState().status.kind ==
                   CustomModelImportState::DownloadStatus::Kind::downloadingFile;
        }));
        shoot("downloading", "downloadingCard");
        sheet->cancelImport();
        // The cancelled worker has to end before the script is cleared and the same repository is
        // imported again.
        QVERIFY(manager().waitForWorkers(30000));
        m_hub->fake().clearScripts();

        // The text is still "tiny-4bit", as cancelling an import does not clear the input.
        sheet->validateInput();
        QVERIFY(settled());
        sheet->startImport();
        QVERIFY(settled());
        shoot("completed", "completedCard");

        sheet->setInputText("someone/missing-model");
        sheet->validateInput();
        QVERIFY(settled());
        shoot("error", "errorCard");
        // Reads the text from the drawn item, which also checks the binding between the card and
        // the model.
        QCOMPARE(visible("errorText")->property("text").toString(), "Model not found on HuggingFace");
    }
};

// Drawing the sheet needs an application object with a window system behind it, which QTEST_MAIN
// sets up.
QTEST_MAIN(ImportSheetTest)
#include "ImportSheetTest.moc"
