/*
 * Builds a PDF as bytes for tests. The objects are first collected as strings, then joined behind
 * the header while their byte offsets are noted, and the cross-reference table and trailer are
 * written from those offsets. An object's number is its place in the list plus one: catalog 1,
 * page tree 2, then a page and its content in turn. Sizes are written unchecked, so a test can ask
 * for zero or negative pages.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QSizeF>
#include <QString>

// A minimal, well-formed PDF with one page per entry of `pages` (width × height in
// points), each showing a filled rectangle; its cross-reference table is exact.
// `countOverride` writes another page count into the page tree than it holds.
inline QByteArray tinyPdf(const QList<QSizeF>& pages, int countOverride = -1)
{
    QList<QByteArray> objects;
    QByteArray kids;
    const int firstPage = 3;
    // Page i is object 3 + 2i and its content the one after, so three pages give 3, 5 and 7. The
    // appending order below must match.
    for (int i = 0; i < pages.size(); ++i)
        kids += QByteArray::number(firstPage + 2 * i) + " 0 R ";
    const int count = countOverride >= 0 ? countOverride : int(pages.size());
    objects << "<< /Type /Catalog /Pages 2 0 R >>";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(count) + " >>";
    for (int i = 0; i < pages.size(); ++i) {
        const QByteArray content = "0 0.4 0.8 rg 0 0 " + QByteArray::number(pages[i].width() / 2) + " " +
                                   QByteArray::number(pages[i].height() / 2) + " re f\n";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + QByteArray::number(pages[i].width()) +
                       " " + QByteArray::number(pages[i].height()) + "] /Contents " +
                       QByteArray::number(firstPage + 2 * i + 1) + " 0 R >>";
        objects << "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
                       "endstream";
    }
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, because the table must point at its "obj" line; the
        // first is 9, the header's length.
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // One more than the objects, for the free entry 0. Entries must be exactly 20 bytes, hence the
    // space before the newline.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QString::asprintf("%010lld 00000 n \n", static_cast<long long>(offset)).toLatin1();
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}
