#pragma once

#include "Core/Download/DownloadItem.h"
#include "Core/Services/Clock.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

// The rows of the floating download panel. Downloaders report from any thread;
// every change of the rows is applied on the main thread, in call order, and
// finished rows leave by themselves after a short delay.
class DownloadQueueManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isQueueVisible READ isQueueVisible WRITE setQueueVisible NOTIFY isQueueVisibleChanged)
    Q_PROPERTY(bool hasActiveDownloads READ hasActiveDownloads NOTIFY downloadsChanged)
    Q_PROPERTY(int activeDownloadCount READ activeDownloadCount NOTIFY downloadsChanged)

public:
    static DownloadQueueManager& shared();

    const QList<DownloadItem>& downloads() const { return m_downloads; }
    bool isQueueVisible() const { return m_isQueueVisible; }
    void setQueueVisible(bool visible);
    bool hasActiveDownloads() const { return activeDownloadCount() > 0; }
    int activeDownloadCount() const;

    void addDownload(const QString& id, const QString& name, const QString& modelId,
                     DownloadItem::DownloadType type);
    void updateProgress(const QString& id, double progress, const QString& speed, const QString& remaining);
    void markCompleted(const QString& id);
    void markFailed(const QString& id, const QString& error);
    void markCancelled(const QString& id);
    void removeDownload(const QString& id);
    void clearFinished();

signals:
    void downloadsChanged();
    void isQueueVisibleChanged();

private:
    DownloadQueueManager();
    void onMain(std::function<void()> task);
    DownloadItem* row(const QString& id);
    void dropRow(const QString& id);
    void scheduleAutoRemove(const QString& id, double delaySeconds);

    QList<DownloadItem> m_downloads;
    bool m_isQueueVisible = false;
    QHash<QString, std::shared_ptr<Clock::Timer>> m_completionTimers;
};
