/*
 * Maps a chat tool to the icon name and the caption its pill shows, through two pure lookups.
 */
#include "ChatToolDisplay.h"

namespace ChatToolDisplay {

QString symbol(ChatTool tool)
{
    // No default case, so a compiler can warn when a tool is added; without a case its symbol is
    // empty.
    switch (tool) {
    case ChatTool::camera:
        return QStringLiteral("camera.fill");
    case ChatTool::photos:
        return QStringLiteral("photo.on.rectangle");
    case ChatTool::files:
        return QStringLiteral("folder.fill");
    case ChatTool::webSearch:
        return QStringLiteral("globe");
    }
    return QString();
}

QString label(ChatTool tool)
{
    switch (tool) {
    case ChatTool::camera:
        return QStringLiteral("Camera");
    case ChatTool::photos:
        return QStringLiteral("Photos");
    case ChatTool::files:
        return QStringLiteral("Files");
    case ChatTool::webSearch:
        return QStringLiteral("Web Search");
    }
    return QString();
}

} // namespace ChatToolDisplay
