#pragma once

#include "BackgroundTask.h"
#include "TaskOutcome.h"

#include "Core/Services/Clock.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>

class UserDefaults;

// The persisted queue of memory jobs. Jobs run one at a time in arrival
// order; a failed job is tried again after a pause and dropped after its
// last attempt. The list is stored in the per-user defaults after every
// change, so jobs survive a restart. Used on the main thread; the jobs' own
// work runs elsewhere and reports back there.
//
// A job that needs the model waits while the engine loads or answers the
// user, and a job the user's generation pre-empts goes back to the queue;
// neither counts as an attempt.
class BackgroundTaskQueue : public QObject {
    Q_OBJECT
public:
    static constexpr int maxRetries = 3;
    static constexpr double retryDelaySeconds = 5.0;
    static QString persistenceKey() { return QStringLiteral("BackgroundTaskQueue"); }

    // The work behind the two model jobs; by default the registered handler's.
    struct MemoryJobs {
        std::function<void(const QList<MessageSnapshot>&, QUuid, TaskCompletion)> extractMemories;
        std::function<void(TaskCompletion)> compactMemories;
    };
    // The model both jobs need: whether it is busy for the user, and a watch
    // that calls `changed` (in `context`) whenever that may have changed.
    struct ModelGate {
        std::function<bool()> isBusy;
        std::function<QMetaObject::Connection(QObject* context, std::function<void()> changed)> watch;
    };

    // The handler of the model jobs, registered once at start-up by whoever
    // does the work (the memory agent): the queue itself knows only job kinds.
    // A queue not given jobs of its own runs these; every queue waits on the gate.
    static void registerMemoryJobs(MemoryJobs jobs, ModelGate gate);

    // The process's queue, restored from the standard defaults on first use.
    static BackgroundTaskQueue& shared();
    // Drops the process's queue; the next shared() restores it afresh, as a new launch would.
    static void resetShared();

    // Restores the jobs stored in `defaults` and starts running them.
    explicit BackgroundTaskQueue(UserDefaults& defaults, MemoryJobs jobs = {}, QObject* parent = nullptr);
    ~BackgroundTaskQueue() override;

    void enqueue(const BackgroundTask& task);
    // Adds a job of that kind unless one is already in the list (running or waiting).
    void enqueueMemoryCompaction();
    void enqueueMemorySync();
    // Drops every job, the running one's report included (they hold the user's texts).
    void removeAllTasks();

    QList<BackgroundTask> pendingTasks() const { return m_pendingTasks; }
    bool isProcessing() const { return m_isProcessing; }

signals:
    // An attempt ended (a deferred one included).
    void attemptFinished();
    // The list ran empty and processing stopped.
    void processingStopped();

private:
    void loadPersistedTasks();
    void persistTasks();
    void startProcessingIfNeeded();
    void scheduleNext();
    void processNext();
    void waitForModel();
    void executeTask(const BackgroundTask& task);
    void finishAttempt(QUuid id, const TaskOutcome& outcome);
    bool enqueueUnlessQueued(BackgroundTaskType type, const QString& skipLine);

    UserDefaults& m_defaults;
    MemoryJobs m_jobs;
    QList<BackgroundTask> m_pendingTasks;
    bool m_isProcessing = false;
    bool m_attemptRunning = false;
    bool m_waitingForModel = false;
    bool m_retryPending = false;
    std::unique_ptr<Clock::Timer> m_retryTimer;
    QMetaObject::Connection m_modelWait;
};
