#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// One row of the download panel.
struct DownloadItem {
    enum class DownloadStatus { queued, downloading, completed, failed, cancelled };
    enum class DownloadType { llm, imageGen, custom };

    QString id;
    QString name;
    QString modelId;
    DownloadType type = DownloadType::llm;
    DownloadStatus status = DownloadStatus::downloading;
    double progress = 0; // as reported, not clamped
    QString speed;
    QString remaining;
    std::optional<QString> error;
    QDateTime startedAt;

    static QString typeRawValue(DownloadType type); // "LLM", "Image", "Custom"

    // Rows are the same when id, status and progress are.
    bool operator==(const DownloadItem& other) const
    {
        return id == other.id && status == other.status && progress == other.progress;
    }
};
