#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// The picture attached to the next message. `data` is always a JPEG encoding
// of `image`; both are set once, at creation.
struct PickedImage {
    QUuid id;
    QByteArray data; // what a sent message stores, never the user's file
    QImage image;    // the decoded picture, for display

    // A new attachment with a fresh id.
    static PickedImage make(QByteArray jpeg, QImage image);
};

// The description of a staged document.
struct FileMetadata {
    QUuid id;
    QString filename;                    // the file's name with its extension
    std::optional<int> pageCount;        // pages of a PDF; none for other files
    qint64 fileSize = 0;                 // bytes; 0 when it cannot be read
    QString mimeType;                    // "application/pdf", else "text/plain"
    std::optional<QByteArray> thumbnail; // JPEG of a PDF's first page
};

// A byte count as the chat shows it: "%.0f KB" below 1 MiB, then "%.1f MB",
// then "%.1f GB".
QString formatFileSize(qint64 bytes);

// The kind of an input tool; its raw value is its name.
enum class ChatTool { camera, photos, files, webSearch };

namespace ChatTools {
QList<ChatTool> allCases();
QString rawValue(ChatTool tool);
// Exactly the four raw values, letter case included; none for any other text.
std::optional<ChatTool> fromRawValue(const QString& raw);
} // namespace ChatTools
