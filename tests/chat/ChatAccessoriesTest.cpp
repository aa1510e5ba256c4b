/*
 * Pins the small value types behind the chat's attachment menu: the raw names of the tools, the
 * identity of picked images, the text of file sizes and the defaults of file metadata. The
 * data-driven tests pair a `_data` slot that fills a table with a slot of the same name that runs
 * once per row.
 */
#include "Features/Chat/ChatAccessories.h"

#include <QtTest>

class ChatAccessoriesTest : public QObject {
    Q_OBJECT
private slots:
    void toolsFromRawValues_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("tool"); // -1: none
        QTest::newRow("camera") << "camera" << int(ChatTool::camera);
        QTest::newRow("photos") << "photos" << int(ChatTool::photos);
        QTest::newRow("files") << "files" << int(ChatTool::files);
        QTest::newRow("webSearch") << "webSearch" << int(ChatTool::webSearch);
        // The match is case-sensitive: a raw name in other letters gives no tool, not the nearest
        // one.
        QTest::newRow("lower-case websearch") << "websearch" << -1;
        QTest::newRow("capital Camera") << "Camera" << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void toolsFromRawValues()
    {
        QFETCH(QString, raw);
        QFETCH(int, tool);
        const std::optional<ChatTool> parsed = ChatTools::fromRawValue(raw);
        QCOMPARE(parsed.has_value(), tool >= 0);
        if (parsed)
            QCOMPARE(int(*parsed), tool);
    }

    void toolsListInOrderAndRoundTrip()
    {
        const QList<ChatTool> all = ChatTools::allCases();
        QCOMPARE(all,
                 (QList<ChatTool>{ChatTool::camera, ChatTool::photos, ChatTool::files, ChatTool::webSearch}));
        for (ChatTool tool : all)
            QCOMPARE(ChatTools::fromRawValue(ChatTools::rawValue(tool)), std::optional<ChatTool>(tool));
    }

    void pickedImagesDifferById()
    {
        QImage image(2, 2, QImage::Format_RGB32);
        image.fill(Qt::red);
        const PickedImage a = PickedImage::make("jpeg", image);
        const PickedImage b = PickedImage::make("jpeg", image);
        QVERIFY(!a.id.isNull());
        // Two picks of the same bytes stay distinct, so code that tracks an attachment has to
        // compare ids, not data.
        QVERIFY(a.id != b.id);
        QCOMPARE(a.data, b.data);
    }

    void fileSizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 KB";
        QTest::newRow("under half a KB") << qint64(500) << "0 KB";
        QTest::newRow("1023") << qint64(1023) << "1 KB";
        // The unit is chosen before rounding: 1048575 is below 1048576, so it stays in KB, and
        // 1048575 / 1024 = 1023.999 is shown as 1024.
        QTest::newRow("just under 1 MiB") << qint64(1048575) << "1024 KB";
        QTest::newRow("1 MiB") << qint64(1048576) << "1.0 MB";
        QTest::newRow("3 MiB") << qint64(3145728) << "3.0 MB";
        QTest::newRow("1 GiB") << qint64(1073741824) << "1.0 GB";
        // Above 4294967296, so a size squeezed into 32 bits would come out as 1073741824 and read
        // 1.0 GB.
        QTest::newRow("5 GiB") << qint64(5368709120) << "5.0 GB";
    }
    void fileSizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatFileSize(bytes), text);
    }

    void fileMetadataStartsEmpty()
    {
        const FileMetadata file;
        QVERIFY(!file.pageCount);
        QVERIFY(!file.thumbnail);
        QCOMPARE(file.fileSize, 0);
    }
};

QTEST_GUILESS_MAIN(ChatAccessoriesTest)
#include "ChatAccessoriesTest.moc"
