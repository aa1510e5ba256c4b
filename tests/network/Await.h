#pragma once

#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <optional>

// Runs the event loop until `start`'s completion is called and returns its
// argument. A completion that never comes gives nothing after 20 s (a hang
// guard, not a wait the test relies on).
template <class R> std::optional<R> await(const std::function<void(std::function<void(R)>)>& start)
{
    std::optional<R> result;
    QEventLoop loop;
    start([&](R r) {
        result.emplace(std::move(r));
        loop.quit();
    });
    if (!result) {
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return result;
}
