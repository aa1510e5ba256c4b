#pragma once

#include <QList>
#include <QString>

#include <optional>

// Outside services a tool could use, identified by their raw value.
enum class APIService { braveSearch, exchangeRate };

QString apiServiceRawValue(APIService service); // "brave_search", "exchange_rate"
std::optional<APIService> apiServiceFromRawValue(const QString& raw);
QList<APIService> allAPIServices();
