#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

// Bookkeeping of one downloaded catalog model.
struct DownloadedModelInfo {
    QString modelId;                      // the catalog id; the record's key
    std::optional<QString> huggingFaceId; // locates the folder in the weights cache
    QDateTime downloadedAt;               // when the record was made
    QDateTime lastUsedAt;                 // the eviction order key
    qint64 useCount = 1;

    // Member of "model_infos.json"; "huggingFaceId" is left out when absent.
    QJsonObject toJson() const;
    // Accepts a missing or null "huggingFaceId"; every other member is required.
    static std::optional<DownloadedModelInfo> fromJson(const QJsonObject& object);
};
