#include "TelemetryManager.h"

#include "Core/Services/Console.h"

// Placeholder until the telemetry upload is built: events are not recorded.
TelemetryManager& TelemetryManager::shared()
{
    static TelemetryManager* manager = new TelemetryManager; // lives for the process
    return *manager;
}

void TelemetryManager::trackAnalytics(const QString& event, const std::optional<QString>&,
                                      std::optional<TelemetryModelType>, std::optional<qint64>,
                                      std::optional<bool>, bool, bool)
{
    Console::line(QStringLiteral("[Telemetry] Not available in this build; event not recorded: ") + event);
}

void TelemetryManager::trackError(const QString& event, const QString&, const QString&,
                                  const std::optional<QString>&, const std::optional<QString>&,
                                  std::optional<TelemetryModelType>, bool, bool)
{
    Console::line(QStringLiteral("[Telemetry] Not available in this build; event not recorded: ") + event);
}
