#pragma once

#include "ChatAccessories.h"

#include <QColor>
#include <QString>

// What the staged-file pill shows of a FileMetadata.
namespace StagedFileDisplay {

// "12 pages • 3.0 MB": the page count when there is one, then the size.
QString detailString(const FileMetadata& file);

// The text after the file name's last dot, lower-cased; empty when there is
// none (also for a name that only starts with a dot).
QString pathExtension(const QString& filename);

struct Icon {
    QString symbol;
    QColor color; // the platform's named colours, not design tokens
};

// The badge's symbol and colour, by the file name's extension.
Icon icon(const QString& filename);

} // namespace StagedFileDisplay
