/*
 * Converts an imported model's record to and from JSON, and formats its size for display. The enum
 * text functions serve both directions: toJson writes their texts and fromJson looks them up
 * again. Reading checks one key after another and gives up at the first bad one, so callers get a
 * complete record or none. Capabilities are the exception among the lists and texts: when absent,
 * they are worked out from the type and repository id.
 */
#include "CustomModel.h"

#include "Shared/JsonConventions.h"

#include <QJsonArray>

// 1610612736 bytes is 1.5 units and gives "1.5 GB"; 536870912 is 0.5 and gives "512 MB". The unit
// is chosen before rounding, so one byte under the limit reads "1024 MB".
QString CustomModel::formattedSize() const
{
    const double gib = double(sizeBytes) / (1024.0 * 1024.0 * 1024.0);
    if (gib >= 1)
        return QString::asprintf("%.1f GB", gib);
    return QString::asprintf("%.0f MB", gib * 1024);
}

// These texts are the stored form, so changing one makes records already written with it
// unreadable.
QString CustomModel::typeRawValue(ModelType type)
{
    switch (type) {
    case ModelType::vlm:
        return QStringLiteral("vlm");
    case ModelType::text:
        return QStringLiteral("text");
    case ModelType::imageGen:
        return QStringLiteral("imageGen");
    case ModelType::unknown:
        return QStringLiteral("unknown");
    }
    return {};
}

// Inverts typeRawValue by trying each listed value, so the texts live in one place. A new
// enumerator must join this list too, or its text could be written but not read back. Matching is
// case-sensitive, and unrecognised text gives none, which differs from the valid value unknown.
std::optional<CustomModel::ModelType> CustomModel::typeFromRawValue(const QString& raw)
{
    for (ModelType t : {ModelType::vlm, ModelType::text, ModelType::imageGen, ModelType::unknown}) {
        if (typeRawValue(t) == raw)
            return t;
    }
    return std::nullopt;
}

QString CustomModel::statusRawValue(LoadStatus status)
{
    switch (status) {
    case LoadStatus::unknown:
        return QStringLiteral("unknown");
    case LoadStatus::working:
        return QStringLiteral("working");
    case LoadStatus::broken:
        return QStringLiteral("broken");
    }
    return {};
}

// Works like typeFromRawValue, with the same need to extend the list for a new status.
std::optional<CustomModel::LoadStatus> CustomModel::statusFromRawValue(const QString& raw)
{
    for (LoadStatus s : {LoadStatus::unknown, LoadStatus::working, LoadStatus::broken}) {
        if (statusRawValue(s) == raw)
            return s;
    }
    return std::nullopt;
}

QStringList CustomModel::detectCapabilities(ModelType type, const QString& huggingFaceId)
{
    switch (type) {
    case ModelType::vlm:
        return {QStringLiteral("image-to-text"), QStringLiteral("text-to-text")};
    case ModelType::text:
        return {QStringLiteral("text-to-text")};
    case ModelType::imageGen:
        // The id is lower-cased first, so "acme/Kontext-4bit" matches and gains image-to-image.
        if (huggingFaceId.toLower().contains(QLatin1String("kontext")))
            return {QStringLiteral("text-to-image"), QStringLiteral("image-to-image")};
        return {QStringLiteral("text-to-image")};
    case ModelType::unknown:
        return {};
    }
    return {};
}

QJsonObject CustomModel::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), JsonConventions::uuidText(id));
    o.insert(QStringLiteral("huggingFaceId"), huggingFaceId);
    o.insert(QStringLiteral("displayName"), displayName);
    o.insert(QStringLiteral("type"), typeRawValue(type));
    o.insert(QStringLiteral("sizeBytes"), sizeBytes);
    o.insert(QStringLiteral("downloadedAt"), JsonConventions::dateToJson(downloadedAt));
    // Unset optionals are left out instead of written as null; fromJson accepts either form as
    // unset.
    if (lastUsedAt)
        o.insert(QStringLiteral("lastUsedAt"), JsonConventions::dateToJson(*lastUsedAt));
    o.insert(QStringLiteral("loadStatus"), statusRawValue(loadStatus));
    if (errorMessage)
        o.insert(QStringLiteral("errorMessage"), *errorMessage);
    o.insert(QStringLiteral("capabilities"), QJsonArray::fromStringList(capabilities));
    return o;
}

