#pragma once

#include "ClientResult.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The documents exchanged with the makers' backend. Every decoder is all or
// nothing: one missing member or wrong type anywhere fails the whole document
// with an error naming the member.

struct APIUser {
    QString id;

    QJsonObject toJson() const;
    static Result<APIUser> decode(const QByteArray& json);
    bool operator==(const APIUser&) const = default;
};

struct AuthResponse {
    QString accessToken;
    QString refreshToken;
    APIUser user;

    QJsonObject toJson() const;
    static Result<AuthResponse> decode(const QByteArray& json);
};

struct APIDeviceProfile {
    QString platform;
    qint64 ramGB = 0;
    QString category;

    QJsonObject toJson() const;
};

struct APIRecommendedModels {
    QString primary;
    std::optional<QString> vlm;
    std::optional<QString> imageGen;

    QJsonObject toJson() const;
};

struct APIModelInfo {
    QString id;
    QString name;
    QString type;
    QString huggingFaceId;
    QString description;
    double sizeGB = 0;
    qint64 minRAM = 0;
    std::optional<qint64> contextLength;
    std::optional<QString> maxResolution;
    QStringList platforms;
    QStringList capabilities;
    std::optional<bool> isDefault;

    QJsonObject toJson() const;
};

// Largest download size a catalog model may give; a larger one is taken as a
// broken entry.
inline constexpr double maxCatalogModelSizeGB = 1000;
// A size above zero and at most maxCatalogModelSizeGB. Catalog entries with
// any other size are left out of the catalog (and logged with their id).
bool isPlausibleDownloadSize(double sizeGB);

struct APIModelsByCategory {
    QList<APIModelInfo> vlm;
    QList<APIModelInfo> textOnly;
    QList<APIModelInfo> imageGen;

    QJsonObject toJson() const;
};

struct APIModelCatalog {
    QString version;
    QString updated;
    std::optional<APIDeviceProfile> deviceProfile;
    std::optional<APIRecommendedModels> recommended;
    APIModelsByCategory models;

    QJsonObject toJson() const;
    static Result<APIModelCatalog> decode(const QByteArray& json);
};

// Body of POST /auth/anonymous: exactly "deviceId" and "platform".
QJsonObject anonymousSignInBody(const QString& deviceId);

// Compact JSON text of an object.
QByteArray compactJson(const QJsonObject& object);
