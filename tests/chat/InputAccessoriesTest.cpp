/*
 * Checks the rules that turn chat input state into what the accessories show, mostly as tables of
 * inputs and expected results. QuickActionsModel is the one stateful part: a tap takes a row and
 * the current text, returns the new text and moves the selection, so the tests feed each result
 * into the next tap. The file badge, detail line, tool pills and crop are computed from their
 * arguments alone. Symbol names produced by these rules are finally looked up in SymbolIcons,
 * which ties them to glyphs that can be drawn.
 */
#include "Features/Chat/AttachmentThumbnail.h"
#include "Features/Chat/ChatToolDisplay.h"
#include "Features/Chat/QuickActions.h"
#include "Features/Chat/StagedFileDisplay.h"
#include "Shared/SymbolIcons.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

// The input accessories' display rules: quick actions and their prefixes, the staged
// file's detail line and badge, the tool pills, and the thumbnail's crop.
class InputAccessoriesTest : public QObject {
    Q_OBJECT

    static int row(const QString& title)
    {
        const QList<QuickAction>& actions = QuickAction::allActions();
        for (int i = 0; i < actions.size(); ++i)
            if (actions[i].title == title)
                return i;
        // An unknown title gives -1, the same value the model reports for no selection, so a
        // misspelt title in a test row needs care.
        return -1;
    }

private slots:
    void theSevenActionsInTheirOrder()
    {
        const QList<QuickAction>& actions = QuickAction::allActions();
        QStringList titles, prefixes;
        for (const QuickAction& a : actions) {
            titles << a.title;
            prefixes << a.promptPrefix;
            // The prefix is put directly before the user's text, so the separator has to be part
            // of it: "Summarize: " and "T" give "Summarize: T".
            QVERIFY2(a.promptPrefix.endsWith(QStringLiteral(": ")), qPrintable(a.promptPrefix));
        }
        QCOMPARE(titles, (QStringList{"Summarize", "Translate", "Explain", "Grammar", "Code", "Email",
                                      "Brainstorm"}));
        QCOMPARE(prefixes[1], QStringLiteral("Translate to English: "));
        QCOMPARE(prefixes[6], QStringLiteral("Brainstorm ideas for: "));
        // Built once per process: the ids stay while it runs.
        QCOMPARE(QuickAction::allActions().first().id, actions.first().id);
    }

    void tapsSwapThePrefixes_data()
    {
        // Each row: the starting text, then taps with the text each one leaves.
        QTest::addColumn<QString>("start");
        // taps and texts run in parallel: texts[i] is the whole input after taps[i], so both lists
        // need the same length.
        QTest::addColumn<QStringList>("taps");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("selectedAfter");
        QTest::newRow("empty text, one tap")
            << "" << QStringList{"Summarize"} << QStringList{"Summarize: "} << "Summarize";
        // The second tap strips "Summarize: " before adding its own prefix, so prefixes never pile
        // up. The third hits the selected action, which removes the prefix and clears the
        // selection.
        QTest::newRow("swap, then tap the selected one again")
            << "T" << QStringList{"Summarize", "Translate", "Translate"}
            << QStringList{"Summarize: T", "Translate to English: T", "T"} << "";
        // The first tap finds its prefix already there and only selects the action. The second
        // then treats it like one the model added.
        QTest::newRow("prefix typed by hand is kept, second tap removes it")
            << "Explain: gravity" << QStringList{"Explain", "Explain"}
            << QStringList{"Explain: gravity", "gravity"} << "";
        QTest::newRow("lower-case prefix is not the prefix")
            << "summarize: x" << QStringList{"Summarize"} << QStringList{"Summarize: summarize: x"}
            << "Summarize";
        // The accent U+0301 joins the prefix's final space into one visible character. A match by
        // code units would accept the prefix and later cut that character in half, so the text
        // gets a second prefix instead.
        QTest::newRow("a combining mark after the prefix makes another character")
            << QString::fromUtf8("Explain: \u0301x") << QStringList{"Explain"}
            << QStringList{QString::fromUtf8("Explain: Explain: \u0301x")} << "Explain";
    }
    void tapsSwapThePrefixes()
    {
        QFETCH(QString, start);
        QFETCH(QStringList, taps);
        QFETCH(QStringList, texts);
        QFETCH(QString, selectedAfter);
        QuickActionsModel model;
        // The tester listens to the model's signals during the taps and reports breaches of the
        // item model contract as test failures.
        QAbstractItemModelTester tester(&model);
        QString text = start;
        for (int i = 0; i < taps.size(); ++i) {
            text = model.selectAction(row(taps[i]), text);
            QCOMPARE(text, texts[i]);
        }
        // An empty selectedAfter stands for no selection, which the model reports as -1.
        QCOMPARE(model.selectedIndex(), selectedAfter.isEmpty() ? -1 : row(selectedAfter));
    }

