/*
 * Turns backend failures into text for the user: a fixed sentence for each kind except an HTTP
 * error, which prefers the backend's own message, and a tolerant reader that takes that message
 * from a failed call's body.
 */
#include "APIError.h"

#include <QJsonDocument>
#include <QJsonObject>

QString APIError::errorDescription() const
{
    switch (kind) {
    case Kind::httpError:
        return message ? *message : QStringLiteral("HTTP error: %1").arg(status);
    case Kind::invalidURL:
        return QStringLiteral("Invalid URL");
    case Kind::invalidResponse:
        return QStringLiteral("Invalid response from server");
    case Kind::notAuthenticated:
        return QStringLiteral("Not authenticated");
    case Kind::tokenExpired:
        return QStringLiteral("Session expired. Please sign in again.");
    case Kind::unauthorized:
        return QStringLiteral("Unauthorized");
    case Kind::notFound:
        return QStringLiteral("Resource not found");
    case Kind::stalled:
        return QStringLiteral("The server stopped sending data. Please try again.");
    }
    return {};
}

std::optional<QString> parseErrorBody(const QByteArray& body)
{
    // Bytes that are not JSON parse to a null document, so an empty or HTML body ends at the
    // isObject test as "no message".
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue message = doc.object().value(QStringLiteral("message"));
    if (!message.isString())
        return std::nullopt;
    return message.toString();
}
