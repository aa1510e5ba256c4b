/*
 * Exercises the free functions that decide whether a drop is an image and turn dropped or picked
 * files into a JPEG attachment or file metadata. Inputs are built in memory or written to a
 * temporary folder, including broken, oversized and misnamed ones. A drop passes two stages:
 * checkImageDrop judges mode, name and type without decoding, then loadDroppedImage reads and
 * decodes, so an item can pass the first and fail the second. Outcomes carry their console lines
 * as data, which lets the tests compare the log text without capturing output.
 */
#include "Features/Chat/ChatAttachments.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

using namespace ChatAttachments;

namespace {

// PNG chunks end in this checksum, worked out here bit by bit without a table. `0u - (crc & 1u)`
// is all ones when the low bit is set and zero otherwise, so the polynomial is mixed in without a
// branch.
quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray bigEndian(quint32 v)
{
    QByteArray out(4, '\0');
    qToBigEndian(v, out.data());
    return out;
}

// The length field counts the data alone, while the checksum covers type and data; a decoder
// rejects or skips a chunk that mixes these up, and the test would then fail for the wrong reason.
QByteArray chunk(const QByteArray& type, const QByteArray& data)
{
    return bigEndian(quint32(data.size())) + type + data + bigEndian(crc32(type + data));
}

// A PNG that claims the given size and holds no pixels.
QByteArray pngHeaderOnly(quint32 width, quint32 height)
{
    QByteArray ihdr = bigEndian(width) + bigEndian(height);
    ihdr += QByteArray("\x08\x06\x00\x00\x00", 5); // 8-bit RGBA, no interlace
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", QByteArray("\x78\x9c", 2)) + chunk("IEND", QByteArray());
}

QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A gradient that repeats after 64 pixels (x = 64 gives 256 % 256 = 0). The varied content gives
// the JPEG a body worth cutting in half, which a flat colour would barely have.
QImage picture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x * 4 % 256, y * 4 % 256, 128));
    return image;
}

// Ends the program on failure, because QVERIFY returns without a value and cannot be used in a
// function that returns a path.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

bool isJpeg(const QByteArray& bytes)
{
    return bytes.startsWith("\xFF\xD8\xFF");
}

} // namespace

class ChatAttachmentsTest : public QObject {
    Q_OBJECT
private slots:
    void dropDecisions()
    {
        QTemporaryDir dir;
        const QUrl png = QUrl::fromLocalFile(writeFile(dir, "photo.png", encoded(picture(4, 3), "PNG")));
        const QUrl text = QUrl::fromLocalFile(writeFile(dir, "notes.txt", "hello"));
        // The fields are URL, MIME type and inline bytes; a dropped file fills just the first, and
        // dragged picture data just the last two.
        const DroppedItem pngFile{png, {}, {}};
        const DroppedItem textFile{text, {}, {}};

        // The mode is checked before the items: a perfectly good PNG is turned away when the first
        // argument is false.
        const DropCheck textMode = checkImageDrop(false, {pngFile});
        QCOMPARE(textMode.decision, DropDecision::notVisionMode);
        QCOMPARE(textMode.consoleLine,
                 QStringLiteral("[ChatView] 🚫 Image drop rejected - not in VLM or ImageGen edit mode"));
        QCOMPARE(checkImageDrop(true, {}).decision, DropDecision::empty);
        QVERIFY(checkImageDrop(true, {pngFile}).taken());
        QVERIFY(checkImageDrop(true, {pngFile, textFile}).taken());
        // The first item decides for the whole drop. With the PNG first the text file behind it is
        // ignored; with the text file first the PNG cannot rescue the drop.
        QCOMPARE(checkImageDrop(true, {textFile, pngFile}).decision, DropDecision::notImage);
        QCOMPARE(checkImageDrop(true, {textFile}).consoleLine, QString());
        // Without a URL the MIME type and the presence of bytes decide. The bytes are not decoded
        // here, so the word "bytes" passes as a PNG, while an empty array does not.
        QVERIFY(checkImageDrop(true, {{QUrl(), "image/png", "bytes"}}).taken());
        QCOMPARE(checkImageDrop(true, {{QUrl(), "text/plain", "bytes"}}).decision, DropDecision::notImage);
        QCOMPARE(checkImageDrop(true, {{QUrl(), "image/png", QByteArray()}}).decision,
                 DropDecision::notImage);
    }

