#pragma once

#include <chrono>
#include <functional>

#include "hub/DownloadProgress.h"

namespace hub {

// Paces progress reports: the first one goes out at once, later ones only when the interval
// has passed since the last.
class ProgressReporter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    ProgressReporter(const ProgressHandler& handler, Clock clock, std::chrono::milliseconds interval)
        : m_handler(handler), m_clock(std::move(clock)), m_interval(interval)
    {
    }

    void setTotal(int64_t total) { m_progress.totalBytes = total; }
    void add(int64_t bytes)
    {
        m_progress.completedBytes += bytes;
        maybeReport();
    }
    void maybeReport()
    {
        if (!m_handler)
            return;
        const auto now = m_clock();
        if (m_reported && now - m_last < m_interval)
            return;
        m_reported = true;
        m_last = now;
        // Not clamped: every byte counted is also taken back when a file restarts, so the
        // counts stay within the total (tests check it).
        m_handler(m_progress);
    }

private:
    const ProgressHandler& m_handler;
    Clock m_clock;
    std::chrono::milliseconds m_interval;
    DownloadProgress m_progress;
    bool m_reported = false;
    std::chrono::steady_clock::time_point m_last;
};

} // namespace hub
