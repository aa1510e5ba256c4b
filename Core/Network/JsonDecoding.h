#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// A document from outside that does not have the expected shape. `path` names
// the offending member ("models.imageGen[0].description").
struct DecodingError {
    QString path;
    QString reason;

    QString description() const;
};

// Thrown inside the decoders only; the public decode functions turn it into a
// DecodingError result.
struct DecodingFailure : std::runtime_error {
    explicit DecodingFailure(DecodingError e) : std::runtime_error("decoding"), error(std::move(e)) {}
    DecodingError error;
};

// Strict reader of one JSON object: a required member must be present and not
// null, an optional one may be missing or null, integers must be whole numbers.
// Members it is not asked about are ignored.
class JsonObjectReader {
public:
    JsonObjectReader(QJsonObject object, QString path);

    // Reads the top level of `json` as an object; fails with path "(document)".
    static JsonObjectReader document(const QByteArray& json);

    QString string(const QString& key) const;
    std::optional<QString> optionalString(const QString& key) const;
    qint64 integer(const QString& key) const;
    std::optional<qint64> optionalInteger(const QString& key) const;
    double number(const QString& key) const;
    bool boolean(const QString& key) const;
    std::optional<bool> optionalBoolean(const QString& key) const;
    QStringList stringArray(const QString& key) const;
    JsonObjectReader object(const QString& key) const;
    std::optional<JsonObjectReader> optionalObject(const QString& key) const;
    // The elements of an array member, each required to be an object.
    QList<JsonObjectReader> objectArray(const QString& key) const;

    QString path() const { return m_path; }
    [[noreturn]] void fail(const QString& key, const QString& reason) const;

private:
    QString memberPath(const QString& key) const;
    QJsonValue required(const QString& key) const;
    std::optional<QJsonValue> optional(const QString& key) const;

    QJsonObject m_object;
    QString m_path;
};

// Largest answer the decoders accept; anything bigger is refused unread.
inline constexpr qint64 maxDocumentBytes = 16 * 1024 * 1024;
// The error of an answer past maxDocumentBytes.
DecodingError oversizedDocument();
