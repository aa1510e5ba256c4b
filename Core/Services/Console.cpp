/*
 * Sends each line to the installed sink, or to standard output when there is none. One mutex
 * covers writing and swapping, so lines from different threads do not mix.
 */
#include "Console.h"

#include <QByteArray>

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mutex;
Console::Sink g_sink;
} // namespace

namespace Console {

void line(const QString& text)
{
    std::lock_guard lock(g_mutex);
    if (g_sink) {
        // Runs with the mutex held, so a sink must not call line() or setSink() itself.
        g_sink(text);
        return;
    }
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Sink setSink(Sink sink)
{
    std::lock_guard lock(g_mutex);
    Sink previous = std::move(g_sink);
    g_sink = std::move(sink);
    return previous;
}

} // namespace Console
