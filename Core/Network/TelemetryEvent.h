#pragma once

#include "ClientResult.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// Kind of model an event is about; raw values "text", "vlm", "imagegen".
enum class TelemetryModelType { text, vlm, imagegen };
enum class TelemetryPlatform { iphone, ipad, mac };
enum class TelemetryCategory { analytics, error };
// Bucket of the machine's physical memory: "4gb", "8gb", "16gb", "32gb+".
enum class RAMTier { _4gb, _8gb, _16gb, _32gbPlus };

QString rawValue(TelemetryModelType v);
QString rawValue(TelemetryPlatform v);
QString rawValue(TelemetryCategory v);
QString rawValue(RAMTier v);

// The tier of `bytes` of physical memory (bounds 6, 12 and 24 GiB).
RAMTier ramTierFor(quint64 bytes);

// One recorded usage or error event, as uploaded and as kept in the stored buffer.
struct TelemetryEvent {
    QString sessionId;
    std::optional<QString> userId;
    QString timestamp;
    TelemetryPlatform platform = TelemetryPlatform::mac;
    QString deviceModel;
    QString appVersion;
    QString osVersion;
    RAMTier ramTier = RAMTier::_8gb;
    TelemetryCategory category = TelemetryCategory::analytics;
    QString event;
    std::optional<QString> modelId;
    std::optional<TelemetryModelType> modelType;
    std::optional<qint64> durationMs;
    std::optional<bool> success;
    std::optional<QString> errorType;
    std::optional<QString> errorMessage;
    std::optional<QString> stackTrace;
    std::optional<qint64> memoryUsedMB;
    std::optional<qint64> memoryAvailableMB;

    QJsonObject toJson() const;
    bool operator==(const TelemetryEvent&) const = default;
};

// A JSON array of events, oldest first (the upload's "events" and the stored buffer).
QByteArray encodeEvents(const QList<TelemetryEvent>& events);
// Strict: one bad event fails the whole array.
Result<QList<TelemetryEvent>> decodeEvents(const QByteArray& json);

// Body of POST /telemetry/batch: {"events": [...]}.
QByteArray encodeBatchRequest(const QList<TelemetryEvent>& events);

// The backend's answer to an upload.
struct TelemetryBatchResponse {
    qint64 received = 0;
    qint64 processed = 0;

    static Result<TelemetryBatchResponse> decode(const QByteArray& json);
};
