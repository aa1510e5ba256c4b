#pragma once

#include <QObject>
#include <QString>

#include <optional>

// Kind of model an event is about; raw values "text", "vlm", "imagegen".
enum class TelemetryModelType { text, vlm, imagegen };

// Records usage and error events from any thread and uploads them in batches.
class TelemetryManager : public QObject {
    Q_OBJECT
public:
    static TelemetryManager& shared();

    void trackAnalytics(const QString& event, const std::optional<QString>& modelId = std::nullopt,
                        std::optional<TelemetryModelType> modelType = std::nullopt,
                        std::optional<qint64> durationMs = std::nullopt,
                        std::optional<bool> success = std::nullopt, bool includeMemory = false,
                        bool immediate = false);

    void trackError(const QString& event, const QString& errorType, const QString& errorMessage,
                    const std::optional<QString>& stackTrace = std::nullopt,
                    const std::optional<QString>& modelId = std::nullopt,
                    std::optional<TelemetryModelType> modelType = std::nullopt, bool includeMemory = true,
                    bool immediate = true);

private:
    TelemetryManager() = default;
};
