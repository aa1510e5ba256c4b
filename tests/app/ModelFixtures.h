#pragma once
// Catalog entries and imported-model records as the app's tests build them.

#include "Core/AI/MLXModel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

inline MLXModel catalogModel(const QString& id, MLXModel::ModelCategory category)
{
    MLXModel m;
    m.id = id;
    m.name = id.toUpper();
    m.huggingFaceId = "mlx-community/" + id;
    m.sizeGB = 1;
    m.contextLength = 4096;
    m.category = category;
    m.platforms = {"mac"};
    return m;
}

// One entry of the imported models' JSON file; `displayName` defaults to `name`.
inline QJsonObject customRecord(const QString& uuid, const QString& type, const QString& name,
                                const QString& displayName = QString())
{
    return {{"id", uuid},
            {"huggingFaceId", "owner/" + name},
            {"displayName", displayName.isEmpty() ? name : displayName},
            {"type", type},
            {"sizeBytes", 1000},
            {"downloadedAt", 0.0},
            {"loadStatus", "unknown"},
            {"capabilities", QJsonArray()}};
}
