#pragma once

#include "ChatAccessories.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>

// The chat's attachments: what a drop or an importer result becomes. Images
// come from local files or inline data only, never from a remote URL; they
// are decoded with a byte limit, an allocation limit and a pixel cap, and
// re-encoded as JPEG. The decoding functions do file I/O and heavy work: call
// them off the GUI thread.
namespace ChatAttachments {

inline constexpr qint64 maxImageBytes = 64 * 1024 * 1024; // a file or dropped data
inline constexpr qint64 maxImagePixels = 50'000'000;      // width × height
inline constexpr int allocationLimitMB = 256;             // the decoder's own limit
inline constexpr int jpegQuality = 80;

// The image types the drop target and the image importer accept, in the
// order a drop tries them; "image" is any image type.
QStringList attachableImageTypes();
// The document importer's types.
QStringList documentTypes();
// The image importer's name filter. File dialogs here match names case-sensitively, so
// each extension is offered in both cases (a camera writes IMG_0001.JPG).
QStringList imageImporterNameFilters();

// One dropped item: a file, or inline data of a MIME type.
struct DroppedItem {
    QUrl url;
    QString mimeType;
    QByteArray data;
};

enum class DropDecision {
    notVisionMode, // refused: images are for vision models
    empty,         // refused: nothing dropped
    notImage,      // refused: the first item is of no attachable type
    remote,        // refused: a URL that is not a local file
    take,          // taken: load the first item with loadDroppedImage
};

struct DropCheck {
    DropDecision decision;
    QString consoleLine; // empty when there is nothing to log
    bool taken() const { return decision == DropDecision::take; }
};

// Whether a drop is taken; only the first item counts.
DropCheck checkImageDrop(bool isVisionMode, const QList<DroppedItem>& items);

struct ImageOutcome {
    std::optional<PickedImage> image;
    QString error;            // why there is no image
    QStringList consoleLines; // what the chat logs
};

// The picture of a taken drop, decoded and re-encoded.
ImageOutcome loadDroppedImage(const DroppedItem& item);

// What an importer hands back: the picked files, or an error.
struct ImporterResult {
    QList<QUrl> urls;
    std::optional<QString> error;
};

// The image importer's result as an attachment; no image and no line when
// nothing was picked.
ImageOutcome importImage(const ImporterResult& result);

struct DocumentOutcome {
    std::optional<FileMetadata> file;
    QStringList consoleLines;
};

// Reads a PDF's description; none when the file does not open as a PDF.
using PdfReader = std::function<std::optional<FileMetadata>(const QString& path)>;

// The document importer's result as a staged file: a PDF through `readPdf`
// (when given), any other file, or a PDF that does not open, as "text/plain".
DocumentOutcome importDocument(const ImporterResult& result, const PdfReader& readPdf);

// Decoding with the limits above.
ImageOutcome decodeImageData(const QByteArray& data);
ImageOutcome decodeImageFile(const QString& path);

// The UUID of an imported model's id ("custom:" and the UUID), checked before
// it names a folder; none for any other id.
std::optional<QUuid> importedModelUuid(const QString& modelId);

} // namespace ChatAttachments
