/*
 * Groups plain records without behaviour for web search, currency rates and image analysis.
 */
#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>

#include <optional>

// Declared state of tool services that nothing creates yet.

struct BraveSearchAPI {
    QString baseURL;
};

struct CurrencyService {
    QString localBaseURL;
    // An empty optional means no rates are held, which differs from an empty map.
    std::optional<QMap<QString, double>> cachedRates;
    std::optional<QString> cacheBase;
    std::optional<QDateTime> cacheDate;
    double cacheDuration = 0;
};

struct ImageAnalyzer {
    bool isAnalyzing = false;
    double progress = 0;
    std::optional<QString> errorMessage;
};
