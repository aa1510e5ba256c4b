#pragma once

#include <QString>

#include <optional>

// The memory store service's own errors.
enum class MemoryError { notConfigured, duplicateMemory, invalidContent };

QString errorDescription(MemoryError error);

// A failed memory store operation: one of the service's own errors, or the
// object store's error passed on unchanged (error absent, description its text).
struct MemoryFailure {
    std::optional<MemoryError> error;
    QString description;
};
