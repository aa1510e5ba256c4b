#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// One model imported from the Hub; its folder under the imported-models
// folder is named by the upper-case text of its id.
struct CustomModel {
    Q_GADGET
    Q_PROPERTY(QString displayName MEMBER displayName CONSTANT)
    Q_PROPERTY(QString huggingFaceId MEMBER huggingFaceId CONSTANT)

public:
    enum class ModelType { vlm, text, imageGen, unknown };
    enum class LoadStatus { unknown, working, broken };

    QUuid id;
    QString huggingFaceId; // repository it was imported from; the engine's model id
    QString displayName;   // the name shown and logged
    ModelType type = ModelType::unknown;
    qint64 sizeBytes = 0;                // size of the repository files listed at import
    QDateTime downloadedAt;              // when the import registered it
    std::optional<QDateTime> lastUsedAt; // last successful load
    LoadStatus loadStatus = LoadStatus::unknown;
    std::optional<QString> errorMessage; // error of the last load attempt
    QStringList capabilities;

    // The size in units of 2^30 bytes labelled "GB" ("%.1f GB"), below one of those in units of
    // 2^20 bytes labelled "MB" ("%.0f MB").
    QString formattedSize() const;

    bool operator==(const CustomModel& other) const = default;

    static QString typeRawValue(ModelType type); // "vlm", "text", "imageGen", "unknown"
    static std::optional<ModelType> typeFromRawValue(const QString& raw);
    static QString statusRawValue(LoadStatus status); // "unknown", "working", "broken"
    static std::optional<LoadStatus> statusFromRawValue(const QString& raw);
    static QStringList detectCapabilities(ModelType type, const QString& huggingFaceId);

    QJsonObject toJson() const;
    // None (and `error` set) when a required key is missing, mistyped or out of range.
    static std::optional<CustomModel> fromJson(const QJsonObject& object, QString* error = nullptr);
};

Q_DECLARE_METATYPE(CustomModel)
