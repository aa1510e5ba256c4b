/*
 * Feeds a MarkdownBlockModel text the way a streaming reply would and checks both the rows it ends
 * up with and the row signals sent on the way. RowLog turns those signals into short strings, and
 * taking the log empties it, so a comparison covers only what was sent since the last one. A
 * model's first text is parsed inside setText(), while later texts stay pending until flush() or
 * the frame timer applies them. The remaining tests cover the data roles, the theme values and a
 * reply of about a million characters.
 */
#include "Features/Chat/MarkdownBlockModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Every row signal of a model, as "inserted a-b", "removed a-b", "changed a-b".
class RowLog : public QObject {
public:
    // Signals sent before construction are not recorded, so a test creates the log at the point
    // where its counting should begin.
    explicit RowLog(QAbstractItemModel* model)
    {
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex&, int first, int last) { add("inserted", first, last); });
        connect(model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex&, int first, int last) { add("removed", first, last); });
        connect(model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& a, const QModelIndex& b) { add("changed", a.row(), b.row()); });
        // A reset would let the model reach the right rows without keeping any of them, so it is
        // logged too and makes the comparison fail.
        connect(model, &QAbstractItemModel::modelReset, this, [this] { entries << "reset"; });
    }
    // std::exchange hands over the entries and leaves the list empty, so a second take() with no
    // signal in between returns an empty list.
    QStringList take() { return std::exchange(entries, {}); }

private:
    void add(const char* what, int first, int last)
    {
        entries << QStringLiteral("%1 %2-%3").arg(QLatin1String(what)).arg(first).arg(last);
    }
    QStringList entries;
};

// Reads through index() and data(), as a view does, so the published role is checked and not just
// the blocks() list.
QList<int> kinds(const MarkdownBlockModel& model)
{
    QList<int> out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.data(model.index(row), MarkdownBlockModel::KindRole).toInt();
    return out;
}

} // namespace

class MarkdownBlockModelTest : public QObject {
    Q_OBJECT
private slots:
    void rolesAreNamedAndRead()
    {
        MarkdownBlockModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Parses to four rows: the table, the js block, the image and the task item.
        model.setText(
            "| a | b |\n|:-:|--:|\n| 1 | 2 |\n\n```js\nx()\n```\n\n![cat](http://e.x/c.png)\n\n- [x] done");
        QCOMPARE(model.rowCount(), 4);
        const QHash<int, QByteArray> names = model.roleNames();
        QCOMPARE(names.value(MarkdownBlockModel::KindRole), "kind");
        QCOMPARE(names.value(MarkdownBlockModel::RowsRole), "rows");

        const QModelIndex tableRow = model.index(0);
        QCOMPARE(model.data(tableRow, MarkdownBlockModel::KindRole).toInt(), int(MarkdownBlock::Table));
        QCOMPARE(model.data(tableRow, MarkdownBlockModel::HeaderRole).toStringList(),
                 QStringList({"a", "b"}));
        // value(0) gives an invalid QVariant when there are no rows, so a missing row fails the
        // comparison instead of reading out of range.
        QCOMPARE(model.data(tableRow, MarkdownBlockModel::RowsRole).toList().value(0).toStringList(),
                 QStringList({"1", "2"}));
        QCOMPARE(model.data(tableRow, MarkdownBlockModel::AlignmentsRole).toList(),
                 QVariantList({int(Qt::AlignHCenter), int(Qt::AlignRight)}));
        QCOMPARE(model.data(model.index(1), MarkdownBlockModel::LanguageRole).toString(), "js");
        QCOMPARE(model.data(model.index(1), MarkdownBlockModel::CodeRole).toString(), "x()");
        QCOMPARE(model.data(model.index(2), MarkdownBlockModel::AltRole).toString(), "cat");
        QCOMPARE(model.data(model.index(2), MarkdownBlockModel::UrlRole).toString(), "http://e.x/c.png");
        QCOMPARE(model.data(model.index(3), MarkdownBlockModel::ListKindRole).toInt(),
                 int(MarkdownBlock::Task));
        QCOMPARE(model.data(model.index(3), MarkdownBlockModel::CheckedRole).toBool(), true);
    }

    void themeCarriesTheTokens()
    {
        // The theme is copied before the temporary model is destroyed at the end of this
        // statement.
        const MarkdownTheme theme = MarkdownBlockModel().theme();
        QCOMPARE(theme.textPrimary, QColor("#1a1a1a"));
        QCOMPARE(theme.accent, QColor("#10a37f"));
        QCOMPARE(theme.codeBackground, QColor("#1e1e1e"));
        QCOMPARE(theme.bodySize, 15);
        QCOMPARE(theme.codeSize, 13);
        QCOMPARE(theme.headingSize(1), 20);
        QCOMPARE(theme.headingSize(3), 16);
        // Heading sizes shrink with the level, and level 4 is already down to the body size: 20 at
        // level 1, 16 at level 3, 15 here.
        QCOMPARE(theme.headingSize(4), theme.bodySize);
        QCOMPARE(theme.topMargin(MarkdownBlock::Heading, 1), 16);
        QCOMPARE(theme.bottomMargin(MarkdownBlock::Heading, 2), 6);
        QCOMPARE(theme.topMargin(MarkdownBlock::Paragraph), 0);
        QCOMPARE(theme.bottomMargin(MarkdownBlock::Paragraph), 8);
        QCOMPARE(theme.topMargin(MarkdownBlock::ThematicBreak), 12);
        QCOMPARE(theme.topMargin(MarkdownBlock::ListItem), 2);
    }

