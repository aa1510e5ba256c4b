#pragma once

#include <QString>

#include <optional>

// The backend client's own failures, each with the text a user sees.
struct APIError {
    enum class Kind {
        httpError,
        invalidURL,
        invalidResponse,
        notAuthenticated,
        tokenExpired,
        unauthorized,
        notFound,
        stalled // the transfer moved too few bytes for too long
    };

    APIError(Kind kind, int status = 0, std::optional<QString> message = std::nullopt)
        : kind(kind), status(status), message(std::move(message))
    {
    }

    Kind kind;
    int status = 0;                 // httpError only
    std::optional<QString> message; // httpError only: the backend's "message"

    static APIError http(int status, std::optional<QString> message = std::nullopt)
    {
        return {Kind::httpError, status, std::move(message)};
    }

    QString errorDescription() const;
};

// The backend's error text from a failed call's body: the string member
// "message" of a JSON object, else nothing.
std::optional<QString> parseErrorBody(const QByteArray& body);
