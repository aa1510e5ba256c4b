#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

// One clock for every timer of the application. The real clock runs on Qt's
// event loop; tests install a ManualClock and move time themselves.
class Clock {
public:
    // A scheduled callback. Destroying or cancelling the handle stops it.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void cancel() = 0;
        virtual bool isActive() const = 0;
    };

    virtual ~Clock() = default;

    virtual QDateTime now() const = 0;

    // Runs `callback` once on the main thread after `delay`, from whichever
    // thread it is scheduled. Keep the handle: the callback does not run once
    // the handle is cancelled or destroyed.
    virtual std::unique_ptr<Timer> schedule(std::chrono::milliseconds delay,
                                            std::function<void()> callback) = 0;
    // Runs `callback` every `interval` until the handle is cancelled or destroyed.
    virtual std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval,
                                          std::function<void()> callback) = 0;

    // The clock in use (the real one unless a test replaced it).
    static Clock& current();
    // Installs `clock` (not owned) for the process; nullptr restores the real clock.
    static void install(Clock* clock);
};

// A clock whose time moves only when a test advances it.
class ManualClock : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC));
    ~ManualClock() override;

    QDateTime now() const override;
    std::unique_ptr<Timer> schedule(std::chrono::milliseconds delay, std::function<void()> callback) override;
    std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval,
                                  std::function<void()> callback) override;

    // Moves time forward, running every callback that falls due, in order.
    void advance(std::chrono::milliseconds by);
    int pendingTimers() const;

private:
    struct Entry;
    class ManualTimer;
    QDateTime m_now;
    std::shared_ptr<std::vector<std::shared_ptr<Entry>>> m_entries;
    quint64 m_sequence = 0;
};