    void theSelectionIsNotReadFromTheText()
    {
        // Select "Code", delete its prefix by hand, type, then tap "Email".
        QuickActionsModel model;
        QString text = model.selectAction(row("Code"), QString());
        QCOMPARE(text, QStringLiteral("Review code: "));
        text = QStringLiteral("my draft");
        QCOMPARE(model.selectedIndex(), row("Code"));
        // The selected action's prefix is no longer in the text, so there is nothing to strip: the
        // draft stays whole and only the new prefix is added.
        QCOMPARE(model.selectAction(row("Email"), text), QStringLiteral("Write email about: my draft"));
        QCOMPARE(model.selectedIndex(), row("Email"));
    }

    void selectionReachesThePillsThroughTheirRole()
    {
        QuickActionsModel model;
        // Attached before the first tap, so it counts both: one signal for the first, when no pill
        // was selected, and two for the second.
        QSignalSpy rows(&model, &QAbstractItemModel::dataChanged);
        model.selectAction(row("Summarize"), QString());
        model.selectAction(row("Grammar"), QString());
        const auto selected = [&](int r) {
            return model.data(model.index(r), QuickActionsModel::SelectedRole).toBool();
        };
        QVERIFY(!selected(row("Summarize")));
        QVERIFY(selected(row("Grammar")));
        // The second tap repaints the old pill and the new one.
        QCOMPARE(rows.count(), 3);
        // Row 4 is "Code" in the fixed order of the actions.
        QCOMPARE(model.data(model.index(4), QuickActionsModel::IconSymbolRole).toString(),
                 QStringLiteral("chevron.left.forwardslash.chevron.right"));
        // A tap outside the list changes nothing.
        QCOMPARE(model.selectAction(42, QStringLiteral("x")), QStringLiteral("x"));
        QVERIFY(selected(row("Grammar")));
    }

    void pillsAreCentredOnlyWhileTheyFit()
    {
        QuickActionsModel model;
        QVERIFY(!model.centresPills()); // nothing measured yet
        model.setContainerWidth(900);
        model.setContentWidth(700);
        QVERIFY(model.centresPills());
        model.setContentWidth(1200); // measured once: later values do not count
        QCOMPARE(model.contentWidth(), 700.0);
        model.setContainerWidth(700);
        // Equal widths count as not fitting: 700 in 700 is not centred, 700 in 900 is.
        QVERIFY(!model.centresPills());
        model.setContainerWidth(500);
        QVERIFY(!model.centresPills());
    }

    void detailStringJoinsPagesAndSize_data()
    {
        // The optional keeps a missing page count apart from a count of zero: the first drops the
        // page part and its bullet, the second reads "0 pages".
        QTest::addColumn<std::optional<int>>("pages");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("detail");
        QTest::newRow("one page") << std::optional<int>(1) << qint64(2048)
                                  << QString::fromUtf8("1 page • 2 KB");
        // 3145728 is 3 * 1024 * 1024. Megabytes carry one decimal, kilobytes none.
        QTest::newRow("twelve pages")
            << std::optional<int>(12) << qint64(3145728) << QString::fromUtf8("12 pages • 3.0 MB");
        // Anything this far below 1024 bytes reads as 0 KB; there is no separate unit for bytes.
        QTest::newRow("no page count") << std::optional<int>() << qint64(500) << QStringLiteral("0 KB");
        QTest::newRow("no pages is plural")
            << std::optional<int>(0) << qint64(1024) << QString::fromUtf8("0 pages • 1 KB");
    }
    void detailStringJoinsPagesAndSize()
    {
        QFETCH(std::optional<int>, pages);
        QFETCH(qint64, bytes);
        QFETCH(QString, detail);
        FileMetadata file;
        file.filename = QStringLiteral("f.pdf");
        file.pageCount = pages;
        file.fileSize = bytes;
        QCOMPARE(StagedFileDisplay::detailString(file), detail);
    }

