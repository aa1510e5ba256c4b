/*
 * Runs stored jobs one at a time from the head of a list that is written to UserDefaults after
 * each change, so pending work survives a restart. scheduleNext queues processNext on the event
 * loop; processNext starts the head through executeTask, and the job's TaskCompletion leads to
 * finishAttempt, which removes the job, gives the attempt back or arranges a retry. While
 * m_attemptRunning, m_waitingForModel or m_retryPending is set, processNext does nothing, so code
 * that clears one must see that it is called again. m_isProcessing stays set across all of these
 * pauses until the list is found empty.
 */
#include "BackgroundTaskQueue.h"

#include "Core/Services/Console.h"
#include "Core/Services/UserDefaults.h"

#include <QPointer>

#include <chrono>

namespace {

BackgroundTaskQueue* s_shared = nullptr;

bool needsModel(BackgroundTaskType type)
{
    return type == BackgroundTaskType::memoryExtraction || type == BackgroundTaskType::memoryCompaction;
}

// Held in a function-local static, which is built on first use, so registration does not depend on
// the order in which static objects are initialised.
BackgroundTaskQueue::MemoryJobs& registeredJobs()
{
    static BackgroundTaskQueue::MemoryJobs jobs;
    return jobs;
}

BackgroundTaskQueue::ModelGate& registeredGate()
{
    static BackgroundTaskQueue::ModelGate gate;
    return gate;
}

// With no gate registered the model counts as free.
bool isModelBusy()
{
    return registeredGate().isBusy && registeredGate().isBusy();
}

// Both handlers are required, because executeTask takes one set as a whole and does not mix two.
bool complete(const BackgroundTaskQueue::MemoryJobs& jobs)
{
    return jobs.extractMemories && jobs.compactMemories;
}

} // namespace

// The registered set is looked up at each attempt, not copied into a queue, so it also serves a
// queue built earlier, provided that queue has no complete set of its own.
void BackgroundTaskQueue::registerMemoryJobs(MemoryJobs jobs, ModelGate gate)
{
    registeredJobs() = std::move(jobs);
    registeredGate() = std::move(gate);
}

BackgroundTaskQueue& BackgroundTaskQueue::shared()
{
    if (!s_shared)
        s_shared = new BackgroundTaskQueue(UserDefaults::standard());
    return *s_shared;
}

// Calls still queued for the object are dropped with it, and a job that reports later finds a null
// QPointer in its completion.
void BackgroundTaskQueue::resetShared()
{
    delete s_shared;
    s_shared = nullptr;
}

BackgroundTaskQueue::BackgroundTaskQueue(UserDefaults& defaults, MemoryJobs jobs, QObject* parent)
    : QObject(parent), m_defaults(defaults), m_jobs(std::move(jobs))
{
    loadPersistedTasks();
}

// Clears the shared pointer when the shared queue is deleted by other means than resetShared, so
// shared() builds a new one instead of returning a dead object.
BackgroundTaskQueue::~BackgroundTaskQueue()
{
    if (s_shared == this)
        s_shared = nullptr;
}

void BackgroundTaskQueue::loadPersistedTasks()
{
    const QVariant stored = m_defaults.value(persistenceKey());
    if (!stored.isValid())
        return;
    QString error;
    auto tasks = BackgroundTask::decodeList(stored.toByteArray(), &error);
    if (!tasks) {
        // The stored data stays until the next persist replaces it.
        Console::line(QStringLiteral("[BackgroundTaskQueue] Failed to load persisted tasks: ") + error);
        return;
    }
    m_pendingTasks = *tasks;
    Console::line(QStringLiteral("[BackgroundTaskQueue] Recovered %1 tasks from previous session")
                      .arg(m_pendingTasks.size()));
    // This only queues the first step, so no job runs inside the constructor.
    startProcessingIfNeeded();
}

void BackgroundTaskQueue::persistTasks()
{
    m_defaults.setValue(persistenceKey(), BackgroundTask::encodeList(m_pendingTasks));
}

void BackgroundTaskQueue::removeAllTasks()
{
    m_pendingTasks.clear();
    // A running attempt's late report finds no attempt and changes nothing.
    m_attemptRunning = false;
    m_retryTimer.reset();
    // Left set, this would stop processNext at its first test with no timer remaining to clear it.
    m_retryPending = false;
    persistTasks();
    Console::line(QStringLiteral("[BackgroundTaskQueue] All tasks removed"));
    // The run still has to be closed: the next processNext that finds the list empty clears
    // m_isProcessing and emits processingStopped. If a model wait is on, that step comes after the
    // gate's watcher ends it.
    if (m_isProcessing)
        scheduleNext();
}

