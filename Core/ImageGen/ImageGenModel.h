#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// One image model of the catalog.
struct ImageGenModel {
    QString id;            // catalog id
    QString name;          // display name
    QString huggingFaceId; // Hub repository id, owner/name
    std::optional<QString> description;
    double sizeGB = 0;
    bool isDefault = false;   // the catalog's recommended image model
    qint64 minRAMGB = 8;      // physical memory needed, GiB
    QStringList capabilities; // "text-to-image", "image-to-image"
};
