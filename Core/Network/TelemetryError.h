#pragma once

#include <QString>

// Why one telemetry upload failed. `other` carries the description of an error
// that passed through unchanged (transport, decoding, token renewal).
struct TelemetryError {
    enum class Kind { httpError, invalidURL, notAuthenticated, invalidResponse, other };

    TelemetryError(Kind kind, int status = 0, QString text = {})
        : kind(kind), status(status), text(std::move(text))
    {
    }

    Kind kind;
    int status = 0;
    QString text;

    QString description() const
    {
        switch (kind) {
        case Kind::httpError:
            return QStringLiteral("HTTP error: %1").arg(status);
        case Kind::invalidURL:
            return QStringLiteral("Invalid telemetry URL");
        case Kind::notAuthenticated:
            return QStringLiteral("Not authenticated");
        case Kind::invalidResponse:
            return QStringLiteral("Invalid response");
        case Kind::other:
            return text;
        }
        return text;
    }
};
