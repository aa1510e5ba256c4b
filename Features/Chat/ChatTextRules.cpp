#include "ChatTextRules.h"

// Placeholder bodies until the text rules land.
namespace ChatTextRules {

QString generateSmartTitle(const QString& firstUserMessage)
{
    const QString title = firstUserMessage.simplified().left(40);
    return title.isEmpty() ? QStringLiteral("New Chat") : title;
}

QString cleanupResponse(const QString& reply, bool stoppedAtTokenLimit)
{
    Q_UNUSED(stoppedAtTokenLimit)
    return reply.trimmed();
}

double similarity(const QString& a, const QString& b)
{
    return a == b ? 1.0 : 0.0;
}

} // namespace ChatTextRules