    void remoteImagesAreNeverFetched()
    {
        const DroppedItem remote{QUrl("https://example.com/cat.png"), {}, {}};
        const DropCheck check = checkImageDrop(true, {remote});
        QCOMPARE(check.decision, DropDecision::remote);
        QVERIFY(!check.consoleLine.isEmpty());
        // The loader refuses a remote URL by itself too, so the rule does not depend on the caller
        // having run the check first.
        QVERIFY(!loadDroppedImage(remote).image);

        // An import result is a list of URLs plus an optional error text; here the pick succeeded
        // and the URL itself is the reason for the refusal.
        const ImageOutcome picked = importImage({{QUrl("http://example.com/cat.png")}, std::nullopt});
        QVERIFY(!picked.image);
        QCOMPARE(picked.consoleLines,
                 QStringList{"[ChatView] Failed to access image: http://example.com/cat.png"});
    }

    void droppedPngBecomesJpeg()
    {
        QTemporaryDir dir;
        const QUrl url = QUrl::fromLocalFile(writeFile(dir, "photo.png", encoded(picture(8, 6), "PNG")));
        const ImageOutcome out = loadDroppedImage({url, {}, {}});
        QVERIFY2(out.image, qPrintable(out.error));
        QVERIFY(isJpeg(out.image->data));
        QCOMPARE(out.image->image.size(), QSize(8, 6));
        QCOMPARE(out.consoleLines, QStringList{"[ChatView] 📎 Image attached via drag & drop"});

        const ImageOutcome inline_ = loadDroppedImage({QUrl(), "image/png", encoded(picture(5, 5), "PNG")});
        QVERIFY(inline_.image);
        QVERIFY(isJpeg(inline_.image->data));
        QVERIFY(inline_.image->id != out.image->id);
    }

    void transparencyBecomesWhite()
    {
        QImage clear(4, 4, QImage::Format_ARGB32);
        // Qt::transparent is black with zero alpha and JPEG has no alpha, so simply dropping the
        // channel would give a black picture. The bound of 240 instead of 255 leaves room for JPEG
        // rounding.
        clear.fill(Qt::transparent);
        const ImageOutcome out = decodeImageData(encoded(clear, "PNG"));
        QVERIFY(out.image);
        const QImage back = QImage::fromData(out.image->data, "JPEG");
        QVERIFY(qRed(back.pixel(1, 1)) > 240 && qGreen(back.pixel(1, 1)) > 240);
    }

    void hugeDimensionsAreRefusedBeforeDecoding()
    {
        // At four bytes a pixel this would need 20000 * 20000 * 4 = 1.6 GB. The data holds no
        // pixels, so the "too large" text can come just from the size in the header; trying to
        // decode first would give another error.
        const ImageOutcome out = decodeImageData(pngHeaderOnly(20000, 20000));
        QVERIFY(!out.image);
        QVERIFY2(out.error.contains("too large"), qPrintable(out.error));

        QTemporaryDir dir;
        const QUrl url = QUrl::fromLocalFile(writeFile(dir, "huge.png", pngHeaderOnly(20000, 20000)));
        const ImageOutcome dropped = loadDroppedImage({url, {}, {}});
        QVERIFY(!dropped.image);
        QCOMPARE(dropped.consoleLines.size(), 1);
        QVERIFY(dropped.consoleLines.first().startsWith("[ChatView] ❌ Failed to load dropped image: "));
    }

