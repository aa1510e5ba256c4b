#pragma once

#include <QDateTime>
#include <QString>

// A date relative to `now` in numeric form with full unit names:
// "5 minutes ago", "1 day ago", "in 2 hours", "0 seconds ago".
QString relativeTimeText(const QDateTime& date, const QDateTime& now);
