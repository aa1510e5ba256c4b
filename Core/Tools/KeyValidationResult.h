#pragma once

#include <QString>

// The outcome of checking a service key.
struct KeyValidationResult {
    enum class Kind { valid, notSet, invalid, networkError };
    Kind kind = Kind::notSet;
    QString detail; // the reason of `invalid`, the message of `networkError`

    bool operator==(const KeyValidationResult& other) const
    {
        return kind == other.kind && detail == other.detail;
    }
};