    void truncatedJpegGivesABoundedResult()
    {
        const QByteArray jpeg = encoded(picture(256, 256), "JPEG");
        // FF DA is the marker that opens the compressed picture data; what stands before it is
        // headers and tables. It splits the two cases below: half of the data present, or none of
        // it.
        const qsizetype scan = jpeg.indexOf("\xFF\xDA");
        QVERIFY(isJpeg(jpeg) && scan > 0);
        // Cut inside the picture data: the decoder fills in the rest, within the declared size.
        const ImageOutcome cut = decodeImageData(jpeg.left(scan + (jpeg.size() - scan) / 2));
        QVERIFY2(cut.image, qPrintable(cut.error));
        QCOMPARE(cut.image->image.size(), QSize(256, 256));
        QVERIFY(isJpeg(cut.image->data));
        // Cut before the picture data: refused.
        const ImageOutcome header = decodeImageData(jpeg.left(scan));
        QVERIFY(!header.image);
        QVERIFY(header.error.contains("could not be decoded"));
    }

    void textFileNamedPngIsRefused()
    {
        QTemporaryDir dir;
        const QUrl url = QUrl::fromLocalFile(writeFile(dir, "fake.png", "this is not a picture\n"));
        QVERIFY(checkImageDrop(true, {{url, {}, {}}}).taken()); // by its name, as the drop sees it
        const ImageOutcome dropped = loadDroppedImage({url, {}, {}});
        QVERIFY(!dropped.image);
        // The content decides once the file is read, whatever its extension says.
        QVERIFY(dropped.error.contains("not an image"));

        const ImageOutcome picked = importImage({{url}, std::nullopt});
        QVERIFY(!picked.image);
        QCOMPARE(picked.consoleLines, QStringList{"[ChatView] Failed to load image: " + url.toString()});
    }

    void oversizedDataIsRefusedUnread()
    {
        // A valid PNG leads the data, so a decoder would accept it; the padding alone takes the
        // total over maxImageBytes, which makes the size check the one thing that can refuse it.
        QByteArray big = encoded(picture(2, 2), "PNG");
        big.append(QByteArray(maxImageBytes, '\0'));
        const ImageOutcome out = decodeImageData(big);
        QVERIFY(!out.image);
        QVERIFY(out.error.contains("larger than"));
    }

    void imageImporter()
    {
        const ImageOutcome failed = importImage({{}, QStringLiteral("cancelled by the portal")});
        QVERIFY(!failed.image);
        QCOMPARE(failed.consoleLines, QStringList{"[ChatView] Image import failed: cancelled by the portal"});

        // No URL and no error is a pick that ended without a choice, which leaves no image and no
        // log line.
        const ImageOutcome nothing = importImage({{}, std::nullopt});
        QVERIFY(!nothing.image);
        QVERIFY(nothing.consoleLines.isEmpty());

        QTemporaryDir dir;
        const QUrl url = QUrl::fromLocalFile(writeFile(dir, "shot.jpg", encoded(picture(3, 3), "JPEG")));
        const ImageOutcome ok = importImage({{url}, std::nullopt});
        QVERIFY(ok.image);
        QCOMPARE(ok.consoleLines, QStringList{"[ChatView] Image attached: shot.jpg"});
    }

