/*
 * Describes the progress of validation and import as one comparable value: a kind plus the data
 * that belongs to it. The static functions build a consistent combination, while the fields
 * themselves are public and unchecked. The manager holds one current state, replaces it whole at
 * each step and uses the equality below to decide whether to announce a change.
 */
#pragma once

#include "Core/AI/CustomModel.h"
#include "Core/AI/CustomModelError.h"
#include "Core/AI/CustomModelInfo.h"

#include <QString>

#include <optional>

// Where validation and import stand, as the import sheet shows it.
struct CustomModelImportState {
    enum class Kind { idle, validating, validated, downloading, completed, failed };

    // The phase within a downloading state. The manager starts with preparing and ends with
    // installing, just before the model is registered.
    struct DownloadStatus {
        enum class Kind { preparing, downloadingFile, verifying, installing };
        Kind kind = Kind::preparing;
        // downloadingFile only:
        int current = 0;
        int total = 0;
        QString fileName;
        double fileProgress = 0;
        QString speed;
        QString remaining;

        static DownloadStatus preparing() { return {}; }
        static DownloadStatus verifying() { return of(Kind::verifying); }
        static DownloadStatus installing() { return of(Kind::installing); }
        static DownloadStatus downloadingFile(int current, int total, const QString& fileName,
                                              double fileProgress, const QString& speed,
                                              const QString& remaining);
        // Leaves the file fields at their defaults; downloadingFile() fills them in on top of
        // this.
        static DownloadStatus of(Kind kind)
        {
            DownloadStatus s;
            s.kind = kind;
            return s;
        }

        QString displayText() const;
        bool operator==(const DownloadStatus& other) const = default;
    };

    Kind kind = Kind::idle;
    // Set by validated() and empty in a state built by another factory, so check the kind or the
    // optional before reading it.
    std::optional<CustomModelInfo> info;   // validated
    QString modelName;                     // downloading
    double progress = 0;                   // downloading
    DownloadStatus status;                 // downloading
    std::optional<CustomModel> model;      // completed
    std::optional<CustomModelError> error; // failed

    static CustomModelImportState idle() { return {}; }
    static CustomModelImportState validating() { return of(Kind::validating); }
    static CustomModelImportState of(Kind kind)
    {
        CustomModelImportState s;
        s.kind = kind;
        return s;
    }
    static CustomModelImportState validated(const CustomModelInfo& info);
    static CustomModelImportState downloading(const QString& modelName, double progress,
                                              const DownloadStatus& status);
    static CustomModelImportState completed(const CustomModel& model);
    static CustomModelImportState failed(const CustomModelError& error);

    // Compares every field, including both progress values, so a small step in the download
    // already makes a different state.
    bool operator==(const CustomModelImportState& other) const = default;
};
