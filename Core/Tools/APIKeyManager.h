#pragma once

#include "Core/Tools/APIService.h"
#include "Core/Tools/KeyValidationResult.h"

#include <QMap>

// Declared state of the service-key checks; no operation uses it yet.
struct APIKeyManager {
    QMap<APIService, KeyValidationResult> validationResults;
    bool isValidating = false;
};
