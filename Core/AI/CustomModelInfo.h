#pragma once

#include "Core/AI/CustomModel.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One file of a repository listing, as validation accepted it.
struct RepositoryFile {
    QString path; // repository-relative, checked to stay inside the model's folder
    qint64 size = 0;
    QString sha256; // lower-case hex of the listing's LFS oid; empty when it gives none

    bool operator==(const RepositoryFile& other) const = default;
};

// What validation found out about a repository.
struct CustomModelInfo {
    QString huggingFaceId; // owner/name
    QString displayName;   // the repository's own name
    qint64 sizeBytes = 0;  // sum of the listed files' sizes
    CustomModel::ModelType detectedType = CustomModel::ModelType::text;
    QStringList files; // listed paths, in listing order
    bool isMLXFormat = false;
    std::optional<QString> modelType; // "model_type" of config.json when it could be read
    bool isArchitectureSupported = true;
    QList<RepositoryFile> listing; // the files with their sizes and digests, in the order of `files`

    bool operator==(const CustomModelInfo& other) const = default;
};
