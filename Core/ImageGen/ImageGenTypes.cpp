/*
 * Turns image generation errors into a sentence for the user and a compact text for the log, and
 * encodes pictures as PNG in memory. Both texts are chosen by the error's kind; only two kinds
 * also carry a value, the required memory or a message.
 */
#include "ImageGenTypes.h"

#include <QBuffer>

// insufficientRAM with 16 reads "This model requires 16GB+ RAM."; generationFailed appends its
// text unchanged.
QString ImageGenError::errorDescription() const
{
    switch (m_kind) {
    case Kind::insufficientRAM:
        return QStringLiteral("This model requires %1GB+ RAM.").arg(m_requiredGB);
    case Kind::generationFailed:
        return QStringLiteral("Generation failed: ") + m_text;
    case Kind::modelNotDownloaded:
        return QStringLiteral("Image generation model not downloaded. Please download from Model Hub.");
    case Kind::modelNotLoaded:
        return QStringLiteral("Image generation model not loaded.");
    case Kind::alreadyLoading:
        return QStringLiteral("A model is already being loaded.");
    case Kind::alreadyGenerating:
        return QStringLiteral("An image is already being generated.");
    case Kind::alreadyDownloading:
        return QStringLiteral("A download is already in progress.");
    case Kind::modelLoading:
        return QStringLiteral("Please wait - a model is currently loading.");
    case Kind::notImplemented:
        return QStringLiteral("Image generation is coming soon! This feature is not yet available.");
    case Kind::imageToImageNotSupported:
        return QStringLiteral("Image editing requires FLUX Kontext model. Please download FLUX.1 Kontext Dev "
                              "from the Model Hub.");
    }
    return {};
}

// The table is indexed by the enum's value, so its order must match Kind: notImplemented is 8 and
// takes the ninth name. A new kind needs its name at the same position, or later names shift or
// the read runs past the end.
QString ImageGenError::debugDescription() const
{
    static const char* const names[] = {
        "insufficientRAM", "generationFailed",         "modelNotDownloaded", "modelNotLoaded",
        "alreadyLoading",  "alreadyGenerating",        "alreadyDownloading", "modelLoading",
        "notImplemented",  "imageToImageNotSupported",
    };
    const QString name = QString::fromLatin1(names[int(m_kind)]);
    if (m_kind == Kind::generationFailed)
        return name + QStringLiteral("(\"") + m_text + QStringLiteral("\")");
    if (m_kind == Kind::insufficientRAM)
        return name + QStringLiteral("(required: %1)").arg(m_requiredGB);
    return name;
}

// A failed save and an empty result both give none, so a returned array always holds bytes.
std::optional<QByteArray> pngData(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || bytes.isEmpty())
        return std::nullopt;
    return bytes;
}
