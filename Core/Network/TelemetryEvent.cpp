/*
 * Converts telemetry events to JSON and back, and reads the reply to a batch. The enum tables
 * serve both directions: rawOf looks up the text to write, enumFrom the value to read. Encoding
 * builds on toJson, decoding on readEvent. A DecodingFailure thrown while fields are read is
 * caught in the decode functions and handed back as an error in the Result, so callers need no try
 * block for it.
 */
#include "TelemetryEvent.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <array>
#include <utility>

namespace {

// A new enum value needs a row in its table, here and in the three below. Without one it is
// written as an empty string, and its text is rejected on reading.
constexpr std::array modelTypes{std::pair{TelemetryModelType::text, "text"},
                                std::pair{TelemetryModelType::vlm, "vlm"},
                                std::pair{TelemetryModelType::imagegen, "imagegen"}};
constexpr std::array platforms{std::pair{TelemetryPlatform::iphone, "iphone"},
                               std::pair{TelemetryPlatform::ipad, "ipad"},
                               std::pair{TelemetryPlatform::mac, "mac"}};
constexpr std::array categories{std::pair{TelemetryCategory::analytics, "analytics"},
                                std::pair{TelemetryCategory::error, "error"}};
constexpr std::array ramTiers{std::pair{RAMTier::_4gb, "4gb"}, std::pair{RAMTier::_8gb, "8gb"},
                              std::pair{RAMTier::_16gb, "16gb"}, std::pair{RAMTier::_32gbPlus, "32gb+"}};

template <class Table, class E> QString rawOf(const Table& table, E value)
{
    for (const auto& [e, raw] : table)
        if (e == value)
            return QString::fromLatin1(raw);
    return {};
}

// The match is exact and case-sensitive: "mac" is accepted, "Mac" is not. Control must not come
// back from fail, since no value is returned after it.
template <class Table> auto enumFrom(const Table& table, const JsonObjectReader& r, const QString& key)
{
    const QString text = r.string(key);
    for (const auto& [e, raw] : table)
        if (text == QLatin1String(raw))
            return e;
    r.fail(key, QStringLiteral("unknown value \"%1\"").arg(text));
}

TelemetryEvent readEvent(const JsonObjectReader& r)
{
    TelemetryEvent e;
    e.sessionId = r.string("sessionId");
    e.userId = r.optionalString("userId");
    e.timestamp = r.string("timestamp");
    e.platform = enumFrom(platforms, r, "platform");
    e.deviceModel = r.string("deviceModel");
    e.appVersion = r.string("appVersion");
    e.osVersion = r.string("osVersion");
    e.ramTier = enumFrom(ramTiers, r, "ramTier");
    e.category = enumFrom(categories, r, "category");
    e.event = r.string("event");
    e.modelId = r.optionalString("modelId");
    // enumFrom needs the key to be there, so its presence is tested first. An absent modelType
    // stays unset, while an unknown text still fails the whole event.
    if (r.optionalString("modelType"))
        e.modelType = enumFrom(modelTypes, r, "modelType");
    e.durationMs = r.optionalInteger("durationMs");
    e.success = r.optionalBoolean("success");
    e.errorType = r.optionalString("errorType");
    e.errorMessage = r.optionalString("errorMessage");
    e.stackTrace = r.optionalString("stackTrace");
    e.memoryUsedMB = r.optionalInteger("memoryUsedMB");
    e.memoryAvailableMB = r.optionalInteger("memoryAvailableMB");
    return e;
}

} // namespace

QString rawValue(TelemetryModelType v)
{
    return rawOf(modelTypes, v);
}
QString rawValue(TelemetryPlatform v)
{
    return rawOf(platforms, v);
}
QString rawValue(TelemetryCategory v)
{
    return rawOf(categories, v);
}
QString rawValue(RAMTier v)
{
    return rawOf(ramTiers, v);
}

