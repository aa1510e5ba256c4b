/*
 * Maps each download type to a fixed label, and a value outside the enum to an empty string.
 */
#include "DownloadItem.h"

QString DownloadItem::typeRawValue(DownloadType type)
{
    switch (type) {
    case DownloadType::llm:
        return QStringLiteral("LLM");
    case DownloadType::imageGen:
        return QStringLiteral("Image");
    case DownloadType::custom:
        return QStringLiteral("Custom");
    }
    return {};
}
