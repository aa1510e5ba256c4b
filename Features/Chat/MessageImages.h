#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// Picture bytes of a message (a generated image, an attached photo) as the views use them.
namespace MessageImages {

// The picture, or a null image when the bytes do not decode (or would decode larger
// than the reader's allocation limit).
QImage decode(const QByteArray& bytes);

} // namespace MessageImages
