#pragma once

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// A loopback HTTP peer on its own thread, so that it writes as fast as the
// socket takes bytes whatever the test's event loop is doing. Every request is
// answered with `head` and then a body that never ends: a flood of chunks, or
// a trickle of one byte per pause. It stops when the client hangs up, after
// `maxBodyBytes`, or when destroyed.
class StreamingPeer {
public:
    enum class Pace { flood, trickle };

    StreamingPeer(QByteArray head, Pace pace, std::chrono::milliseconds pause = {},
                  int64_t maxBodyBytes = int64_t(1) << 30);
    ~StreamingPeer();
    StreamingPeer(const StreamingPeer&) = delete;
    StreamingPeer& operator=(const StreamingPeer&) = delete;

    // Binds 127.0.0.1 on a free port and starts serving; false when it cannot.
    bool start();
    quint16 port() const { return m_port; }
    // Body bytes the peer managed to hand to its socket, over every connection.
    int64_t bodyBytesWritten() const { return m_written; }

private:
    void serve();
    void answer(int fd);
    // Waits `pause` unless the peer stops first; false when it stops.
    bool rest();

    QByteArray m_head;
    Pace m_pace;
    std::chrono::milliseconds m_pause;
    int64_t m_maxBodyBytes;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<int64_t> m_written{0};
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connection{-1}; // shut down on destruction, should a write block
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};
