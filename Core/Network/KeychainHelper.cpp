/*
 * Keeps secrets in a memory cache in front of a store that is used only on a one-thread worker, so
 * a keyring prompt does not block a main-thread get. Jobs run in the order they were queued, which
 * puts a read behind earlier writes. preload and get fill the cache from the store; set and remove
 * change the cache at once and the store later. m_mutex guards the cache, flags, waiters and write
 * count, and is not held during store reads and writes. If the store refuses, a memory store
 * replaces it for the run.
 */
#include "KeychainHelper.h"

#include "Core/Services/Console.h"
#include "MemorySecretStore.h"
#include "SecretServiceStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>

#include <future>

namespace {

void warnMemoryOnly(const QString& why)
{
    // Never fall back to a file: without a Secret Service the secrets (and so
    // the device id) last for this run only.
    Console::line(QStringLiteral("[KeychainHelper] ⚠️ No Secret Service available (") + why +
                  QStringLiteral("); secrets are kept in memory for this run only"));
}

bool onMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    // Without an application object this is false, so get takes its waiting path.
    return app && QThread::currentThread() == app->thread();
}

} // namespace

KeychainHelper& KeychainHelper::shared()
{
    static KeychainHelper* keychain = [] {
        auto* k = new KeychainHelper; // lives for the process
        // Writes still on their way to the keyring are not lost at a normal quit;
        // an unanswered unlock prompt does not keep the app from quitting.
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [k] { k->finishForQuit(); });
        return k;
    }();
    return *keychain;
}

void KeychainHelper::installSharedStore(std::shared_ptr<SecretStore> store)
{
    KeychainHelper& k = shared();
    // Lets queued jobs finish with the old store. It must come before the lock, since those jobs
    // take m_mutex themselves and would deadlock.
    k.m_worker.waitForDone();
    QMutexLocker lock(&k.m_mutex);
    k.m_store = std::move(store);
    k.m_items.clear();
    k.m_preloaded = false;
    k.m_readsDropped = false;
}

KeychainHelper::KeychainHelper()
{
    // One thread is what keeps jobs in order and lets storeOnWorker return a reference without
    // holding the lock.
    m_worker.setMaxThreadCount(1);
}

KeychainHelper::KeychainHelper(std::shared_ptr<SecretStore> store) : m_store(std::move(store))
{
    m_worker.setMaxThreadCount(1);
}

KeychainHelper::~KeychainHelper()
{
    {
        QMutexLocker lock(&m_mutex);
        // Queued reads now skip the store, while queued writes are still carried out. The wait
        // below follows outside the lock because the jobs need both the mutex and this object.
        m_readsDropped = true;
    }
    m_worker.waitForDone();
}

SecretStore& KeychainHelper::storeOnWorker()
{
    std::shared_ptr<SecretStore> store;
    {
        QMutexLocker lock(&m_mutex);
        store = m_store;
    }
    if (!store) {
        // Connecting may itself wait for the session bus: it happens here, off
        // the main thread, like every other call.
        QString whyNot;
        if (auto secretService = SecretServiceStore::connect(service, &whyNot)) {
            store = std::move(secretService);
        } else {
            warnMemoryOnly(whyNot);
            store = std::make_shared<MemorySecretStore>();
        }
        QMutexLocker lock(&m_mutex);
        m_store = store;
    }
    return *store; // m_store keeps it; only the worker replaces it
}

// Called after a store operation; true tells the caller to repeat it on the memory store. The old
// store may be destroyed here, so callers must fetch storeOnWorker again instead of keeping an
// earlier reference.
bool KeychainHelper::fallBackIfRefused()
{
    const auto refused = storeOnWorker().refusal();
    if (!refused)
        return false;
    // One warning, then no more prompts in this run.
    warnMemoryOnly(*refused);
    QMutexLocker lock(&m_mutex);
    m_store = std::make_shared<MemorySecretStore>();
    return true;
}

std::optional<QString> KeychainHelper::readOnWorker(const QString& key)
{
    std::optional<QString> value = storeOnWorker().get(key);
    if (fallBackIfRefused())
        value = storeOnWorker().get(key);
    return value;
}

void KeychainHelper::preload(QObject* context, std::function<void()> ready)
{
    QMutexLocker lock(&m_mutex);
    if (m_preloaded) { // already read in this run
        lock.unlock();
        QMetaObject::invokeMethod(context, std::move(ready), Qt::QueuedConnection);
        return;
    }
    // Added under the same lock that starts the preload, so a running preload cannot collect its
    // waiters and miss this one.
    m_waiters.push_back({context, std::move(ready)});
    startPreloadLocked();
}

bool KeychainHelper::isPreloaded() const
{
    QMutexLocker lock(&m_mutex);
    return m_preloaded;
}

// The caller must hold m_mutex. The flags allow one preload at a time, and none after a successful
// one or once reads are dropped.
void KeychainHelper::startPreloadLocked()
{
    if (m_preloaded || m_preloading || m_readsDropped)
        return;
    m_preloading = true;
    m_worker.start([this] { runPreload(); });
}