    void documentImporter()
    {
        QTemporaryDir dir;
        const QUrl notes = QUrl::fromLocalFile(writeFile(dir, "notes.TXT", QByteArray(2048, 'x')));
        const QUrl report = QUrl::fromLocalFile(writeFile(dir, "Report.PDF", "%PDF-1.4 broken"));
        // Both readers below count their calls, which shows that a text file does not reach the
        // PDF reader and that a PDF is read once, even when reading fails.
        int pdfReads = 0;
        const PdfReader noPdf = [&](const QString&) {
            ++pdfReads;
            return std::optional<FileMetadata>();
        };
        const PdfReader pdf = [&](const QString& path) {
            ++pdfReads;
            FileMetadata m;
            m.id = QUuid::createUuid();
            m.filename = QFileInfo(path).fileName();
            m.pageCount = 12;
            // Far from the 15 bytes written to Report.PDF, so the "3.0 MB" in the log line below
            // proves that the size comes from the reader and not from the file.
            m.fileSize = 3145728;
            m.mimeType = "application/pdf";
            return std::optional<FileMetadata>(m);
        };

        const DocumentOutcome text = importDocument({{notes}, std::nullopt}, pdf);
        QVERIFY(text.file);
        QCOMPARE(pdfReads, 0);
        QCOMPARE(text.file->filename, QStringLiteral("notes.TXT"));
        QCOMPARE(text.file->fileSize, 2048);
        QCOMPARE(text.file->mimeType, QStringLiteral("text/plain"));
        QVERIFY(!text.file->pageCount);
        QCOMPARE(text.consoleLines, QStringList{"[ChatView] File attached: notes.TXT (2 KB)"});

        const DocumentOutcome asPdf = importDocument({{report}, std::nullopt}, pdf);
        QCOMPARE(pdfReads, 1);
        QCOMPARE(asPdf.file->mimeType, QStringLiteral("application/pdf"));
        QCOMPARE(asPdf.consoleLines, QStringList{"[ChatView] PDF attached: Report.PDF (3.0 MB)"});

        // When the reader gives nothing the import still succeeds: the same file is attached as
        // plain text, without a page count.
        const DocumentOutcome brokenPdf = importDocument({{report}, std::nullopt}, noPdf);
        QCOMPARE(pdfReads, 2);
        QCOMPARE(brokenPdf.file->mimeType, QStringLiteral("text/plain"));
        QVERIFY(!brokenPdf.file->pageCount);

        // A path that does not exist and a remote URL fail with different lines: the first is
        // tried and has no attributes, the second is refused as a location.
        const DocumentOutcome missing =
            importDocument({{QUrl::fromLocalFile(dir.filePath("gone.txt"))}, std::nullopt}, pdf);
        QVERIFY(!missing.file);
        QVERIFY(missing.consoleLines.first().startsWith("[ChatView] Failed to read file attributes: "));

        const DocumentOutcome remote =
            importDocument({{QUrl("https://example.com/a.txt")}, std::nullopt}, pdf);
        QVERIFY(!remote.file);
        QCOMPARE(remote.consoleLines,
                 QStringList{"[ChatView] Failed to access file: https://example.com/a.txt"});

        QCOMPARE(importDocument({{}, QStringLiteral("boom")}, pdf).consoleLines,
                 QStringList{"[ChatView] File import failed: boom"});
        QVERIFY(importDocument({{}, std::nullopt}, pdf).consoleLines.isEmpty());
    }

    void importedModelIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("parses");
        QTest::newRow("upper-case uuid") << "custom:1B4E28BA-2FA1-11D2-883F-0016D3CCA427" << true;
        QTest::newRow("lower-case uuid") << "custom:1b4e28ba-2fa1-11d2-883f-0016d3cca427" << true;
        QTest::newRow("catalog id") << "qwen3-1.7b-4bit" << false;
        QTest::newRow("climbs out") << "custom:../../.ssh" << false;
        // Text after a valid UUID has to fail the whole id; cutting it off and accepting the rest
        // would let two different ids mean the same model.
        QTest::newRow("uuid and more") << "custom:1B4E28BA-2FA1-11D2-883F-0016D3CCA427/../x" << false;
        // QUuid parses the form with braces as well, so a bare conversion is not enough to get
        // this row right.
        QTest::newRow("braces") << "custom:{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}" << false;
        QTest::newRow("empty") << "custom:" << false;
    }
    void importedModelIds()
    {
        QFETCH(QString, id);
        QFETCH(bool, parses);
        QCOMPARE(importedModelUuid(id).has_value(), parses);
    }
};

QTEST_MAIN(ChatAttachmentsTest)
#include "ChatAttachmentsTest.moc"
