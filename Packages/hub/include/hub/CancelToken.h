#pragma once

#include <atomic>

namespace hub {

// Set from any thread; a running download notices it between blocks and stops with a
// Cancelled error.
class CancelToken {
public:
    void cancel() { m_cancelled.store(true, std::memory_order_relaxed); }
    bool isCancelled() const { return m_cancelled.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_cancelled{false};
};

} // namespace hub
