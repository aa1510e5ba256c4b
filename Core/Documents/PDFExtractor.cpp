/*
 * Opens a PDF with QtPdf, reads its page count and file size, and turns one page into a small
 * JPEG. extractMetadata drives the work: it loads the document, then passes page 0 to
 * generateThumbnail, which asks fittedSize for the pixel size before rendering. A missing
 * thumbnail does not fail the metadata. No state is kept between calls; extractMetadata's document
 * lives only as long as the call.
 */
#include "PDFExtractor.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPdfDocument>

#include <algorithm>
#include <cmath>

namespace {

// None gives an empty text, so a failing caller must pass a real error to have something to show.
QString describe(QPdfDocument::Error error)
{
    switch (error) {
    case QPdfDocument::Error::None:
        return QString();
    case QPdfDocument::Error::FileNotFound:
        return QStringLiteral("The file was not found.");
    case QPdfDocument::Error::InvalidFileFormat:
        return QStringLiteral("The file is not a readable PDF.");
    case QPdfDocument::Error::IncorrectPassword:
        return QStringLiteral("The PDF is protected by a password.");
    case QPdfDocument::Error::UnsupportedSecurityScheme:
        return QStringLiteral("The PDF uses an unsupported security scheme.");
    case QPdfDocument::Error::DataNotYetAvailable:
    case QPdfDocument::Error::Unknown:
        break;
    }
    return QStringLiteral("The PDF could not be opened.");
}

} // namespace

// The smaller of the two ratios wins, so both sides fit. A page of 595 x 842 points in 112 x 112
// has ratios 0.188 and 0.133; 0.133 gives 79 x 112. Small pages are enlarged by the same rule.
QSize PDFExtractor::fittedSize(QSizeF pageSize, QSize target)
{
    const double w = pageSize.width();
    const double h = pageSize.height();
    // Keeps zero out of the divisions below and non-finite values out of the rounding.
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0 || target.isEmpty())
        return {};
    const double scale = std::min(target.width() / w, target.height() / h);
    // A sliver of a page still gets one pixel each way.
    return {std::max(1, int(std::lround(w * scale))), std::max(1, int(std::lround(h * scale)))};
}

std::optional<QByteArray> PDFExtractor::generateThumbnail(QPdfDocument& document, int page, QSize size)
{
    if (page < 0 || page >= document.pageCount())
        return std::nullopt;
    const QSize fitted = fittedSize(document.pagePointSize(page), size);
    if (fitted.isEmpty())
        return std::nullopt;
    const QImage rendered = document.render(page, fitted);
    if (rendered.isNull())
        return std::nullopt;
    // The page may leave parts transparent; a thumbnail shows paper.
    QImage paper(fitted, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels, so the fill must come before the drawing.
    paper.fill(Qt::white);
    {
        // The block ends the painter before the image is saved.
        QPainter painter(&paper);
        painter.drawImage(QRect(QPoint(0, 0), fitted), rendered);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly) || !paper.save(&buffer, "JPEG", thumbnailQuality) ||
        jpeg.isEmpty())
        return std::nullopt;
    return jpeg;
}

std::optional<PdfMetadata> PDFExtractor::extractMetadata(const QString& path, QString* error)
{
    QPdfDocument document;
    const QPdfDocument::Error loaded = document.load(path);
    if (loaded != QPdfDocument::Error::None || document.status() != QPdfDocument::Status::Ready) {
        // A load can report None while the status is not Ready; Unknown stands in so that the text
        // is not empty.
        if (error)
            *error = describe(loaded == QPdfDocument::Error::None ? QPdfDocument::Error::Unknown : loaded);
        return std::nullopt;
    }
    const QFileInfo info(path);
    PdfMetadata metadata;
    metadata.filename = info.fileName();
    metadata.pageCount = std::max(0, document.pageCount());
    metadata.fileSize = info.exists() ? info.size() : 0;
    if (metadata.pageCount > 0)
        metadata.thumbnail = generateThumbnail(document, 0, thumbnailSize);
    return metadata;
}