void KeychainHelper::runPreload()
{
    QHash<QString, std::optional<QString>> read;
    for (const QString& key : KeychainKeys::all) {
        {
            QMutexLocker lock(&m_mutex);
            // Checked before each key, so a quit can stop the preload between two reads. The
            // waiting callbacks are then discarded without being run.
            if (m_readsDropped) {
                m_preloading = false;
                m_waiters.clear();
                return;
            }
        }
        read.insert(key, readOnWorker(key));
    }
    std::vector<Waiter> waiters;
    {
        QMutexLocker lock(&m_mutex);
        // Keys without a stored value are cached as nullopt, so a later get knows they are absent
        // and does not ask the store again.
        for (auto it = read.cbegin(); it != read.cend(); ++it) {
            if (!m_items.contains(it.key())) // a write made meanwhile is newer
                m_items.insert(it.key(), it.value());
        }
        m_preloaded = true;
        m_preloading = false;
        waiters.swap(m_waiters);
    }
    for (Waiter& w : waiters) {
        if (w.context)
            QMetaObject::invokeMethod(w.context.data(), std::move(w.ready), Qt::QueuedConnection);
    }
}

std::optional<QString> KeychainHelper::get(const QString& key)
{
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_items.constFind(key);
        if (it != m_items.constEnd())
            return *it;
        // The main thread must not wait for a prompt, so it gets nullopt, which here means "not
        // read yet" as well as "absent". Callers there need a finished preload to tell the two
        // apart.
        if (onMainThread()) {
            startPreloadLocked();
            return std::nullopt;
        }
    }
    // Not read yet in this run: read it on the worker, after the preload and the
    // writes asked for before.
    auto answer = std::make_shared<std::promise<void>>();
    std::future<void> done = answer->get_future();
    m_worker.start([this, key, answer] {
        bool read = false;
        {
            QMutexLocker lock(&m_mutex);
            // Looked up again because a preload queued earlier may have read the key by now.
            read = !m_readsDropped && !m_items.contains(key);
        }
        if (read) {
            const std::optional<QString> value = readOnWorker(key);
            QMutexLocker lock(&m_mutex);
            if (!m_items.contains(key)) // a write made meanwhile is newer
                m_items.insert(key, value);
        }
        // Must run even when the read was skipped, or the waiting caller would stay blocked.
        answer->set_value();
    });
    done.wait();
    QMutexLocker lock(&m_mutex);
    return m_items.value(key);
}

void KeychainHelper::set(const QString& value, const QString& key)
{
    // The outer optional is empty when the key was not cached; the inner one is empty when it was
    // cached as absent. A failed save needs the difference to restore the right state.
    std::optional<std::optional<QString>> before;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_items.constFind(key);
        if (it != m_items.constEnd())
            before = *it;
        m_items.insert(key, value);
        // Counted before the job is queued, so waitForWrites cannot overlook it.
        ++m_pendingWrites;
    }
    m_worker.start([this, value, key, before] {
        std::optional<QString> failure = storeOnWorker().set(key, value);
        if (failure && fallBackIfRefused())
            failure = storeOnWorker().set(key, value);
        if (!failure)
            return writeDone();
        Console::line(QStringLiteral("[KeychainHelper] Failed to save ") + key + QStringLiteral(": ") +
                      *failure);
        // The store kept the earlier value: so does this run, unless a newer write came.
        {
            QMutexLocker lock(&m_mutex);
            // If "a" fails to save after "b" was set, the cache holds "b" and is left alone.
            if (m_items.value(key) == std::optional<QString>(value)) {
                if (before)
                    m_items.insert(key, *before);
                else
                    m_items.remove(key);
            }
        }
        writeDone();
    });
}

void KeychainHelper::remove(const QString& key)
{
    {
        QMutexLocker lock(&m_mutex);
        // Stored as absent instead of erased: an erased key would let a preload or get bring back
        // the old value before the store has removed it.
        m_items.insert(key, std::nullopt);
        ++m_pendingWrites;
    }
    m_worker.start([this, key] {
        storeOnWorker().remove(key);
        if (fallBackIfRefused())
            storeOnWorker().remove(key);
        writeDone();
    });
}

void KeychainHelper::writeDone()
{
    QMutexLocker lock(&m_mutex);
    --m_pendingWrites;
    m_writesDone.wakeAll();
}

bool KeychainHelper::waitForWrites(std::optional<std::chrono::milliseconds> limit)
{
    // The deadline is fixed once, so a limit of 500 ms covers all pending writes together, not 500
    // ms for each wake-up.
    const QDeadlineTimer deadline =
        limit ? QDeadlineTimer(*limit, Qt::PreciseTimer) : QDeadlineTimer(QDeadlineTimer::Forever);
    QMutexLocker lock(&m_mutex);
    while (m_pendingWrites > 0) {
        // The last write may finish just as the time runs out, so the count decides the answer,
        // not the time-out.
        if (!m_writesDone.wait(&m_mutex, deadline))
            return m_pendingWrites == 0;
    }
    return true;
}

void KeychainHelper::finishForQuit(std::chrono::milliseconds limit)
{
    {
        QMutexLocker lock(&m_mutex);
        // Set before waiting, so queued reads do not use up the time that the writes behind them
        // need.
        m_readsDropped = true;
    }
    if (waitForWrites(limit))
        return;
    QMutexLocker lock(&m_mutex);
    Console::line(
        QStringLiteral("[KeychainHelper] Quitting with %1 secret(s) not saved: the keyring did not answer")
            .arg(m_pendingWrites));
}
