/*
 * Turns dropped or picked files into attachments for the next message. A drop is first judged
 * cheaply by checkImageDrop(), then loaded by loadDroppedImage(); picked images come through
 * importImage(). Both image paths end in decode(), which enforces the pixel limit and makes the
 * JPEG that is kept. Documents are only described, not decoded as images. Failures come back as
 * values: an image outcome carries an error text, and the callers add the console lines.
 */
#include "ChatAttachments.h"

#include "Shared/JsonConventions.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QPainter>

namespace ChatAttachments {

namespace {

const QString kTag = QStringLiteral("[ChatView] ");

bool isImageMimeType(const QString& name)
{
    return name.startsWith(QStringLiteral("image/"));
}

// The MIME type a file's name gives it; reads nothing from the file.
QString mimeTypeOfName(const QString& path)
{
    return QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
}

// Sets only the error and leaves the image empty; the entry points add the console line that suits
// their own case.
ImageOutcome refused(QString error)
{
    ImageOutcome out;
    out.error = std::move(error);
    return out;
}

// Returns empty bytes when encoding fails, which decode() turns into a refusal.
QByteArray jpegOf(const QImage& image)
{
    QImage flat = image;
    if (image.hasAlphaChannel()) {
        // JPEG has no alpha: see-through parts become white, not black.
        flat = QImage(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(jpegQuality);
    if (!writer.write(flat))
        return QByteArray();
    return bytes;
}

// Expects an open, readable device. The checks run from cheap to costly, so an oversized picture
// is normally refused from its header before its pixels are decoded.
ImageOutcome decode(QIODevice* device)
{
    QImageReader reader(device);
    reader.setAllocationLimit(allocationLimitMB);
    // Applies the orientation stored in the file, so both the displayed picture and the JPEG made
    // from it are upright.
    reader.setAutoTransform(true);
    // Looks at the content, so a text file renamed to .png passes the name check of a drop but is
    // refused here.
    if (!reader.canRead())
        return refused(QStringLiteral("not an image of a supported type"));
    const QSize declared = reader.size();
    // The product is taken in 64 bits: 50,000 × 50,000 is 2.5 billion, more than a 32-bit int
    // holds. An invalid size means the format did not declare one, and the check after reading
    // covers that case.
    if (declared.isValid() && qint64(declared.width()) * declared.height() > maxImagePixels) {
        return refused(QStringLiteral("the image is too large (%1 × %2 pixels)")
                           .arg(declared.width())
                           .arg(declared.height()));
    }
    const QImage image = reader.read();
    if (image.isNull())
        return refused(QStringLiteral("the image could not be decoded: ") + reader.errorString());
    if (qint64(image.width()) * image.height() > maxImagePixels)
        return refused(QStringLiteral("the image is too large"));
    QByteArray jpeg = jpegOf(image);
    if (jpeg.isEmpty())
        return refused(QStringLiteral("the image could not be encoded as JPEG"));
    ImageOutcome out;
    // The picture kept for display is the decoded one, with any transparency; only the JPEG is
    // flattened onto white.
    out.image = PickedImage::make(std::move(jpeg), image);
    return out;
}

} // namespace

QStringList attachableImageTypes()
{
    return {QStringLiteral("image"),      QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
            QStringLiteral("image/heic"), QStringLiteral("image/gif"),  QStringLiteral("image/webp")};
}

QStringList documentTypes()
{
    return {QStringLiteral("application/pdf"), QStringLiteral("text/plain"), QStringLiteral("text/rtf")};
}

QStringList imageImporterNameFilters()
{
    QStringList globs;
    for (const char* extension : {"png", "jpg", "jpeg", "heic", "heif", "gif", "webp"}) {
        const QString lower = QString::fromLatin1(extension);
        // Adds both spellings, such as "*.png *.PNG", for file dialogs that match names by letter
        // case. Mixed case like "*.Png" is not listed.
        globs << QStringLiteral("*.") + lower << QStringLiteral("*.") + lower.toUpper();
    }
    return {QStringLiteral("Images (") + globs.join(QLatin1Char(' ')) + QLatin1Char(')')};
}

// Decides from the mode and the first item alone, without decoding anything, so take means worth
// loading, not that loading will succeed. A wrong mode and a remote URL come with a console line;
// an empty drop and a non-image are turned down silently.
DropCheck checkImageDrop(bool isVisionMode, const QList<DroppedItem>& items)
{
    if (!isVisionMode) {
        return {DropDecision::notVisionMode,
                kTag + QStringLiteral("🚫 Image drop rejected - not in VLM or ImageGen edit mode")};
    }
    if (items.isEmpty())
        return {DropDecision::empty, QString()};
    const DroppedItem& first = items.first();
    // A URL outranks the data: when one is present, the item's bytes and MIME type are not looked
    // at.
    if (!first.url.isEmpty()) {
        if (!first.url.isLocalFile())
            return {DropDecision::remote, kTag + QStringLiteral("🚫 Image drop rejected - not a local file")};
        if (!isImageMimeType(mimeTypeOfName(first.url.toLocalFile())))
            return {DropDecision::notImage, QString()};
        return {DropDecision::take, QString()};
    }
    if (first.data.isEmpty() || !isImageMimeType(first.mimeType))
        return {DropDecision::notImage, QString()};
    return {DropDecision::take, QString()};
}

ImageOutcome loadDroppedImage(const DroppedItem& item)
{
    ImageOutcome out;
    // Checked again here because this function can be called without checkImageDrop(), and
    // toLocalFile() gives an empty path for a remote URL.
    if (!item.url.isEmpty() && !item.url.isLocalFile())
        out = refused(QStringLiteral("not a local file"));
    else
        out = item.url.isEmpty() ? decodeImageData(item.data) : decodeImageFile(item.url.toLocalFile());
    if (out.image)
        out.consoleLines << kTag + QStringLiteral("📎 Image attached via drag & drop");
    else
        out.consoleLines << kTag + QStringLiteral("❌ Failed to load dropped image: ") + out.error;
    return out;
}

ImageOutcome importImage(const ImporterResult& result)
{
    if (result.error) {
        ImageOutcome out = refused(*result.error);
        out.consoleLines << kTag + QStringLiteral("Image import failed: ") + *result.error;
        return out;
    }
    // Nothing picked is no failure: the outcome has neither image, error nor console line.
    if (result.urls.isEmpty())
        return {};
    const QUrl& url = result.urls.first();
    if (!url.isLocalFile()) {
        ImageOutcome out = refused(QStringLiteral("not a local file"));
        out.consoleLines << kTag + QStringLiteral("Failed to access image: ") + url.toString();
        return out;
    }
    ImageOutcome out = decodeImageFile(url.toLocalFile());
    if (out.image)
        out.consoleLines << kTag + QStringLiteral("Image attached: ") + url.fileName();
    else
        out.consoleLines << kTag + QStringLiteral("Failed to load image: ") + url.toString();
    return out;
}

// Reports failures only through the console lines and an empty file. Like the image import, it
// takes the first URL and ignores the rest.
DocumentOutcome importDocument(const ImporterResult& result, const PdfReader& readPdf)
{
    DocumentOutcome out;
    if (result.error) {
        out.consoleLines << kTag + QStringLiteral("File import failed: ") + *result.error;
        return out;
    }
    if (result.urls.isEmpty())
        return out;
    const QUrl& url = result.urls.first();
    if (!url.isLocalFile()) {
        out.consoleLines << kTag + QStringLiteral("Failed to access file: ") + url.toString();
        return out;
    }
    const QString path = url.toLocalFile();
    const QFileInfo info(path);
    // The suffix decides, so "Report.PDF" counts as a PDF. When no reader is given or it returns
    // nothing, the file goes on to the general case below and is described as text/plain.
    if (info.suffix().toLower() == QStringLiteral("pdf") && readPdf) {
        if (std::optional<FileMetadata> pdf = readPdf(path)) {
            // The line is built before the move, since pdf must not be read once its content has
            // gone into the outcome.
            out.consoleLines << kTag + QStringLiteral("PDF attached: ") + pdf->filename +
                                    QStringLiteral(" (") + formatFileSize(pdf->fileSize) +
                                    QStringLiteral(")");
            out.file = std::move(pdf);
            return out;
        }
    }
    if (!info.exists() || !info.isFile()) {
        out.consoleLines << kTag + QStringLiteral("Failed to read file attributes: no such file: ") + path;
        return out;
    }
    // Page count and thumbnail stay empty, as only the PDF reader supplies them. The content is
    // not opened; the size comes from the file's attributes.
    FileMetadata file;
    file.id = QUuid::createUuid();
    file.filename = url.fileName();
    file.fileSize = info.size();
    file.mimeType = QStringLiteral("text/plain");
    out.consoleLines << kTag + QStringLiteral("File attached: ") + file.filename + QStringLiteral(" (") +
                            formatFileSize(file.fileSize) + QStringLiteral(")");
    out.file = std::move(file);
    return out;
}

ImageOutcome decodeImageData(const QByteArray& data)
{
    if (data.isEmpty())
        return refused(QStringLiteral("no image data"));
    // Limits the encoded bytes, while decode() limits the pixels: a small, strongly compressed
    // file can still unpack into a huge picture.
    if (data.size() > maxImageBytes)
        return refused(
            QStringLiteral("the image data is larger than %1 MB").arg(maxImageBytes / (1024 * 1024)));
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return decode(&buffer);
}

ImageOutcome decodeImageFile(const QString& path)
{
    const QFileInfo info(path);
    // A directory is also refused here, since isFile() is true only for an existing regular file
    // or a link to one.
    if (!info.isFile())
        return refused(QStringLiteral("no such file: ") + path);
    // Tested on the attributes, before the file is opened.
    if (info.size() > maxImageBytes)
        return refused(QStringLiteral("the file is larger than %1 MB").arg(maxImageBytes / (1024 * 1024)));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refused(QStringLiteral("cannot open ") + path + QStringLiteral(": ") + file.errorString());
    return decode(&file);
}

std::optional<QUuid> importedModelUuid(const QString& modelId)
{
    static const QString prefix = QStringLiteral("custom:");
    if (!modelId.startsWith(prefix))
        return std::nullopt;
    // Passes on what follows the 7 characters of "custom:". The prefix must match in letter case,
    // and an id without it gives nullopt.
    return JsonConventions::uuidFromText(modelId.mid(prefix.size()));
}

} // namespace ChatAttachments
