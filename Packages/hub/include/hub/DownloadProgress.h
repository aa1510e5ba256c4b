#pragma once

#include <cstdint>
#include <functional>

namespace hub {

// Bytes of the whole snapshot: files already on disk count as completed.
struct DownloadProgress {
    int64_t completedBytes = 0;
    int64_t totalBytes = 0;

    // 0...1; an empty snapshot is complete.
    double fraction() const
    {
        if (totalBytes <= 0)
            return 1.0;
        const double f = static_cast<double>(completedBytes) / static_cast<double>(totalBytes);
        return f < 0 ? 0 : f > 1 ? 1 : f;
    }
};

// Called on the downloading thread, at most once every 100 ms.
using ProgressHandler = std::function<void(const DownloadProgress&)>;

} // namespace hub
