#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QString>
#include <QUuid>

#include <optional>

// How the files we write spell dates and UUIDs: dates are seconds (with
// fraction) since 2001-01-01 00:00:00 UTC, UUIDs are upper-case 8-4-4-4-12 text.
namespace JsonConventions {

double dateToJson(const QDateTime& date);
// None when the value is not a number.
std::optional<QDateTime> dateFromJson(const QJsonValue& value);

QString uuidText(const QUuid& id);
// None unless the text is a UUID in 8-4-4-4-12 form (either case).
std::optional<QUuid> uuidFromText(const QString& text);

} // namespace JsonConventions
