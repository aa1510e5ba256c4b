#pragma once
#include <QString>
namespace ChatTextRules {
QString generateSmartTitle(const QString& firstUserMessage); // "New Chat" style fallback inside
QString cleanupResponse(const QString& reply, bool stoppedAtTokenLimit);
double similarity(const QString& a, const QString& b); // 0..1, word sets
} // namespace ChatTextRules