    void badgeFollowsTheExtension_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QColor>("color");
        const QColor red(0xff, 0x3b, 0x30), gray(0x8e, 0x8e, 0x93), blue(0x00, 0x7a, 0xff);
        QTest::newRow("PDF in capitals") << "Report.PDF"
                                         << "doc.fill" << red;
        QTest::newRow("TXT in capitals") << "notes.TXT"
                                         << "doc.plaintext.fill" << gray;
        // Only what follows the last dot is used, so "tar" plays no part in the choice.
        QTest::newRow("last extension counts") << "archive.tar.zip"
                                               << "doc.zipper" << gray;
        QTest::newRow("no extension") << "README"
                                      << "doc.fill" << gray;
        QTest::newRow("csv is unknown") << "table.csv"
                                        << "doc.fill" << gray;
        // The extension has to match as a whole; sharing its first letters with a known one is not
        // enough.
        QTest::newRow("pdfx is not pdf") << "a.pdfx"
                                         << "doc.fill" << gray;
        // A leading dot starts the name rather than an extension, so this gets the same gray
        // fallback as README and not the red PDF badge.
        QTest::newRow("hidden file has none") << ".pdf"
                                              << "doc.fill" << gray;
        QTest::newRow("word") << "letter.docx"
                              << "doc.text.fill" << blue;
        QTest::newRow("sheet") << "q3.xlsx"
                               << "tablecells.fill" << QColor(0x34, 0xc7, 0x59);
        QTest::newRow("slides") << "talk.ppt"
                                << "rectangle.fill.on.rectangle.angled.fill" << QColor(0xff, 0x95, 0x00);
        QTest::newRow("picture") << "cat.HEIC"
                                 << "photo.fill" << QColor(0xaf, 0x52, 0xde);
        QTest::newRow("film") << "clip.mov"
                              << "film.fill" << QColor(0xff, 0x2d, 0x55);
        QTest::newRow("sound") << "song.m4a"
                               << "waveform" << gray;
    }
    void badgeFollowsTheExtension()
    {
        QFETCH(QString, filename);
        QFETCH(QString, symbol);
        QFETCH(QColor, color);
        const StagedFileDisplay::Icon icon = StagedFileDisplay::icon(filename);
        QCOMPARE(icon.symbol, symbol);
        QCOMPARE(icon.color, color);
    }

    void toolPillsShowTheirSymbolAndLabel()
    {
        QStringList shown;
        // Joining symbol and label into one string per tool lets a single comparison cover the
        // order, the symbols and the labels.
        for (ChatTool tool : ChatTools::allCases())
            shown << ChatToolDisplay::symbol(tool) + " " + ChatToolDisplay::label(tool);
        QCOMPARE(shown, (QStringList{"camera.fill Camera", "photo.on.rectangle Photos", "folder.fill Files",
                                     "globe Web Search"}));
    }

    void everySymbolTheRulesNameHasAGlyph()
    {
        // Names that reach the views from C++, which the views' own scan cannot see.
        QStringList names{"stop.fill", "arrow.up"};
        for (const QuickAction& a : QuickAction::allActions())
            names << a.icon;
        for (ChatTool tool : ChatTools::allCases())
            names << ChatToolDisplay::symbol(tool);
        // One name for each kind of badge, ending with a file without an extension for the
        // fallback. A new kind needs a name here, or its symbol goes unchecked.
        for (const char* file :
             {"a.pdf", "a.doc", "a.xls", "a.ppt", "a.png", "a.mp4", "a.mp3", "a.txt", "a.zip", "a"})
            names << StagedFileDisplay::icon(QString::fromLatin1(file)).symbol;
        // An empty glyph is how a missing symbol shows up; the message then gives the name that
        // failed.
        for (const QString& name : names)
            QVERIFY2(!SymbolIcons::glyph(name).isEmpty(), qPrintable(name));
    }

    void thumbnailFillsAndCropsNeverLetterboxes_data()
    {
        QTest::addColumn<QSizeF>("picture");
        QTest::addColumn<QRectF>("shown");
        // Filling 48 x 48 from 400 x 100 takes the larger scale, 48 / 100 = 0.48. The square then
        // covers 48 / 0.48 = 100 source pixels each way, centred at x = (400 - 100) / 2 = 150.
        QTest::newRow("wide") << QSizeF(400, 100) << QRectF(150, 0, 100, 100);
        // Here the width decides: a 30 x 30 piece, starting at y = (300 - 30) / 2 = 135.
        QTest::newRow("tall") << QSizeF(30, 300) << QRectF(0, 135, 30, 30);
        QTest::newRow("square") << QSizeF(64, 64) << QRectF(0, 0, 64, 64);
        // A picture with a zero side has no usable scale, so the result is an empty rectangle.
        QTest::newRow("empty") << QSizeF(0, 10) << QRectF();
    }
    void thumbnailFillsAndCropsNeverLetterboxes()
    {
        QFETCH(QSizeF, picture);
        QFETCH(QRectF, shown);
        // The rectangle is in the picture's own pixels, not the thumbnail's, which is why the
        // square row expects 64 x 64 for a 48 x 48 target.
        QCOMPARE(AttachmentThumbnail::fillSourceRect(picture, QSizeF(48, 48)), shown);
    }
};

QTEST_MAIN(InputAccessoriesTest)
#include "InputAccessoriesTest.moc"
