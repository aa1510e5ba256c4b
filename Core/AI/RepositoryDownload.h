#pragma once

#include "Core/AI/CustomModelError.h"
#include "Core/AI/CustomModelImportState.h"
#include "Core/AI/CustomModelInfo.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace hub {
class CancelToken;
}

// The import's own downloader: the listed files of a repository, one after the other, streamed
// to disk in 64 KiB blocks under temporary names, each checked against the listing's size and
// sha256 before it takes its real name. Runs on the import's worker and blocks.
class RepositoryDownload {
public:
    // A progress report: the overall fraction and the sheet's status. Called on the worker.
    using Publish =
        std::function<void(double progress, const CustomModelImportState::DownloadStatus& status)>;

    struct Request {
        QString hubBase;   // the Hub's web address
        QString modelId;   // owner/name, checked
        QString modelName; // shown in the reports
        QList<RepositoryFile> files;
        QString folder; // the model's folder, already created
        const hub::CancelToken* cancel = nullptr;
        // Free bytes where the files go; none when the query failed.
        std::function<std::optional<qint64>()> freeSpace;
        Publish publish;
        // The verifying pause; tests shorten it.
        int verifyPauseMs = 300;
    };

    // None when every file was written, verified and renamed; otherwise the failure (also
    // when cancelled: the caller tells a cancel by its token). Never deletes the folder.
    static std::optional<CustomModelError> run(const Request& request);

    // "%.1f MB/s", "%.0f KB/s" or "%.0f B/s" in decimal units.
    static QString formatSpeed(double bytesPerSecond);
    // "%.0fs left", "Xm Ys left" or "Xh Ym left".
    static QString formatTime(double seconds);

    static constexpr qint64 kBlockBytes = 65536;
    static constexpr qint64 kReportBytes = 102400;
    static constexpr double kReportSeconds = 0.3;
};