// The limits lie between the nominal sizes, so a machine that reports somewhat less than its
// nominal memory keeps its tier: 15.5 GiB is below 24 but not below 12 and gives _16gb. A limit
// itself belongs to the higher tier, so exactly 6 GiB gives _8gb. An unreadable size passed as 0
// gives _4gb.
RAMTier ramTierFor(quint64 bytes)
{
    constexpr quint64 GiB = quint64(1) << 30;
    if (bytes < 6 * GiB)
        return RAMTier::_4gb;
    if (bytes < 12 * GiB)
        return RAMTier::_8gb;
    if (bytes < 24 * GiB)
        return RAMTier::_16gb;
    return RAMTier::_32gbPlus;
}

QJsonObject TelemetryEvent::toJson() const
{
    QJsonObject o{
        {"sessionId", sessionId},       {"timestamp", timestamp},         {"platform", rawValue(platform)},
        {"deviceModel", deviceModel},   {"appVersion", appVersion},       {"osVersion", osVersion},
        {"ramTier", rawValue(ramTier)}, {"category", rawValue(category)}, {"event", event}};
    // Tests whether the optional is set, not what it holds: success = false is still written,
    // while an unset field leaves its key out instead of writing null.
    auto put = [&o](const char* key, const auto& value) {
        if (value)
            o.insert(QLatin1String(key), QJsonValue(*value));
    };
    put("userId", userId);
    put("modelId", modelId);
    // Handled apart from put because the enum has to become its text first.
    if (modelType)
        o.insert("modelType", rawValue(*modelType));
    put("durationMs", durationMs);
    put("success", success);
    put("errorType", errorType);
    put("errorMessage", errorMessage);
    put("stackTrace", stackTrace);
    put("memoryUsedMB", memoryUsedMB);
    put("memoryAvailableMB", memoryAvailableMB);
    return o;
}

QByteArray encodeEvents(const QList<TelemetryEvent>& events)
{
    QJsonArray array;
    for (const TelemetryEvent& e : events)
        array.append(e.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

Result<QList<TelemetryEvent>> decodeEvents(const QByteArray& json)
{
    const QString top = QStringLiteral("(document)");
    // Checked before parsing, so an oversized input costs no parse.
    if (json.size() > maxDocumentBytes)
        return oversizedDocument();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return DecodingError{top, QStringLiteral("not valid JSON: ") + error.errorString()};
    if (!doc.isArray())
        return DecodingError{top, QStringLiteral("expected an array")};
    QList<TelemetryEvent> out;
    const QJsonArray array = doc.array();
    try {
        // One bad element fails the whole list, and the events read before it are discarded. The
        // index goes into the error path, so a fault in the third element is reported under "[2]".
        for (qsizetype i = 0; i < array.size(); ++i) {
            const QString at = QStringLiteral("[%1]").arg(i);
            if (!array[i].isObject())
                return DecodingError{at, QStringLiteral("expected an object")};
            out.append(readEvent(JsonObjectReader(array[i].toObject(), at)));
        }
    } catch (const DecodingFailure& failure) {
        return failure.error;
    }
    return out;
}

// Wraps the array in an object, {"events":[...]}, unlike the bare array of encodeEvents.
// decodeEvents accepts only the bare form, so the two outputs are not interchangeable.
QByteArray encodeBatchRequest(const QList<TelemetryEvent>& events)
{
    QJsonArray array;
    for (const TelemetryEvent& e : events)
        array.append(e.toJson());
    return QJsonDocument(QJsonObject{{"events", array}}).toJson(QJsonDocument::Compact);
}

Result<TelemetryBatchResponse> TelemetryBatchResponse::decode(const QByteArray& json)
{
    try {
        const JsonObjectReader r = JsonObjectReader::document(json);
        // Braces fix the order of evaluation: received is read before processed, so a failure on
        // the first hides one on the second.
        return TelemetryBatchResponse{r.integer("received"), r.integer("processed")};
    } catch (const DecodingFailure& failure) {
        return failure.error;
    }
}
