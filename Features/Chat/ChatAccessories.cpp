/*
 * Makes attachments with fresh ids, formats byte counts for display and maps input tools to texts
 * and back.
 */
#include "ChatAccessories.h"

PickedImage PickedImage::make(QByteArray jpeg, QImage image)
{
    return PickedImage{QUuid::createUuid(), std::move(jpeg), std::move(image)};
}

QString formatFileSize(qint64 bytes)
{
    const double kb = double(bytes) / 1024.0;
    // The unit is chosen before rounding: 1,572,864 bytes are 1536 KB and give "1.5 MB", while
    // 1,048,575 bytes stay just under the limit and give "1024 KB".
    if (kb < 1024.0)
        return QString::asprintf("%.0f KB", kb);
    const double mb = kb / 1024.0;
    if (mb < 1024.0)
        return QString::asprintf("%.1f MB", mb);
    return QString::asprintf("%.1f GB", mb / 1024.0);
}

namespace ChatTools {

QList<ChatTool> allCases()
{
    return {ChatTool::camera, ChatTool::photos, ChatTool::files, ChatTool::webSearch};
}

QString rawValue(ChatTool tool)
{
    switch (tool) {
    case ChatTool::camera:
        return QStringLiteral("camera");
    case ChatTool::photos:
        return QStringLiteral("photos");
    case ChatTool::files:
        return QStringLiteral("files");
    case ChatTool::webSearch:
        return QStringLiteral("webSearch");
    }
    return QString();
}

std::optional<ChatTool> fromRawValue(const QString& raw)
{
    // Searches allCases(), so a new tool must be listed there to be found.
    for (ChatTool tool : allCases()) {
        if (rawValue(tool) == raw)
            return tool;
    }
    return std::nullopt;
}

} // namespace ChatTools
