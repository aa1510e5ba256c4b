/*
 * Drives the visibility rules and the progress arithmetic of a model download with fixed inputs.
 * The card, overlay and pill rules are plain functions of the flags and fractions passed in.
 * Progress holds state: start sets the name, size and zero point, and accepted samples then move
 * the last progress, its time and the rate. Sample times are passed in by the tests, so nothing
 * here waits or reads the clock.
 */
#include "Features/Chat/DefaultModelDownload.h"

#include <QtTest>

using namespace DefaultModelDownload;

namespace {

const QDateTime t0(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);

QDateTime at(int ms)
{
    return t0.addMSecs(ms);
}

} // namespace

class DefaultModelDownloadTest : public QObject {
    Q_OBJECT
private slots:
    void noModelCard_data()
    {
        QTest::addColumn<int>("held"); // index of the one condition that fails, -1 for none
        QTest::addColumn<bool>("shown");
        QTest::newRow("nothing at all") << -1 << true;
        QTest::newRow("a chat model") << 0 << false;
        QTest::newRow("an imported text model") << 1 << false;
        QTest::newRow("a catalog image model") << 2 << false;
        QTest::newRow("downloading") << 3 << false;
        QTest::newRow("loading") << 4 << false;
        QTest::newRow("the hub downloads") << 5 << false;
    }
    void noModelCard()
    {
        QFETCH(int, held);
        QFETCH(bool, shown);
        NoModelFacts facts;
        // The order must match the numbers in the held column: 0 is a downloaded chat model, 5 a
        // running catalog download. Reordering the array would make rows test the wrong flag under
        // their name.
        bool* flags[] = {&facts.hasDownloadedChatModels,  &facts.hasImportedTextOrVisionModel,
                         &facts.hasDownloadedImageModels, &facts.isDownloadingModel,
                         &facts.isModelLoading,           &facts.catalogDownloadRunning};
        if (held >= 0)
            *flags[held] = true;
        QCOMPARE(shouldShowNoModelPrompt(facts), shown);
    }

    void overlayAndPill()
    {
        QVERIFY(showsDownloadOverlay(true, 0.0));
        QVERIFY(showsDownloadOverlay(true, 0.989));
        // The cutoff is exclusive: 0.989 still shows the overlay, 0.99 hides it even while the
        // download flag is true.
        QVERIFY(!showsDownloadOverlay(true, 0.99));
        QVERIFY(!showsDownloadOverlay(false, 0.5));
        QVERIFY(showsLoadingPill(true, false, false));
        QVERIFY(!showsLoadingPill(true, true, false));
        QVERIFY(!showsLoadingPill(true, false, true));
        QVERIFY(!showsLoadingPill(false, false, false));
        QCOMPARE(loadingPillText("Qwen3 1.7B"), QStringLiteral("Loading Qwen3 1.7B..."));
    }

    void rateSamples()
    {
        Progress progress(at(0));
        // Started 10 s after construction, so the sample at 10500 is early only when measured from
        // start.
        progress.start("Qwen3 1.7B", 2.0, at(10000));
        // 0.5 s or less after the last accepted sample: dropped.
        progress.calculateDownloadRate(0.1, at(10500));
        QCOMPARE(progress.downloadRate(), 0.0);
        QCOMPARE(progress.lastProgress(), 0.0);
        // 0.1 of 2 GB in 1 s.
        progress.calculateDownloadRate(0.1, at(11000));
        QCOMPARE(progress.downloadRate(), 0.1 * 2.0 * 1024.0);
        QCOMPARE(progress.lastProgress(), 0.1);
        QCOMPARE(progress.lastProgressTime(), at(11000));
        // No smoothing: the next accepted sample replaces the rate.
        progress.calculateDownloadRate(0.15, at(13000));
        // 0.05 of 2 GB is 102.4 MB, over 2 s gives 51.2 MB/s. QCOMPARE is fuzzy on doubles, which
        // absorbs the rounding in 0.15 - 0.1.
        QCOMPARE(progress.downloadRate(), 0.05 * 2.0 * 1024.0 / 2.0);
    }

    void startResetsTheSamples()
    {
        Progress progress(at(0));
        progress.start("First", 1.0, at(0));
        progress.calculateDownloadRate(0.8, at(1000));
        QVERIFY(progress.downloadRate() > 0);
        // A retry much later: no earlier speed, measured from its own start.
        progress.start("Second", 1.0, at(600000));
        QCOMPARE(progress.downloadRate(), 0.0);
        QCOMPARE(progress.rateText(), QString());
        // 0.1 of 1 GB in 1 s is 102.4 MB/s. A leftover progress of 0.8 would make this step
        // negative.
        progress.calculateDownloadRate(0.1, at(601000));
        QCOMPARE(progress.downloadRate(), 0.1 * 1024.0);
    }

    void overlayNamesTheModelBeingDownloaded()
    {
        Progress progress(at(0));
        progress.start("Qwen3 1.7B", 1.2, at(0));
        QCOMPARE(progress.title(), QStringLiteral("Downloading Qwen3 1.7B..."));
        // 1.2 GB is 1228.8 MB, shown as 1229, and half of it, 614.4, as 614.
        QCOMPARE(progress.sizeText(0.5), QStringLiteral("614 / 1229 MB"));
        // Percent is cut, not rounded: 98.7 stays 98.
        QCOMPARE(progress.percentText(0.987), QStringLiteral("98%"));
        QCOMPARE(progress.percentText(0.0), QStringLiteral("0%"));
        progress.calculateDownloadRate(0.25, at(2000));
        QCOMPARE(progress.rateText(), QStringLiteral("153.6 MB/s"));
    }

    void unknownSizeCountsAsOneGigabyte()
    {
        Progress progress(at(0));
        progress.start("Unknown", 0, at(0));
        QCOMPARE(progress.sizeText(0.25), QStringLiteral("256 / 1024 MB"));
        // NaN fails every ordered comparison, so a test for size <= 0 alone would let it through.
        progress.start("Unknown", std::nan(""), at(0));
        QCOMPARE(progress.sizeGB(), 1.0);
    }

    void badProgressStaysBounded()
    {
        Progress progress(at(0));
        progress.start("M", 1.0, at(0));
        QCOMPARE(progress.percentText(7.0), QStringLiteral("100%"));
        QCOMPARE(progress.percentText(-1.0), QStringLiteral("0%"));
        QCOMPARE(progress.sizeText(std::nan("")), QStringLiteral("0 / 1024 MB"));
        QVERIFY(!showsDownloadOverlay(true, 5.0));
        progress.calculateDownloadRate(std::nan(""), at(1000));
        QCOMPARE(progress.downloadRate(), 0.0);
    }
};

QTEST_GUILESS_MAIN(DefaultModelDownloadTest)
#include "DefaultModelDownloadTest.moc"
