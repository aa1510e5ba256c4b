/*
 * Supplies timers in two forms behind one interface. SystemClock hands out QtTimer objects that
 * fire from Qt's event loop, while ManualClock keeps a list of entries and runs them inside
 * advance(). In both, the handle shares an active flag with the code that fires, so a tick
 * arriving after the handle is cancelled or destroyed does nothing.
 */
#include "Clock.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// A QTimer that always lives on the main thread, whichever thread schedules
// it: a timer made on a worker thread without an event loop would never fire.
class QtTimer : public Clock::Timer {
public:
    QtTimer(std::chrono::milliseconds delay, bool repeating, std::function<void()> callback)
        : m_active(std::make_shared<std::atomic<bool>>(true)), m_timer(new QTimer)
    {
        m_timer->setSingleShot(!repeating);
        m_timer->setTimerType(Qt::PreciseTimer);
        // The lambda shares the flag instead of capturing `this`, because the QTimer can outlive
        // this object when it is removed by deleteLater().
        QObject::connect(m_timer, &QTimer::timeout, m_timer,
                         [active = m_active, repeating, cb = std::move(callback)] {
                             // A handle cancelled or dropped on another thread may still see one tick arrive.
                             if (!*active)
                                 return;
                             // Cleared before the call, so a one-shot callback already sees
                             // isActive() as false.
                             if (!repeating)
                                 *active = false;
                             cb();
                         });
        QCoreApplication* app = QCoreApplication::instance();
        // A QTimer may be started only on the thread it lives in, so the start is queued there
        // after the move. With no application object the timer stays on the calling thread.
        if (app && QThread::currentThread() != app->thread()) {
            m_timer->moveToThread(app->thread());
            QMetaObject::invokeMethod(
                m_timer, [timer = m_timer, delay] { timer->start(delay); }, Qt::QueuedConnection);
        } else {
            m_timer->start(delay);
        }
    }
    ~QtTimer() override
    {
        *m_active = false;
        if (QThread::currentThread() == m_timer->thread())
            delete m_timer;
        else
            m_timer->deleteLater();
    }
    void cancel() override
    {
        *m_active = false;
        // Stopping is also bound to the timer's thread; until the queued stop runs, the cleared
        // flag swallows any tick.
        if (QThread::currentThread() == m_timer->thread())
            m_timer->stop();
        else
            QMetaObject::invokeMethod(m_timer, &QTimer::stop, Qt::QueuedConnection);
    }
    bool isActive() const override { return *m_active; }

private:
    std::shared_ptr<std::atomic<bool>> m_active;
    QTimer* m_timer;
};

class SystemClock : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    std::unique_ptr<Timer> schedule(std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        return std::make_unique<QtTimer>(delay, false, std::move(callback));
    }
    std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval, std::function<void()> callback) override
    {
        return std::make_unique<QtTimer>(interval, true, std::move(callback));
    }
};

SystemClock g_systemClock;
Clock* g_clock = nullptr;

} // namespace

Clock& Clock::current()
{
    return g_clock ? *g_clock : g_systemClock;
}

void Clock::install(Clock* clock)
{
    g_clock = clock;
}

// One scheduled callback, owned jointly by the clock's list and the handle, so either may go
// first.
struct ManualClock::Entry {
    QDateTime due;
    std::chrono::milliseconds interval{0};
    bool repeating = false;
    bool active = true;
    // Orders entries with equal due times: the lower number runs first.
    quint64 sequence = 0;
    std::function<void()> callback;
};

class ManualClock::ManualTimer : public Clock::Timer {
public:
    explicit ManualTimer(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {}
    ~ManualTimer() override { m_entry->active = false; }
    void cancel() override { m_entry->active = false; }
    bool isActive() const override { return m_entry->active; }

private:
    std::shared_ptr<Entry> m_entry;
};

ManualClock::ManualClock(QDateTime start)
    : m_now(std::move(start)), m_entries(std::make_shared<std::vector<std::shared_ptr<Entry>>>())
{
}

ManualClock::~ManualClock() = default;

QDateTime ManualClock::now() const
{
    return m_now;
}

std::unique_ptr<Clock::Timer> ManualClock::schedule(std::chrono::milliseconds delay,
                                                    std::function<void()> callback)
{
    auto entry = std::make_shared<Entry>();
    entry->due = m_now.addMSecs(delay.count());
    entry->sequence = m_sequence++;
    entry->callback = std::move(callback);
    m_entries->push_back(entry);
    return std::make_unique<ManualTimer>(entry);
}

std::unique_ptr<Clock::Timer> ManualClock::repeat(std::chrono::milliseconds interval,
                                                  std::function<void()> callback)
{
    auto timer = schedule(interval, std::move(callback));
    // schedule() has just appended this entry, so back() is the one to make repeating.
    m_entries->back()->repeating = true;
    m_entries->back()->interval = interval;
    return timer;
}

// From time 0, with a 10 ms repeat and a 25 ms one-shot, advancing by 30 runs the repeat at 10 and
// 20, the one-shot at 25 and the repeat again at 30.
void ManualClock::advance(std::chrono::milliseconds by)
{
    const QDateTime target = m_now.addMSecs(by.count());
    for (;;) {
        // The search starts afresh on each pass, since a callback may add or cancel timers.
        auto& entries = *m_entries;
        std::erase_if(entries, [](const auto& e) { return !e->active; });
        auto next = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
        });
        if (next == entries.end() || (*next)->due > target)
            break;
        // Copied because a callback that schedules a timer can reallocate the vector and
        // invalidate `next`.
        std::shared_ptr<Entry> entry = *next;
        // A negative delay gives a due time in the past; max() keeps the clock from stepping back
        // to it.
        m_now = std::max(m_now, entry->due);
        if (entry->repeating) {
            // At least 1 ms is added, or a zero interval would stay due and the loop would never
            // end.
            entry->due = entry->due.addMSecs(std::max<qint64>(1, entry->interval.count()));
            entry->sequence = m_sequence++;
        } else {
            entry->active = false;
        }
        entry->callback();
    }
    m_now = target;
}

// Counts active entries rather than the list's size, because cancelled ones stay listed until the
// next advance().
int ManualClock::pendingTimers() const
{
    return static_cast<int>(
        std::count_if(m_entries->begin(), m_entries->end(), [](const auto& e) { return e->active; }));
}
