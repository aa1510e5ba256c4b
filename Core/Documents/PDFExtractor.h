#pragma once

#include <QByteArray>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <optional>

class QPdfDocument;

// What a PDF tells about itself: its pages, its size and its first page as a
// small JPEG.
struct PdfMetadata {
    QString filename; // the path's last component
    int pageCount = 0;
    qint64 fileSize = 0; // 0 when the size cannot be read
    std::optional<QByteArray> thumbnail;
};

// Reads PDFs with QtPdf. Opening a file and rendering a page can take long:
// call it off the GUI thread. A damaged or hostile file gives no metadata and
// an error, never a crash.
class PDFExtractor {
public:
    static constexpr QSize thumbnailSize{112, 112};
    static constexpr int thumbnailQuality = 70;

    // None when the file does not open as a PDF; `error` then says why.
    static std::optional<PdfMetadata> extractMetadata(const QString& path, QString* error = nullptr);

    // The page of `document` fitted into `size`, aspect kept, on white, as JPEG;
    // none when it cannot be drawn or encoded.
    static std::optional<QByteArray> generateThumbnail(QPdfDocument& document, int page, QSize size);

    // The thumbnail's size for a page of `pageSize` points: the page scaled to fit
    // `target`. Empty for a page without a usable size.
    static QSize fittedSize(QSizeF pageSize, QSize target);
};
