/*
 * Keeps the list of download rows and the timers that take finished rows away. The reporting
 * methods copy their arguments into a task, and onMain queues it on the manager's thread, where
 * the rows are changed and the signals sent. Rows are found by id, and a report for an id without
 * a row is dropped. Completed and cancelled rows get a removal timer; failed rows stay until they
 * are removed, cleared or replaced.
 */
#include "DownloadQueueManager.h"

#include "Core/Services/Console.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <chrono>

// The first call may come from a worker thread, which would then own the new object, and queued
// tasks would go to that thread's event loop. Moving it to the application's thread makes them run
// there; this needs the QCoreApplication to exist at the first call.
DownloadQueueManager& DownloadQueueManager::shared()
{
    static DownloadQueueManager* manager = [] {
        auto* m = new DownloadQueueManager; // lives for the process
        if (QCoreApplication::instance() && m->thread() != QCoreApplication::instance()->thread())
            m->moveToThread(QCoreApplication::instance()->thread());
        return m;
    }();
    return *manager;
}

DownloadQueueManager::DownloadQueueManager()
{
    Console::line(QStringLiteral("[DownloadQueue] Initialized"));
}

// Queued even when the caller is already on the manager's thread, so a task cannot overtake those
// posted before it. The caller therefore sees no change yet when the call returns.
void DownloadQueueManager::onMain(std::function<void()> task)
{
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

// The pointer goes into m_downloads and is good only until the list is next changed.
DownloadItem* DownloadQueueManager::row(const QString& id)
{
    for (DownloadItem& item : m_downloads) {
        if (item.id == id)
            return &item;
    }
    return nullptr;
}

void DownloadQueueManager::setQueueVisible(bool visible)
{
    if (m_isQueueVisible == visible)
        return;
    m_isQueueVisible = visible;
    emit isQueueVisibleChanged();
}

int DownloadQueueManager::activeDownloadCount() const
{
    int n = 0;
    for (const DownloadItem& item : m_downloads) {
        if (item.status == DownloadItem::DownloadStatus::queued ||
            item.status == DownloadItem::DownloadStatus::downloading)
            ++n;
    }
    return n;
}

// An id that is already listed is replaced, not doubled, and the new row goes to the top. The
// start time is taken here, at the call, not when the queued task runs.
void DownloadQueueManager::addDownload(const QString& id, const QString& name, const QString& modelId,
                                       DownloadItem::DownloadType type)
{
    DownloadItem item;
    item.id = id;
    item.name = name;
    item.modelId = modelId;
    item.type = type;
    item.startedAt = Clock::current().now();
    onMain([this, item] {
        // A fresh row must not be taken away by the removal timer of the earlier one.
        if (auto timer = m_completionTimers.take(item.id))
            timer->cancel();
        m_downloads.removeIf([&](const DownloadItem& d) { return d.id == item.id; });
        m_downloads.prepend(item);
        emit downloadsChanged();
        setQueueVisible(true);
    });
    Console::line(QStringLiteral("[DownloadQueue] Added: ") + name);
}

// A late report for a removed row finds nothing and cannot bring it back. A queued row becomes
// downloading with its first report.
void DownloadQueueManager::updateProgress(const QString& id, double progress, const QString& speed,
                                          const QString& remaining)
{
    onMain([this, id, progress, speed, remaining] {
        DownloadItem* item = row(id);
        if (!item)
            return;
        item->progress = progress;
        item->speed = speed;
        item->remaining = remaining;
        item->status = DownloadItem::DownloadStatus::downloading;
        emit downloadsChanged();
    });
}

// Progress is set to 1 whatever the last report said, so a row last seen at 0.97 still ends full.
// The row leaves after 5 seconds.
void DownloadQueueManager::markCompleted(const QString& id)
{
    onMain([this, id] {
        DownloadItem* item = row(id);
        if (!item)
            return;
        item->status = DownloadItem::DownloadStatus::completed;
        item->progress = 1;
        item->speed.clear();
        item->remaining.clear();
        emit downloadsChanged();
        Console::line(QStringLiteral("[DownloadQueue] Completed: ") + item->name);
        scheduleAutoRemove(id, 5.0);
    });
}

// No removal timer is started, so the error stays readable.
void DownloadQueueManager::markFailed(const QString& id, const QString& error)
{
    onMain([this, id, error] {
        DownloadItem* item = row(id);
        if (!item)
            return;
        item->status = DownloadItem::DownloadStatus::failed;
        item->error = error;
        item->speed.clear();
        item->remaining.clear();
        emit downloadsChanged();
        Console::line(QStringLiteral("[DownloadQueue] Failed: ") + item->name + QStringLiteral(" - ") +
                      error);
    });
}

// Progress keeps its last value, unlike in markCompleted. The row leaves after 3 seconds.
void DownloadQueueManager::markCancelled(const QString& id)
{
    onMain([this, id] {
        DownloadItem* item = row(id);
        if (!item)
            return;
        item->status = DownloadItem::DownloadStatus::cancelled;
        item->speed.clear();
        item->remaining.clear();
        emit downloadsChanged();
        Console::line(QStringLiteral("[DownloadQueue] Cancelled: ") + item->name);
        scheduleAutoRemove(id, 3.0);
    });
}

void DownloadQueueManager::removeDownload(const QString& id)
{
    // The timer may be the one calling us: keep it alive until this call is over.
    std::shared_ptr<Clock::Timer> timer = m_completionTimers.take(id);
    if (timer)
        timer->cancel();
    onMain([this, id, timer] { dropRow(id); });
}

// The panel is hidden whenever the list is empty, even if this call found no row to remove.
void DownloadQueueManager::dropRow(const QString& id)
{
    if (m_downloads.removeIf([&](const DownloadItem& d) { return d.id == id; }) > 0)
        emit downloadsChanged();
    if (m_downloads.isEmpty())
        setQueueVisible(false);
}

// Timers of the cleared rows are not cancelled: when one fires, dropRow finds no row for it. If
// the id is added again first, addDownload cancels the timer.
void DownloadQueueManager::clearFinished()
{
    onMain([this] {
        const auto removed = m_downloads.removeIf([](const DownloadItem& d) {
            return d.status == DownloadItem::DownloadStatus::completed ||
                   d.status == DownloadItem::DownloadStatus::failed ||
                   d.status == DownloadItem::DownloadStatus::cancelled;
        });
        if (removed > 0)
            emit downloadsChanged();
        if (m_downloads.isEmpty())
            setQueueVisible(false);
    });
}

// At most one timer is kept per id; a new one replaces and cancels the earlier. Seconds become
// whole milliseconds, so 3.0 gives 3000.
void DownloadQueueManager::scheduleAutoRemove(const QString& id, double delaySeconds)
{
    if (auto timer = m_completionTimers.take(id))
        timer->cancel();
    QPointer<DownloadQueueManager> self(this);
    std::shared_ptr<Clock::Timer> timer =
        Clock::current().schedule(std::chrono::milliseconds(qint64(delaySeconds * 1000)), [self, id] {
            if (!self)
                return;
            // Timers fire on the main thread: the finished row goes now, before a restart of
            // this download that is still queued brings its fresh row. The timer calling us
            // is released only once this call is over.
            std::shared_ptr<Clock::Timer> timer = self->m_completionTimers.take(id);
            // The empty task exists only for its capture, which holds a reference to the timer
            // until the event loop runs it.
            self->onMain([timer] {});
            self->dropRow(id);
        });
    m_completionTimers.insert(id, std::move(timer));
}