void BackgroundTaskQueue::enqueue(const BackgroundTask& task)
{
    m_pendingTasks.append(task);
    persistTasks();
    Console::line(QStringLiteral("[BackgroundTaskQueue] Enqueued task: %1 (total: %2)")
                      .arg(rawValue(task.type))
                      .arg(m_pendingTasks.size()));
    startProcessingIfNeeded();
}

// The head stays in the list while its attempt runs, so a running job of the same type also counts
// as queued and the new one is skipped.
bool BackgroundTaskQueue::enqueueUnlessQueued(BackgroundTaskType type, const QString& skipLine)
{
    for (const BackgroundTask& task : m_pendingTasks) {
        if (task.type == type) {
            Console::line(skipLine);
            return false;
        }
    }
    enqueue(BackgroundTask(type, EmptyPayload{}));
    return true;
}

void BackgroundTaskQueue::enqueueMemoryCompaction()
{
    enqueueUnlessQueued(BackgroundTaskType::memoryCompaction,
                        QStringLiteral("[BackgroundTaskQueue] Memory compaction already queued, skipping"));
}

void BackgroundTaskQueue::enqueueMemorySync()
{
    enqueueUnlessQueued(BackgroundTaskType::memorySync,
                        QStringLiteral("[BackgroundTaskQueue] Memory sync already queued, skipping"));
}

void BackgroundTaskQueue::startProcessingIfNeeded()
{
    // One chain of steps is enough: a job added while it runs is reached by the same chain, and a
    // second chain is not started.
    if (m_isProcessing || m_pendingTasks.isEmpty())
        return;
    m_isProcessing = true;
    scheduleNext();
}

void BackgroundTaskQueue::scheduleNext()
{
    // Each step runs from the event loop, so the caller of enqueue() returns
    // before a job starts and long lists do not nest calls.
    QMetaObject::invokeMethod(this, &BackgroundTaskQueue::processNext, Qt::QueuedConnection);
}

void BackgroundTaskQueue::processNext()
{
    // More than one call may be queued at a time, for instance after removeAllTasks; this test
    // makes the surplus ones harmless.
    if (m_attemptRunning || m_waitingForModel || m_retryPending)
        return;
    if (m_pendingTasks.isEmpty()) {
        m_isProcessing = false;
        Console::line(QStringLiteral("[BackgroundTaskQueue] Queue empty, processing stopped"));
        emit processingStopped();
        return;
    }
    BackgroundTask& head = m_pendingTasks.first();
    // Its last attempt never reported back (the application ended during it):
    // it is not run again, or a job that crashes the application would come
    // back on every launch.
    if (head.retryCount >= maxRetries) {
        Console::line(QStringLiteral("[BackgroundTaskQueue] Max retries reached, discarding task: ") +
                      rawValue(head.type));
        m_pendingTasks.removeFirst();
        persistTasks();
        scheduleNext();
        return;
    }
    // Tested before the attempt is counted, so waiting for the model uses up no retry.
    if (needsModel(head.type) && isModelBusy()) {
        waitForModel();
        return;
    }
    Console::line(QStringLiteral("[BackgroundTaskQueue] Processing task: %1 (attempt %2/%3)")
                      .arg(rawValue(head.type))
                      .arg(head.retryCount + 1)
                      .arg(maxRetries));
    // Counted before the attempt runs, so a job that takes the application
    // down with it does not come back for ever.
    head.retryCount += 1;
    persistTasks();
    // Must precede executeTask, which may report before it returns (a sync job does);
    // finishAttempt ignores a report that comes while this is false.
    m_attemptRunning = true;
    executeTask(head);
}

void BackgroundTaskQueue::waitForModel()
{
    m_waitingForModel = true;
    Console::line(QStringLiteral("[BackgroundTaskQueue] Model busy, waiting: ") +
                  rawValue(m_pendingTasks.first().type));
    // Reached only when the gate's isBusy is set, so a gate that supplies isBusy must supply watch
    // as well. The busy state is asked again on each notice, and the wait goes on while it still
    // holds.
    m_modelWait = registeredGate().watch(this, [this] {
        if (isModelBusy())
            return;
        // Ends the watch before the queue moves on, so one wait schedules one step.
        disconnect(m_modelWait);
        m_waitingForModel = false;
        scheduleNext();
    });
}

