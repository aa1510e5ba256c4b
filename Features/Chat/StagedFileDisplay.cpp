/*
 * Turns a staged file's metadata and name into the short texts and the badge that its pill shows.
 * icon looks up the result of pathExtension in a fixed table, so matching ignores case and sees
 * only the last extension.
 */
#include "StagedFileDisplay.h"

namespace StagedFileDisplay {

namespace {

// The platform's standard named colours (light appearance).
const QColor red(0xff, 0x3b, 0x30);
const QColor blue(0x00, 0x7a, 0xff);
const QColor green(0x34, 0xc7, 0x59);
const QColor orange(0xff, 0x95, 0x00);
const QColor purple(0xaf, 0x52, 0xde);
const QColor pink(0xff, 0x2d, 0x55);
const QColor gray(0x8e, 0x8e, 0x93);

} // namespace

QString detailString(const FileMetadata& file)
{
    QStringList parts;
    if (file.pageCount)
        parts << QString::number(*file.pageCount) +
                     (*file.pageCount == 1 ? QStringLiteral(" page") : QStringLiteral(" pages"));
    parts << formatFileSize(file.fileSize);
    return parts.join(QStringLiteral(" • "));
}

QString pathExtension(const QString& filename)
{
    const qsizetype dot = filename.lastIndexOf(QLatin1Char('.'));
    // Position 0 counts as no extension, as -1 does: ".profile" gives an empty text, while
    // "a.tar.GZ" gives "gz".
    if (dot <= 0)
        return QString();
    return filename.mid(dot + 1).toLower();
}

Icon icon(const QString& filename)
{
    struct Row {
        QStringList extensions;
        Icon icon;
    };
    // Entries must be lower case, because pathExtension lowers the text they are compared with.
    static const QList<Row> table = {
        {{"pdf"}, {"doc.fill", red}},
        {{"doc", "docx"}, {"doc.text.fill", blue}},
        {{"xls", "xlsx"}, {"tablecells.fill", green}},
        {{"ppt", "pptx"}, {"rectangle.fill.on.rectangle.angled.fill", orange}},
        {{"jpg", "jpeg", "png", "gif", "heic"}, {"photo.fill", purple}},
        {{"mp4", "mov"}, {"film.fill", pink}},
        {{"mp3", "wav", "m4a"}, {"waveform", gray}},
        {{"txt"}, {"doc.plaintext.fill", gray}},
        {{"zip", "rar"}, {"doc.zipper", gray}},
    };
    const QString extension = pathExtension(filename);
    for (const Row& row : table)
        if (row.extensions.contains(extension))
            return row.icon;
    // Also reached by a name without an extension; only the grey colour sets it apart from a PDF.
    return {QStringLiteral("doc.fill"), gray};
}

} // namespace StagedFileDisplay
