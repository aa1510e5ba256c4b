/*
 * Converts backend documents to structs and back to JSON. Decoding goes through decodeDocument,
 * which opens the bytes with JsonObjectReader, hands the reader to a function for the type and
 * turns a thrown DecodingFailure into an error Result, so no half-filled struct gets out. The read
 * helpers may throw and so belong inside that call. Catalog models face one more test: a
 * well-formed entry with an implausible size is dropped, while a malformed entry fails the
 * catalog. When writing, empty optionals are left out instead of becoming null.
 */
#include "APIModels.h"

#include "Core/Services/Console.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {

APIUser readUser(const JsonObjectReader& r)
{
    return {r.string("id")};
}

APIModelInfo readModel(const JsonObjectReader& r)
{
    APIModelInfo m;
    m.id = r.string("id");
    m.name = r.string("name");
    m.type = r.string("type");
    m.huggingFaceId = r.string("huggingFaceId");
    m.description = r.string("description");
    // Any JSON number passes here, zero and negatives included; readModels judges the size once
    // the entry has been read in full.
    m.sizeGB = r.number("sizeGB");
    m.minRAM = r.integer("minRAM");
    m.contextLength = r.optionalInteger("contextLength");
    m.maxResolution = r.optionalString("maxResolution");
    m.platforms = r.stringArray("platforms");
    m.capabilities = r.stringArray("capabilities");
    m.isDefault = r.optionalBoolean("isDefault");
    return m;
}

// The key must hold an array: a category without models has to arrive as an empty array, since a
// missing or null one throws.
QList<APIModelInfo> readModels(const JsonObjectReader& r, const QString& key)
{
    QList<APIModelInfo> out;
    for (const JsonObjectReader& entry : r.objectArray(key)) {
        APIModelInfo model = readModel(entry);
        // The size is charged against the storage budget: a model whose size is
        // no real download size would offset the budget for every other model.
        if (!isPlausibleDownloadSize(model.sizeGB)) {
            Console::line(QStringLiteral("[APIClient] ⚠️ Skipping catalog model ") + model.id +
                          QStringLiteral(": sizeGB %1 is not a download size (above 0 and at most %2)")
                              .arg(model.sizeGB)
                              .arg(maxCatalogModelSizeGB));
            // Skipping comes after readModel has succeeded, so a wrong type in an entry still
            // fails the document even if its size would have dropped it.
            continue;
        }
        out.append(std::move(model));
    }
    return out;
}

// T cannot be deduced from the arguments, so callers name it. Only DecodingFailure becomes a
// Result; another exception would pass through to the caller.
template <class T, class Read> Result<T> decodeDocument(const QByteArray& json, Read read)
{
    try {
        return read(JsonObjectReader::document(json));
    } catch (const DecodingFailure& failure) {
        return failure.error;
    }
}

QJsonArray toArray(const QList<APIModelInfo>& models)
{
    QJsonArray out;
    for (const APIModelInfo& m : models)
        out.append(m.toJson());
    return out;
}

} // namespace

QJsonObject APIUser::toJson() const
{
    return {{"id", id}};
}

Result<APIUser> APIUser::decode(const QByteArray& json)
{
    return decodeDocument<APIUser>(json, readUser);
}

QJsonObject AuthResponse::toJson() const
{
    return {{"accessToken", accessToken}, {"refreshToken", refreshToken}, {"user", user.toJson()}};
}

Result<AuthResponse> AuthResponse::decode(const QByteArray& json)
{
    return decodeDocument<AuthResponse>(json, [](const JsonObjectReader& r) {
        AuthResponse a;
        a.accessToken = r.string("accessToken");
        a.refreshToken = r.string("refreshToken");
        a.user = readUser(r.object("user"));
        return a;
    });
}

QJsonObject APIDeviceProfile::toJson() const
{
    return {{"platform", platform}, {"ramGB", ramGB}, {"category", category}};
}

QJsonObject APIRecommendedModels::toJson() const
{
    QJsonObject o{{"primary", primary}};
    if (vlm)
        o.insert("vlm", *vlm);
    if (imageGen)
        o.insert("imageGen", *imageGen);
    return o;
}

QJsonObject APIModelInfo::toJson() const
{
    // Members that are required when decoding are written even when empty or zero. The optional
    // ones are added only when set, which the reader takes the same way as null.
    QJsonObject o{{"id", id},
                  {"name", name},
                  {"type", type},
                  {"huggingFaceId", huggingFaceId},
                  {"description", description},
                  {"sizeGB", sizeGB},
                  {"minRAM", minRAM},
                  {"platforms", QJsonArray::fromStringList(platforms)},
                  {"capabilities", QJsonArray::fromStringList(capabilities)}};
    if (contextLength)
        o.insert("contextLength", *contextLength);
    if (maxResolution)
        o.insert("maxResolution", *maxResolution);
    if (isDefault)
        o.insert("isDefault", *isDefault);
    return o;
}

QJsonObject APIModelsByCategory::toJson() const
{
    return {{"vlm", toArray(vlm)}, {"textOnly", toArray(textOnly)}, {"imageGen", toArray(imageGen)}};
}

QJsonObject APIModelCatalog::toJson() const
{
    QJsonObject o{{"version", version}, {"updated", updated}, {"models", models.toJson()}};
    if (deviceProfile)
        o.insert("deviceProfile", deviceProfile->toJson());
    if (recommended)
        o.insert("recommended", recommended->toJson());
    return o;
}

Result<APIModelCatalog> APIModelCatalog::decode(const QByteArray& json)
{
    return decodeDocument<APIModelCatalog>(json, [](const JsonObjectReader& r) {
        APIModelCatalog c;
        c.version = r.string("version");
        c.updated = r.string("updated");
        // A missing or null profile leaves the optional empty, but a profile that is present must
        // be complete: without "ramGB" the whole catalog fails.
        if (const auto p = r.optionalObject("deviceProfile"))
            c.deviceProfile =
                APIDeviceProfile{p->string("platform"), p->integer("ramGB"), p->string("category")};
        if (const auto rec = r.optionalObject("recommended"))
            c.recommended = APIRecommendedModels{rec->string("primary"), rec->optionalString("vlm"),
                                                 rec->optionalString("imageGen")};
        // This reader carries the path "models", so a bad size in the third vision entry is
        // reported as "models.vlm[2].sizeGB".
        const JsonObjectReader models = r.object("models");
        c.models.vlm = readModels(models, "vlm");
        c.models.textOnly = readModels(models, "textOnly");
        c.models.imageGen = readModels(models, "imageGen");
        return c;
    });
}

bool isPlausibleDownloadSize(double sizeGB)
{
    // The upper bound is inclusive: 1000 passes, 1000.5 does not. Zero, negatives, NaN and the
    // infinities are refused too.
    return std::isfinite(sizeGB) && sizeGB > 0 && sizeGB <= maxCatalogModelSizeGB;
}

QJsonObject anonymousSignInBody(const QString& deviceId)
{
    return {{"deviceId", deviceId}, {"platform", "mac"}};
}

QByteArray compactJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