void BackgroundTaskQueue::executeTask(const BackgroundTask& task)
{
    QPointer<BackgroundTaskQueue> self(this);
    // Copied because `task` refers to the list's head: a report made at once may remove that entry
    // and leave the reference dangling. For the same reason nothing below reads `task` after
    // calling done.
    const QUuid id = task.id;
    TaskCompletion done = [self, id](TaskOutcome outcome) {
        if (self)
            self->finishAttempt(id, outcome);
    };
    // The queue's own handlers win if both are present; otherwise the registered pair is used.
    const MemoryJobs& jobs = complete(m_jobs) ? m_jobs : registeredJobs();
    if (needsModel(task.type) && !complete(jobs)) {
        done(TaskOutcome::failure(QStringLiteral("noHandler"),
                                  QStringLiteral("No handler is registered for this job.")));
        return;
    }
    switch (task.type) {
    case BackgroundTaskType::memoryExtraction: {
        // Kept in a local because `extraction` points into it and is still read for the handler
        // call.
        const TaskPayload payload = task.payload();
        const auto* extraction = std::get_if<MemoryExtractionPayload>(&payload);
        // Treated like other failures, so an unreadable payload is also retried until the attempts
        // run out.
        if (!extraction) {
            done(TaskOutcome::failure(QStringLiteral("invalidPayload"),
                                      errorDescription(TaskError::invalidPayload)));
            return;
        }
        jobs.extractMemories(extraction->messages, extraction->conversationId, std::move(done));
        return;
    }
    case BackgroundTaskType::memorySync:
        // Reported as a success, which takes the job off the list without doing any work.
        Console::line(QStringLiteral("[BackgroundTaskQueue] Memory sync is disabled"));
        done(TaskOutcome::success());
        return;
    case BackgroundTaskType::memoryCompaction:
        jobs.compactMemories(std::move(done));
        return;
    }
}

void BackgroundTaskQueue::finishAttempt(QUuid id, const TaskOutcome& outcome)
{
    if (!m_attemptRunning || m_pendingTasks.isEmpty() || m_pendingTasks.first().id != id)
        return; // a second report of the same attempt
    m_attemptRunning = false;
    BackgroundTask& head = m_pendingTasks.first();
    // Taken before the switch because removeFirst() ends the life of `head`, while the log lines
    // after it still need the name.
    const QString typeName = rawValue(head.type);

    switch (outcome.kind) {
    case TaskOutcome::Kind::succeeded:
        m_pendingTasks.removeFirst();
        persistTasks();
        Console::line(QStringLiteral("[BackgroundTaskQueue] Task completed: ") + typeName);
        scheduleNext();
        break;
    case TaskOutcome::Kind::deferred:
        // The user took the model: the attempt is given back.
        head.retryCount = qMax(0, head.retryCount - 1);
        // processNext raised the count before the attempt, so a job at 1 went to 2 and is stored
        // as 1 again. It stays at the head and waits there if the model is busy.
        persistTasks();
        Console::line(QStringLiteral("[BackgroundTaskQueue] Task paused for the user: ") + typeName);
        scheduleNext();
        break;
    case TaskOutcome::Kind::failed:
        Console::line(
            QStringLiteral("[BackgroundTaskQueue] Task failed: %1 - %2").arg(typeName, outcome.errorName));
        head.lastError = outcome.errorDescription;
        // The count already includes the attempt that just failed. With a limit of 3, failures at
        // 1 and 2 are retried and the one at 3 drops the job.
        if (head.retryCount < maxRetries) {
            persistTasks();
            Console::line(QStringLiteral("[BackgroundTaskQueue] Retrying in %1s...")
                              .arg(QString::number(retryDelaySeconds, 'f', 1)));
            m_retryPending = true;
            m_retryTimer = Clock::current().schedule(
                std::chrono::milliseconds(qint64(retryDelaySeconds * 1000)), [this] {
                    // Cleared first, since processNext returns at once while it is set.
                    m_retryPending = false;
                    processNext();
                });
        } else {
            Console::line(QStringLiteral("[BackgroundTaskQueue] Max retries reached, discarding task: ") +
                          typeName);
            m_pendingTasks.removeFirst();
            persistTasks();
            scheduleNext();
        }
        break;
    }
    // Comes after the list has been stored and before the next job starts, as that start is still
    // waiting in the event loop or on the retry timer. Ignored reports do not emit it.
    emit attemptFinished();
}
