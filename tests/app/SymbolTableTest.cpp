/*
 * Collects icon names written as string literals in the QML sources and looks them up with
 * SymbolIcons::glyph, where an empty result means the table lacks the name. The second test pins
 * that meaning of an empty result, without which the scan would pass whatever the views said. QML
 * files are read at run time from QUORLIN_SOURCE_DIR, so the source tree has to be present where
 * the test runs.
 */
#include "Shared/SymbolIcons.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

// Views name icons by symbol name: `Symbols.glyph("…")`, or a property whose name ends
// in "symbol" (`symbol: "trash"`, `iconSymbol: busy ? "stop.fill" : "arrow.up"`). A name
// the table lacks would draw nothing, so every one of them must resolve.
class SymbolTableTest : public QObject {
    Q_OBJECT

private slots:
    void everySymbolAViewNamesIsInTheTable()
    {
        static const QRegularExpression glyphCall(
            QString::fromLatin1("Symbols\\.glyph\\(\\s*\"([^\"]+)\"\\s*\\)"));
        // Captures the rest of the line instead of one string, so a conditional value gives up
        // both of its literals when `literal` runs over the capture.
        static const QRegularExpression symbolBinding(QString::fromLatin1("\\b\\w*[sS]ymbol\\s*:\\s*(.*)$"));
        static const QRegularExpression literal(QString::fromLatin1("\"([^\"]*)\""));

        // Collected rather than failed on at once, so one run reports the unresolved names
        // together, with file and line.
        QStringList missing;
        const QString root = QStringLiteral(QUORLIN_SOURCE_DIR);
        for (const QString folder : {"App", "Features", "Shared"}) {
            QDirIterator files(root + "/" + folder, {"*.qml"}, QDir::Files, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString path = files.next();
                QFile file(path);
                QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
                int lineNumber = 0;
                for (const QByteArray& raw : file.readAll().split('\n')) {
                    ++lineNumber;
                    const QString line = QString::fromUtf8(raw);
                    QStringList found;
                    for (auto m = glyphCall.globalMatch(line); m.hasNext();)
                        found << m.next().captured(1);
                    if (const auto binding = symbolBinding.match(line); binding.hasMatch())
                        for (auto m = literal.globalMatch(binding.captured(1)); m.hasNext();)
                            found << m.next().captured(1);
                    for (const QString& name : found) {
                        // An empty literal, as in `symbol: on ? "trash" : ""`, is let through;
                        // glyph("") is empty by contract and would otherwise be reported as
                        // missing.
                        if (!name.isEmpty() && SymbolIcons::glyph(name).isEmpty())
                            missing << QStringLiteral("%1:%2: %3").arg(path).arg(lineNumber).arg(name);
                    }
                }
            }
        }
        QVERIFY2(missing.isEmpty(), qPrintable("symbols missing from the table:\n" + missing.join('\n')));
    }

    void unknownNamesHaveNoGlyph()
    {
        QVERIFY(!SymbolIcons::glyph("trash").isEmpty());
        QVERIFY(SymbolIcons::glyph("no.such.symbol").isEmpty());
        QVERIFY(SymbolIcons::glyph("").isEmpty());
    }
};

QTEST_GUILESS_MAIN(SymbolTableTest)
#include "SymbolTableTest.moc"
