/*
 * Serves one client at a time from a background thread. start() opens the listening socket and
 * launches serve(), which accepts a client, lets answer() write to it and closes it before taking
 * the next one. The destructor ends this from another thread through m_stopping, m_wake and a
 * shutdown of the descriptor published in m_connection, and joins before it closes the listener.
 */
#include "StreamingPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

StreamingPeer::StreamingPeer(QByteArray head, Pace pace, std::chrono::milliseconds pause,
                             int64_t maxBodyBytes)
    : m_head(std::move(head)), m_pace(pace), m_pause(pause), m_maxBodyBytes(maxBodyBytes)
{
}

StreamingPeer::~StreamingPeer()
{
    {
        // Set under the mutex so that rest() cannot test the flag, miss the notification and then
        // sleep out its whole pause.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Makes a recv or send blocked in answer() return; without it join() could wait forever on a
    // silent client.
    if (const int fd = m_connection.load(); fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

bool StreamingPeer::start()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, which asks the kernel for a free one; getsockname reads back
    // which it chose.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 8) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
    return true;
}

void StreamingPeer::serve()
{
    while (!m_stopping) {
        pollfd ready{m_listener, POLLIN, 0};
        // The 50 ms limit is what lets an idle peer notice m_stopping, as nothing else wakes this
        // poll.
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        m_connection = fd;
        // A stop that came before the descriptor was published found -1 and shut nothing down, so
        // the flag is looked at again.
        if (!m_stopping)
            answer(fd);
        m_connection = -1;
        ::close(fd);
    }
}

bool StreamingPeer::rest()
{
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, m_pause, [this] { return m_stopping.load(); });
}

void StreamingPeer::answer(int fd)
{
    // The request itself does not matter: its head is read and dropped.
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        request.append(buffer, static_cast<size_t>(got));
    }
    const auto sendAll = [fd](const char* data, size_t size) {
        while (size > 0) {
            // A client that hung up gives an error here instead of a SIGPIPE that would end the
            // test process.
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    };
    if (!sendAll(m_head.constData(), static_cast<size_t>(m_head.size())))
        return;
    int64_t written = 0;
    if (m_pace == Pace::flood) {
        // Chunks of 1 MiB, with no last chunk.
        const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
        // The limit is checked before each chunk, so the last one may overshoot it. Hex 100000 is
        // 1,048,576, the 1 << 20 spaces counted below; the chunk framing is not counted.
        while (!m_stopping && written < m_maxBodyBytes && sendAll(chunk.data(), chunk.size())) {
            written += 1 << 20;
            m_written += 1 << 20;
        }
    } else {
        while (!m_stopping && written < m_maxBodyBytes && sendAll(" ", 1)) {
            ++written;
            ++m_written;
            if (!rest())
                break;
        }
    }
}
