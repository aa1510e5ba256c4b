/*
 * Turns a model's bookkeeping record into JSON and back. Reading is strict: one bad member rejects
 * the record as a whole, so a caller gets either a complete record or none.
 */
#include "DownloadedModelInfo.h"

#include "Shared/JsonConventions.h"

QJsonObject DownloadedModelInfo::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("modelId"), modelId);
    if (huggingFaceId)
        o.insert(QStringLiteral("huggingFaceId"), *huggingFaceId);
    o.insert(QStringLiteral("downloadedAt"), JsonConventions::dateToJson(downloadedAt));
    o.insert(QStringLiteral("lastUsedAt"), JsonConventions::dateToJson(lastUsedAt));
    o.insert(QStringLiteral("useCount"), useCount);
    return o;
}

std::optional<DownloadedModelInfo> DownloadedModelInfo::fromJson(const QJsonObject& o)
{
    DownloadedModelInfo info;
    if (!o.value(QStringLiteral("modelId")).isString())
        return std::nullopt;
    info.modelId = o.value(QStringLiteral("modelId")).toString();
    const QJsonValue hub = o.value(QStringLiteral("huggingFaceId"));
    if (hub.isString())
        info.huggingFaceId = hub.toString();
    else if (!hub.isUndefined() && !hub.isNull())
        return std::nullopt;
    const auto downloadedAt = JsonConventions::dateFromJson(o.value(QStringLiteral("downloadedAt")));
    const auto lastUsedAt = JsonConventions::dateFromJson(o.value(QStringLiteral("lastUsedAt")));
    const QJsonValue useCount = o.value(QStringLiteral("useCount"));
    // isDouble() holds for whole and fractional numbers alike, so the count is compared with its
    // integer form. toInteger() gives 0 for a value that is not whole: 3.0 becomes 3 and passes,
    // while 2.5 is compared with 0 and refused.
    if (!downloadedAt || !lastUsedAt || !useCount.isDouble() ||
        useCount.toDouble() != double(useCount.toInteger()))
        return std::nullopt;
    info.downloadedAt = *downloadedAt;
    info.lastUsedAt = *lastUsedAt;
    info.useCount = useCount.toInteger();
    return info;
}
