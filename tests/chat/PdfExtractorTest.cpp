/*
 * Runs PDFs built in memory by tinyPdf through PDFExtractor and readStagedPdf and compares what
 * comes back with what was written. Both readers take a path, so write() first puts the bytes into
 * a temporary folder, the one piece of state the slots share. A slot whose name ends in _data
 * fills a table, and Qt Test runs its namesake once per row. Thumbnails come back as JPEG bytes,
 * which the tests decode again to measure. The fitting arithmetic is also checked alone, without a
 * file.
 */
#include "Core/Documents/PDFExtractor.h"
#include "Features/Chat/PdfStaging.h"
#include "TinyPdf.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

// The staged PDF's description: pages, size and the first page's thumbnail, read with
// QtPdf from files the test writes; damaged and hostile files give none, never a crash.
class PdfExtractorTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Opening for writing truncates, so the rows of a table can reuse one name. The QFile closes
    // when the function returns, so the bytes are flushed before a reader opens the path. A failed
    // open or a short write gives a null path.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QString();
        return path;
    }

private slots:
    void readsPagesSizeAndAThumbnailFittedTo112Points_data()
    {
        QTest::addColumn<QList<QSizeF>>("pages");
        QTest::addColumn<QSize>("thumbnail");
        // The longer side becomes 112 and the other follows: 612 × 112 / 792 = 86.5, rounded to
        // 87.
        QTest::newRow("one letter page") << QList<QSizeF>{{612, 792}} << QSize(87, 112);
        // The second page is landscape, so a thumbnail taken from it would come out as 112 by 56
        // instead.
        QTest::newRow("twice as tall as wide") << QList<QSizeF>{{300, 600}, {600, 300}} << QSize(56, 112);
        QTest::newRow("landscape A4") << QList<QSizeF>{{842, 595}} << QSize(112, 79);
        QTest::newRow("twelve pages, the first square")
            << QList<QSizeF>(12, QSizeF(200, 200)) << QSize(112, 112);
    }
    void readsPagesSizeAndAThumbnailFittedTo112Points()
    {
        QFETCH(QList<QSizeF>, pages);
        QFETCH(QSize, thumbnail);
        const QByteArray bytes = tinyPdf(pages);
        const QString path = write("Report.PDF", bytes);

        QString error;
        const std::optional<PdfMetadata> pdf = PDFExtractor::extractMetadata(path, &error);
        // QVERIFY2 leaves the slot on failure, so the dereferences below run on a filled optional.
        QVERIFY2(pdf, qPrintable(error));
        QCOMPARE(pdf->filename, QStringLiteral("Report.PDF"));
        QCOMPARE(pdf->pageCount, int(pages.size()));
        QCOMPARE(pdf->fileSize, qint64(bytes.size()));
        QVERIFY(pdf->thumbnail);
        const QImage image = QImage::fromData(*pdf->thumbnail, "JPEG");
        QCOMPARE(image.size(), thumbnail);
        // Paper, with the page's drawing (its lower-left quarter) on it.
        QCOMPARE(QColor(image.pixel(image.width() - 2, 1)).lightness() > 240, true);
        QCOMPARE(QColor(image.pixel(1, image.height() - 2)).blue() > 150, true);
    }

    void stagesAPdfAsTheChatShowsIt()
    {
        const QString path = write("paper.pdf", tinyPdf({{612, 792}, {612, 792}}));
        const std::optional<FileMetadata> file = readStagedPdf(path);
        QVERIFY(file);
        QVERIFY(!file->id.isNull());
        QCOMPARE(file->filename, QStringLiteral("paper.pdf"));
        QCOMPARE(file->pageCount, std::optional<int>(2));
        QCOMPARE(file->mimeType, QStringLiteral("application/pdf"));
        QVERIFY(file->thumbnail && !file->thumbnail->isEmpty());
        // Two readings of one file get different ids, so an id stands for one staging and not for
        // the path.
        QVERIFY(readStagedPdf(path)->id != file->id);
    }

    void aPdfWithoutPagesHasNoThumbnail()
    {
        const QString path = write("empty.pdf", tinyPdf({}));
        const std::optional<PdfMetadata> pdf = PDFExtractor::extractMetadata(path);
        // Either reading is sound: no document, or one of 0 pages without a thumbnail.
        if (pdf) {
            QCOMPARE(pdf->pageCount, 0);
            QVERIFY(!pdf->thumbnail);
        }
    }

    void damagedAndHostileFilesGiveNoneOrSoundValues_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // False means the file must be refused with an error; true means it may be refused or
        // read, but what is read must be sound.
        QTest::addColumn<bool>("opens");
        const QByteArray good = tinyPdf({{612, 792}});
        QTest::newRow("empty file") << QByteArray() << false;
        QTest::newRow("text named .pdf") << QByteArray("just some notes, not a PDF\n") << false;
        QTest::newRow("header only") << QByteArray("%PDF-1.4 broken") << false;
        QTest::newRow("random bytes") << QByteArray(4096, '\xA7') << false;
        // Damaged or lying files: QtPdf may repair them; any answer is fine but a crash.
        QTest::newRow("cut in half") << good.left(good.size() / 2) << true;
        QTest::newRow("page of no size") << tinyPdf({{0, 0}}) << true;
        QTest::newRow("negative page") << tinyPdf({{-300, -400}}) << true;
        QTest::newRow("enormous page") << tinyPdf({{1e9, 1e9}}) << true;
        // The page tree holds one page while its /Count says 2000000000, a value that still fits
        // an int.
        QTest::newRow("count claims two billion") << tinyPdf({{612, 792}}, 2000000000) << true;
        QTest::newRow("garbage after a good file") << good + QByteArray(2048, '\0') << true;
    }
    void damagedAndHostileFilesGiveNoneOrSoundValues()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, opens);
        const QString path = write("hostile.pdf", bytes);
        QString error;
        const std::optional<PdfMetadata> pdf = PDFExtractor::extractMetadata(path, &error);
        if (!opens) {
            QVERIFY(!pdf);
            QVERIFY(!error.isEmpty());
            QVERIFY(!readStagedPdf(path));
            return;
        }
        if (!pdf) {
            QVERIFY(!error.isEmpty());
            return;
        }
        QVERIFY(pdf->pageCount >= 0);
        if (pdf->thumbnail) {
            const QImage image = QImage::fromData(*pdf->thumbnail, "JPEG");
            QVERIFY(!image.isNull());
            QVERIFY(image.width() <= 112 && image.height() <= 112);
        }
    }

    void readsOnWorkerThreadsAtOnce()
    {
        // The chat reads on its pool; two imports may overlap.
        const QString a = write("a.pdf", tinyPdf(QList<QSizeF>(3, QSizeF(612, 792))));
        const QString b = write("b.pdf", tinyPdf({{842, 595}}));
        // Each result is written by one thread and read after both joins, so no lock is needed.
        std::optional<PdfMetadata> first, second;
        std::thread one([&] {
            for (int i = 0; i < 20; ++i)
                first = PDFExtractor::extractMetadata(a);
        });
        std::thread two([&] {
            for (int i = 0; i < 20; ++i)
                second = PDFExtractor::extractMetadata(b);
        });
        one.join();
        two.join();
        QVERIFY(first && second);
        QCOMPARE(first->pageCount, 3);
        // This is the landscape page's size; a.pdf would give 87 by 112, so a mix-up of the two
        // readings would show.
        QCOMPARE(QImage::fromData(*second->thumbnail, "JPEG").size(), QSize(112, 79));
    }

    void aMissingFileSaysSo()
    {
        QString error;
        QVERIFY(!PDFExtractor::extractMetadata(m_dir.filePath("gone.pdf"), &error));
        QCOMPARE(error, QStringLiteral("The file was not found."));
    }

    void fittingKeepsTheAspectAndRefusesPagesWithoutSize_data()
    {
        QTest::addColumn<QSizeF>("page");
        QTest::addColumn<QSize>("fitted");
        QTest::newRow("portrait 1:2") << QSizeF(100, 200) << QSize(56, 112);
        QTest::newRow("landscape A4") << QSizeF(842, 595) << QSize(112, 79);
        // Small pages are scaled up as well: 112 / 10 = 11.2, and 5 × 11.2 = 56.
        QTest::newRow("tiny page grows") << QSizeF(10, 5) << QSize(112, 56);
        // 1 × 112 / 100000 would round to 0 and leave no image, so the short side is held at 1.
        QTest::newRow("a sliver keeps a pixel") << QSizeF(100000, 1) << QSize(112, 1);
        // A refused page gives a default QSize, which is -1 by -1 and invalid, not 0 by 0.
        QTest::newRow("zero width") << QSizeF(0, 100) << QSize();
        QTest::newRow("negative") << QSizeF(-10, 100) << QSize();
        // Comparisons such as <= 0 are false for NaN, so a plain check for sizes without extent
        // would let it through.
        QTest::newRow("not a number") << QSizeF(qQNaN(), 100) << QSize();
        QTest::newRow("infinite") << QSizeF(qInf(), 100) << QSize();
    }
    void fittingKeepsTheAspectAndRefusesPagesWithoutSize()
    {
        QFETCH(QSizeF, page);
        QFETCH(QSize, fitted);
        QCOMPARE(PDFExtractor::fittedSize(page, PDFExtractor::thumbnailSize), fitted);
    }
};

QTEST_MAIN(PdfExtractorTest)
#include "PdfExtractorTest.moc"
