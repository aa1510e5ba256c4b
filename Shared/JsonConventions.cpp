#include "JsonConventions.h"

#include <QRegularExpression>

#include <cmath>

namespace {
// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC.
constexpr double kReferenceOffset = 978307200.0;
} // namespace

namespace JsonConventions {

double dateToJson(const QDateTime& date)
{
    return double(date.toMSecsSinceEpoch()) / 1000.0 - kReferenceOffset;
}

std::optional<QDateTime> dateFromJson(const QJsonValue& value)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    const double ms = std::round((value.toDouble() + kReferenceOffset) * 1000.0);
    // A damaged file may hold any number; one beyond 64-bit milliseconds is no date.
    if (!(std::abs(ms) < 9.0e18))
        return std::nullopt;
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

QString uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> uuidFromText(const QString& text)
{
    // Anchored to the whole text: a bare "$" would also match before a final line break.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    return QUuid::fromString(text);
}

} // namespace JsonConventions
