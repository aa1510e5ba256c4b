/*
 * Decodes picture bytes from memory, finding the format from the content; empty input gives a null
 * image at once.
 */
#include "MessageImages.h"

#include <QBuffer>
#include <QImageReader>

namespace MessageImages {

QImage decode(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.read();
}

} // namespace MessageImages
