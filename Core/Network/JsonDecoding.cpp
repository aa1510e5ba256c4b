/*
 * Reads JSON strictly by member name and type, and reports the first mismatch with its path. The
 * document function parses the bytes and gives a reader for the top object; object, optionalObject
 * and objectArray give further readers with longer paths. The typed getters look the member up
 * through required or optional and then test its type, and a mismatch ends in fail, which throws
 * DecodingFailure. Reading does not change a reader, so members can be asked for in any order.
 */
#include "JsonDecoding.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

DecodingError oversizedDocument()
{
    return {QStringLiteral("(document)"), QStringLiteral("larger than %1 bytes").arg(maxDocumentBytes)};
}

QString DecodingError::description() const
{
    return QStringLiteral("The data couldn't be read: %1 (%2)").arg(path, reason);
}

JsonObjectReader::JsonObjectReader(QJsonObject object, QString path)
    : m_object(std::move(object)), m_path(std::move(path))
{
}

JsonObjectReader JsonObjectReader::document(const QByteArray& json)
{
    const QString top = QStringLiteral("(document)");
    // Tested before parsing, so an oversized document costs no parse. The limit itself is allowed:
    // 16777216 bytes are still read.
    if (json.size() > maxDocumentBytes)
        throw DecodingFailure(oversizedDocument());
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingFailure({top, QStringLiteral("not valid JSON: ") + error.errorString()});
    if (!doc.isObject())
        throw DecodingFailure({top, QStringLiteral("expected an object")});
    // The empty path keeps top-level members free of a prefix: "version", not
    // "(document).version".
    return JsonObjectReader(doc.object(), QString());
}

QString JsonObjectReader::memberPath(const QString& key) const
{
    return m_path.isEmpty() ? key : m_path + u'.' + key;
}

void JsonObjectReader::fail(const QString& key, const QString& reason) const
{
    throw DecodingFailure({memberPath(key), reason});
}

QJsonValue JsonObjectReader::required(const QString& key) const
{
    const auto it = m_object.constFind(key);
    // fail throws and does not return, so the iterator is dereferenced below only when it points
    // at a member.
    if (it == m_object.constEnd())
        fail(key, QStringLiteral("missing"));
    if (it->isNull())
        fail(key, QStringLiteral("null where a value is required"));
    return *it;
}

// Treats a missing member and an explicit null alike. The type is not looked at, which leaves that
// test to the caller.
std::optional<QJsonValue> JsonObjectReader::optional(const QString& key) const
{
    const auto it = m_object.constFind(key);
    if (it == m_object.constEnd() || it->isNull())
        return std::nullopt;
    return *it;
}

namespace {

QString typeName(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    default:
        return QStringLiteral("undefined");
    }
}

QString expected(const char* what, const QJsonValue& v)
{
    return QStringLiteral("expected %1, found %2").arg(QLatin1String(what), typeName(v));
}

// Judges the value, not the spelling: 8.0 counts as whole, 8.5 does not.
bool isWhole(double d)
{
    return std::isfinite(d) && std::floor(d) == d;
}

bool inRange(double d)
{
    // The range in which a JSON number still holds an exact integer.
    return std::fabs(d) <= 9007199254740992.0;
}

} // namespace

QString JsonObjectReader::string(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isString())
        fail(key, expected("a string", v));
    return v.toString();
}

std::optional<QString> JsonObjectReader::optionalString(const QString& key) const
{
    const auto v = optional(key);
    if (!v)
        return std::nullopt;
    if (!v->isString())
        fail(key, expected("a string", *v));
    return v->toString();
}

qint64 JsonObjectReader::integer(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isDouble())
        fail(key, expected("an integer", v));
    if (!isWhole(v.toDouble()))
        fail(key, QStringLiteral("expected an integer, found a fractional number"));
    // Has to come before the cast below, because converting a double that does not fit qint64 is
    // undefined behaviour.
    if (!inRange(v.toDouble()))
        fail(key, QStringLiteral("integer out of range"));
    // The argument is only the default for a value that toInteger cannot give as an integer. The
    // checks above make its cast exact.
    return v.toInteger(static_cast<qint64>(v.toDouble()));
}

std::optional<qint64> JsonObjectReader::optionalInteger(const QString& key) const
{
    // optional only settles whether there is a value. integer then looks it up again with the full
    // checks, so a wrong type fails instead of reading as absent.
    if (!optional(key))
        return std::nullopt;
    return integer(key);
}

// Takes whole and fractional numbers of either sign without a range test; callers that need limits
// apply their own.
double JsonObjectReader::number(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isDouble())
        fail(key, expected("a number", v));
    return v.toDouble();
}

bool JsonObjectReader::boolean(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isBool())
        fail(key, expected("a boolean", v));
    return v.toBool();
}

std::optional<bool> JsonObjectReader::optionalBoolean(const QString& key) const
{
    if (!optional(key))
        return std::nullopt;
    return boolean(key);
}

QStringList JsonObjectReader::stringArray(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isArray())
        fail(key, expected("an array", v));
    QStringList out;
    const QJsonArray array = v.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        // The index becomes part of the key, so a bad second element of "platforms" is reported as
        // "platforms[1]". A null element fails like any other non-string.
        const QString at = key + QStringLiteral("[%1]").arg(i);
        if (!array[i].isString())
            fail(at, expected("a string", array[i]));
        out.append(array[i].toString());
    }
    return out;
}

JsonObjectReader JsonObjectReader::object(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isObject())
        fail(key, expected("an object", v));
    return JsonObjectReader(v.toObject(), memberPath(key));
}

std::optional<JsonObjectReader> JsonObjectReader::optionalObject(const QString& key) const
{
    if (!optional(key))
        return std::nullopt;
    return object(key);
}

QList<JsonObjectReader> JsonObjectReader::objectArray(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isArray())
        fail(key, expected("an array", v));
    QList<JsonObjectReader> out;
    const QJsonArray array = v.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QString at = key + QStringLiteral("[%1]").arg(i);
        if (!array[i].isObject())
            fail(at, expected("an object", array[i]));
        // fail adds the parent path itself and gets the bare "vlm[1]", while the new reader stores
        // its path as given and needs the joined "models.vlm[1]".
        out.append(JsonObjectReader(array[i].toObject(), memberPath(at)));
    }
    return out;
}