std::optional<CustomModel> CustomModel::fromJson(const QJsonObject& o, QString* error)
{
    // Names the offending key, as in: missing or invalid "type". The error pointer may be null,
    // and it is left untouched on success.
    auto fail = [error](const QString& key) -> std::optional<CustomModel> {
        if (error)
            *error = QStringLiteral("missing or invalid \"%1\"").arg(key);
        return std::nullopt;
    };
    // An explicit null counts as absent, so it is no error for the optional keys.
    auto present = [&o](const char* key) {
        const QJsonValue v = o.value(QLatin1String(key));
        return !v.isUndefined() && !v.isNull();
    };

    CustomModel m;
    const auto id = JsonConventions::uuidFromText(o.value(QStringLiteral("id")).toString());
    if (!id)
        return fail(QStringLiteral("id"));
    m.id = *id;
    if (!o.value(QStringLiteral("huggingFaceId")).isString())
        return fail(QStringLiteral("huggingFaceId"));
    m.huggingFaceId = o.value(QStringLiteral("huggingFaceId")).toString();
    if (!o.value(QStringLiteral("displayName")).isString())
        return fail(QStringLiteral("displayName"));
    m.displayName = o.value(QStringLiteral("displayName")).toString();
    const auto type = typeFromRawValue(o.value(QStringLiteral("type")).toString());
    if (!o.value(QStringLiteral("type")).isString() || !type)
        return fail(QStringLiteral("type"));
    m.type = *type;
    const QJsonValue size = o.value(QStringLiteral("sizeBytes"));
    // toInteger returns 0 for a number that is not whole, so 1.5 is compared with 0 and rejected,
    // while 2048 equals itself and passes. A real 0 passes too.
    if (!size.isDouble() || size.toDouble() != double(size.toInteger()))
        return fail(QStringLiteral("sizeBytes"));
    m.sizeBytes = size.toInteger();
    const auto downloadedAt = JsonConventions::dateFromJson(o.value(QStringLiteral("downloadedAt")));
    if (!downloadedAt)
        return fail(QStringLiteral("downloadedAt"));
    m.downloadedAt = *downloadedAt;
    // Absence is fine, but a value that is there and cannot be parsed fails the whole record.
    if (present("lastUsedAt")) {
        m.lastUsedAt = JsonConventions::dateFromJson(o.value(QStringLiteral("lastUsedAt")));
        if (!m.lastUsedAt)
            return fail(QStringLiteral("lastUsedAt"));
    }
    const auto status = statusFromRawValue(o.value(QStringLiteral("loadStatus")).toString());
    if (!o.value(QStringLiteral("loadStatus")).isString() || !status)
        return fail(QStringLiteral("loadStatus"));
    m.loadStatus = *status;
    if (present("errorMessage")) {
        if (!o.value(QStringLiteral("errorMessage")).isString())
            return fail(QStringLiteral("errorMessage"));
        m.errorMessage = o.value(QStringLiteral("errorMessage")).toString();
    }
    // A stored list is taken as it stands, even when empty; only a missing or null one is derived.
    // This has to follow the reading of type and huggingFaceId, which the derivation uses.
    if (present("capabilities")) {
        const QJsonValue caps = o.value(QStringLiteral("capabilities"));
        if (!caps.isArray())
            return fail(QStringLiteral("capabilities"));
        for (const QJsonValue& c : caps.toArray()) {
            if (!c.isString())
                return fail(QStringLiteral("capabilities"));
            m.capabilities.append(c.toString());
        }
    } else {
        m.capabilities = detectCapabilities(m.type, m.huggingFaceId);
    }
    return m;
}
