/*
 * Checks how colorFromHex turns free text into a colour, one row per input, comparing the four
 * channels one by one. The rows fix an order of steps: punctuation and blanks are cut from both
 * ends, the characters left are counted to choose the form, and hex digits are then read up to the
 * first character that is none.
 */
#include "Shared/ColorHex.h"

#include <QtTest>

class ColorHexTest : public QObject {
    Q_OBJECT
private slots:
    void readsColourTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        QTest::addColumn<int>("alpha");

        QTest::newRow("six digits with #") << "#10a37f" << 16 << 163 << 127 << 255;
        QTest::newRow("without #") << "10a37f" << 16 << 163 << 127 << 255;
        QTest::newRow("upper case") << "#10A37F" << 16 << 163 << 127 << 255;
        QTest::newRow("surrounding blanks") << "  #10a37f \t" << 16 << 163 << 127 << 255;
        QTest::newRow("surrounding punctuation") << "(#10a37f);" << 16 << 163 << 127 << 255;
        QTest::newRow("short form doubles digits") << "#fff" << 255 << 255 << 255 << 255;
        // Each digit is doubled, which equals a multiplication by 17: 1 becomes 0x11 and a becomes
        // 0xaa.
        QTest::newRow("short form channels") << "#1a7" << 0x11 << 0xaa << 0x77 << 255;
        QTest::newRow("eight digits are alpha first") << "#80ff0000" << 255 << 0 << 0 << 128;
        // Six characters choose the six-digit form, but the number read is just 0xff00. It fills
        // the channels from the right, so it lands in green and not in red.
        QTest::newRow("scan stops at the first non-hex") << "ff00zz" << 0 << 255 << 0 << 255;
        QTest::newRow("no leading hex digit reads 0") << "zz1234" << 0 << 0 << 0 << 255;
        // Eight characters choose the form with alpha first. The scan passes over "0x" and reads
        // 0x10a37f, which leaves the top byte, alpha, at 0.
        QTest::newRow("0x prefix counts as characters") << "0x10a37f" << 0x10 << 0xa3 << 0x7f << 0;
        QTest::newRow("empty") << "" << 0 << 0 << 0 << 255;
        QTest::newRow("only punctuation") << "#" << 0 << 0 << 0 << 255;
        // Lengths other than 3, 6 and 8 give opaque black; four digits are not taken as a short
        // form with alpha.
        QTest::newRow("1 character") << "#f" << 0 << 0 << 0 << 255;
        QTest::newRow("2 characters") << "#ff" << 0 << 0 << 0 << 255;
        QTest::newRow("4 characters") << "#ffff" << 0 << 0 << 0 << 255;
        QTest::newRow("5 characters") << "#fffff" << 0 << 0 << 0 << 255;
        QTest::newRow("7 characters") << "#fffffff" << 0 << 0 << 0 << 255;
        QTest::newRow("9 characters") << "#fffffffff" << 0 << 0 << 0 << 255;
        // Six characters with the blank; the scan ends there with 0xff, which is blue.
        QTest::newRow("inner blank stays and counts") << "#ff ff0" << 0 << 0 << 255 << 255;
        // A letter with a combining accent is one character: six in all, and
        // the scan stops at the accent after reading "ff".
        QTest::newRow("characters, not code units")
            << QString::fromUtf8("ff\u0301ff00") << 0 << 0 << 255 << 255;
        QTest::newRow("non-Latin letters are kept and read as 0")
            << QString::fromUtf8("#\uff41\uff42\uff43") << 0 << 0 << 0 << 255;
    }

    void readsColourTexts()
    {
        QFETCH(QString, text);
        QFETCH(int, red);
        QFETCH(int, green);
        QFETCH(int, blue);
        QFETCH(int, alpha);
        const QColor c = colorFromHex(text);
        QCOMPARE(c.red(), red);
        QCOMPARE(c.green(), green);
        QCOMPARE(c.blue(), blue);
        QCOMPARE(c.alpha(), alpha);
    }
};

QTEST_GUILESS_MAIN(ColorHexTest)
#include "ColorHexTest.moc"
