/*
 * Words the distance between two times in the largest unit that fits, as "3 days ago" or "in 1
 * hour".
 */
#include "RelativeTimeText.h"

#include <cstdlib>

QString relativeTimeText(const QDateTime& date, const QDateTime& now)
{
    const qint64 seconds = date.secsTo(now); // positive: in the past
    const qint64 span = std::llabs(seconds);
    struct Unit {
        qint64 seconds;
        const char* name;
    };
    // Must stay ordered from largest to smallest, as the first fit wins. Months count as 30 days,
    // so 364 days reads as 12 months.
    static constexpr Unit units[] = {
        {365 * 86400, "year"}, {30 * 86400, "month"}, {7 * 86400, "week"},
        {86400, "day"},        {3600, "hour"},        {60, "minute"},
    };
    qint64 count = span;
    QString name = QStringLiteral("second");
    for (const Unit& unit : units) {
        if (span >= unit.seconds) {
            // Division rounds down: 119 seconds is "1 minute".
            count = span / unit.seconds;
            name = QString::fromLatin1(unit.name);
            break;
        }
    }
    const QString amount =
        QStringLiteral("%1 %2%3").arg(count).arg(name, count == 1 ? QString() : QStringLiteral("s"));
    return seconds >= 0 ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
}