    // A streaming reply grows at its end: the rows before the growing block send
    // no signal, the growing block changes in place, new blocks are appended.
    void streamingKeepsThePrefix()
    {
        MarkdownBlockModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        RowLog log(&model);

        // No flush() follows, because a model without text parses its first one at once; both
        // blocks arrive in a single insertion.
        model.setText("# Title\n\nFirst para");
        QCOMPARE(log.take(), QStringList({"inserted 0-1"}));

        struct Step {
            const char* text;
            // The trailing underscore keeps the name clear of Qt's "signals" macro.
            QStringList signals_;
            QList<int> kinds;
        };
        const int H = MarkdownBlock::Heading, P = MarkdownBlock::Paragraph, L = MarkdownBlock::ListItem,
                  C = MarkdownBlock::CodeBlock;
        // Each step is compared with the rows the step before it left behind, so the order
        // matters. In the second one the added full stop changes row 1 and the new list item
        // becomes row 2, while the title in row 0 stays silent.
        const QList<Step> steps = {
            {"# Title\n\nFirst paragraph", {"changed 1-1"}, {H, P}},
            {"# Title\n\nFirst paragraph.\n\n- one", {"changed 1-1", "inserted 2-2"}, {H, P, L}},
            {"# Title\n\nFirst paragraph.\n\n- one\n- two", {"inserted 3-3"}, {H, P, L, L}},
            // A fence opening turns nothing above it; the unclosed block grows.
            {"# Title\n\nFirst paragraph.\n\n- one\n- two\n\n```py\nx", {"inserted 4-4"}, {H, P, L, L, C}},
            {"# Title\n\nFirst paragraph.\n\n- one\n- two\n\n```py\nx = 1\n```",
             {"changed 4-4"},
             {H, P, L, L, C}},
            // A setext underline turns the last paragraph into a heading: that row is replaced.
            {"# Title\n\nFirst paragraph.\n\n- one\n- two\n\n```py\nx = 1\n```\n\nEnd\n",
             {"inserted 5-5"},
             {H, P, L, L, C, P}},
            {"# Title\n\nFirst paragraph.\n\n- one\n- two\n\n```py\nx = 1\n```\n\nEnd\n---",
             {"removed 5-5", "inserted 5-5"},
             {H, P, L, L, C, H}},
        };
        for (const Step& step : steps) {
            model.setText(QString::fromUtf8(step.text));
            // Applies the pending text now; without it the log would be read before the frame
            // timer had parsed anything.
            model.flush();
            QCOMPARE(log.take(), step.signals_);
            QCOMPARE(kinds(model), step.kinds);
            // Updating row by row must end in the same blocks as parsing the whole text afresh.
            QCOMPARE(model.blocks(), MarkdownDocument::parse(QString::fromUtf8(step.text)));
        }

        // A text that shrinks (a regenerated reply) drops the rows past it.
        model.setText("# Title");
        model.flush();
        // Six rows were present and only row 0 survives, so the other five go in one removal.
        QCOMPARE(log.take(), QStringList({"removed 1-5"}));
        model.setText("");
        model.flush();
        QCOMPARE(log.take(), QStringList({"removed 0-0"}));
        QCOMPARE(model.rowCount(), 0);
    }

    // Updates within a frame are coalesced into one parse of the newest text.
    void updatesAreCoalesced()
    {
        MarkdownBlockModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setText("a");
        RowLog log(&model);
        QSignalSpy textSpy(&model, &MarkdownBlockModel::textChanged);
        QString text = "a";
        for (int i = 0; i < 50; ++i) {
            // Every tenth update starts a new paragraph, at i = 9, 19, 29, 39 and 49. The final
            // text therefore has six: the first grown to ten words, then five new ones, which
            // gives "changed 0-0" and "inserted 1-5" below.
            text += i % 10 == 9 ? "\n\nb" : " a";
            model.setText(text);
        }
        // textChanged is sent for each new text, even though none of them has been parsed yet.
        QCOMPARE(textSpy.count(), 50);
        QVERIFY(log.take().isEmpty());
        QVERIFY(model.hasPendingText());
        QCOMPARE(model.rowCount(), 1);

        // The frame timer parses on its own.
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        // wait() runs the event loop, which the timer needs in order to fire, and returns false if
        // no row is inserted before its timeout.
        QVERIFY(inserted.wait());
        QVERIFY(!model.hasPendingText());
        QCOMPARE(log.take(), QStringList({"changed 0-0", "inserted 1-5"}));
        QCOMPARE(model.blocks(), MarkdownDocument::parse(text));

        // Flushing with nothing pending, or setting the same text, changes nothing.
        model.flush();
        model.setText(text);
        QVERIFY(!model.hasPendingText());
        QVERIFY(log.take().isEmpty());
    }

    void largeReplyStreams()
    {
        QString chunk = QStringLiteral("Some *text* and `code`.\n\n- item\n\n```\nx\n```\n\n");
        QString text;
        while (text.size() < 1024 * 1024)
            text += chunk;
        MarkdownBlockModel model;
        model.setText(text);
        const int rows = model.rowCount();
        // The text is a whole number of chunks, so the division is exact, and each chunk gives a
        // paragraph, a list item and a code block.
        QCOMPARE(rows, int(text.size() / chunk.size()) * 3);
        RowLog log(&model);
        model.setText(text + "more");
        model.flush();
        // The last chunk ends with a blank line, so "more" opens a new paragraph. It takes the
        // index that was the row count, and no earlier row may send a signal.
        QCOMPARE(log.take(), QStringList({QStringLiteral("inserted %1-%1").arg(rows)}));
    }
};

// A QCoreApplication is enough here: it supplies the event loop for the timer, and no window is
// opened.
QTEST_GUILESS_MAIN(MarkdownBlockModelTest)
#include "MarkdownBlockModelTest.moc"
