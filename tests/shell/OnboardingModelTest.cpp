/*
 * Checks the first-run model without a window, through its texts, step and signals. The cases
 * share ModelManager::shared() and UserDefaults, and QtTest runs the slots in declaration order.
 * The loading case therefore comes before the one that stores a fetch error, and the case that
 * fills the downloaded models and sets the completion flag comes last.
 */
#include "Features/Onboarding/OnboardingModel.h"
#include "ConsoleCapture.h"
#include "Core/AI/ModelManager.h"
#include "Core/Services/UserDefaults.h"

#include <QSignalSpy>
#include <QtTest>

class OnboardingModelTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The catalog's retry asks a closed loopback port: it fails at once.
        qputenv("QUORLIN_API_BASE_URL", "http://127.0.0.1:9");
    }

    void percentTruncatesTheFraction_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0.0 << "0%";
        // 0.427 is 42.7 percent and shows as 42%. Likewise 0.999 stays at 99%, so 100% appears
        // only when the fraction really reaches 1.
        QTest::newRow("0.427") << 0.427 << "42%";
        QTest::newRow("0.999") << 0.999 << "99%";
        QTest::newRow("1") << 1.0 << "100%";
    }
    void percentTruncatesTheFraction()
    {
        QFETCH(double, fraction);
        QFETCH(QString, text);
        QCOMPARE(OnboardingModel::percentText(fraction), text);
    }

    void whileTheCatalogLoadsNothingCanBeDownloaded()
    {
        OnboardingModel model;
        QVERIFY(model.isLoadingCatalog());
        QVERIFY(!model.canDownload());
        QCOMPARE(model.downloadTitle(), QString("Loading Models..."));
        QCOMPARE(model.downloadSubtitle(), QString("Please wait"));
        // Called although canDownload() is false: the model itself has to refuse, not just a
        // disabled button, so the step stays at welcome.
        model.startDownload();
        QCOMPARE(model.step(), OnboardingModel::Step::welcome);
    }

    void aFailedCatalogOffersRetryNotThePlaceholder()
    {
        ModelManager::shared().setBackendFetchError(QString("Connection refused"));
        OnboardingModel model;
        QVERIFY(model.catalogFailed());
        QVERIFY(!model.canDownload());
        QCOMPARE(model.downloadTitle(), QString("Models Failed to Load"));
        // The spy is attached before the refused start, so a count of 0 shows that no download
        // activity was announced even briefly.
        QSignalSpy activity(&model, &OnboardingModel::downloadActivityChanged);
        model.startDownload();
        QCOMPARE(model.step(), OnboardingModel::Step::welcome);
        QCOMPARE(activity.count(), 0);

        ConsoleCapture console;
        model.retryCatalog();
        QVERIFY(model.isRetryingCatalog());
        QCOMPARE(model.downloadTitle(), QString("Loading Models..."));
        // The retry ends asynchronously. The console line proves that a fetch was really
        // attempted, and the closed port brings the model back to the failed state.
        QTRY_VERIFY_WITH_TIMEOUT(!model.isRetryingCatalog(), 10000);
        QVERIFY(console.contains("[ModelManager] Fetching models from backend..."));
        QVERIFY(model.catalogFailed());
    }

    void aDownloadedModelCompletesOnboardingAtOnce()
    {
        OnboardingModel model;
        QSignalSpy chat(&model, &OnboardingModel::completed);
        QSignalSpy select(&model, &OnboardingModel::selectModelRequested);
        ConsoleCapture console;
        // With no model on disk, appearing must neither emit completed nor set the flag. The same
        // call below does both once a model is there.
        model.appeared();
        QCOMPARE(chat.count(), 0);
        QVERIFY(!UserDefaults::standard().boolValue("hasCompletedOnboarding"));

        ModelManager::shared().setDownloadedModels({"some-model"}, {});
        model.appeared();
        QCOMPARE(chat.count(), 1);
        QCOMPARE(chat.at(0).at(0).toBool(), false);
        QVERIFY(UserDefaults::standard().boolValue("hasCompletedOnboarding"));
        QVERIFY(console.contains("[Onboarding] Model already downloaded, skipping onboarding"));
        // The default model is not the one on disk: nothing is selected.
        QCOMPARE(select.count(), 0);
        QVERIFY(console.contains("[Onboarding] Model not downloaded yet, skipping load"));
    }
};

QTEST_GUILESS_MAIN(OnboardingModelTest)
#include "OnboardingModelTest.moc"
