/*
 * Maps each service to a fixed text and back. The lookup by text tries the services of
 * allAPIServices(), so one left out of that list could not be found again.
 */
#include "APIService.h"

QString apiServiceRawValue(APIService service)
{
    switch (service) {
    case APIService::braveSearch:
        return QStringLiteral("brave_search");
    case APIService::exchangeRate:
        return QStringLiteral("exchange_rate");
    }
    return {};
}

std::optional<APIService> apiServiceFromRawValue(const QString& raw)
{
    for (APIService s : allAPIServices()) {
        if (apiServiceRawValue(s) == raw)
            return s;
    }
    return std::nullopt;
}

QList<APIService> allAPIServices()
{
    return {APIService::braveSearch, APIService::exchangeRate};
}
