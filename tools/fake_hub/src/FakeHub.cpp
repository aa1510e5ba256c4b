/*
 * Serves a folder of repositories over loopback HTTP and plays the faults scripted for each one.
 * An accept thread starts one thread per connection; that thread reads request heads, records
 * them, has a Response built for each and writes it out. Routing and fault selection happen while
 * the Response is built, but cut, stalled and slow bodies are carried out by the sending loop from
 * the limits stored in it. Scripts, recorded requests and the connection lists are shared under
 * one mutex, which is not held during network I/O. Stopping has to wake the blocked threads before
 * it joins them.
 */
#include "fake_hub/FakeHub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "HttpRequest.h"
#include "RepoStore.h"

namespace fakehub {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Tested before each read while no blank line has been found, so the buffer can pass this limit by
// up to one read before the connection is dropped.
constexpr size_t kMaxHeadBytes = 64 * 1024;

// Scripts may force any status code. One outside this list still gets a well-formed status line,
// such as "418 Status".
const char* reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; otherwise SIGPIPE would end the whole process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

std::string encodePath(const std::string& path)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: bytes from 0x80 up would be negative as plain char, which
    // isalnum() does not accept and which would index digits out of range. A space (0x20) becomes
    // "%20"; '/' is kept so that the folders stay separate segments.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// What to send and how to misbehave while sending it. handle() fills it in without touching the
// socket, and serve() acts on it; -1 in a limit switches that limit off.
struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool omitContentLength = false;
    int64_t contentLength = -1; // when set, announced instead of body.size()
    int64_t truncateAfter = -1; // close after this many body bytes
    int64_t stallAfter = -1;    // wait for the client to hang up after this many body bytes
    int64_t chunkBytes = 0;
    int chunkDelayMs = 0;

    static Response jsonBody(int status, const json& value)
    {
        Response r;
        r.status = status;
        r.body = value.dump();
        r.headers.emplace_back("Content-Type", "application/json");
        return r;
    }
    static Response error(int status, const std::string& message)
    {
        return jsonBody(status, json{{"error", message}});
    }
};

} // namespace

struct FakeHub::State {
    // The store is built from the member root, not from the parameter, which has been moved from
    // by then. This relies on root being declared before store.
    explicit State(fs::path rootFolder) : root(std::move(rootFolder)), store(root) {}

    fs::path root;
    RepoStore store;
    // Written before the accept thread starts and reset after it has been joined, so acceptLoop()
    // can read it without the lock.
    int listenFd = -1;
    uint16_t port = 0;
    // Atomic because the accept and connection threads poll it without taking the mutex.
    std::atomic<bool> running{false};
    std::thread acceptThread;

    mutable std::mutex mutex; // guards everything below
    std::map<std::string, RepoScript> scripts;
    bool redirectLfs = true;
    std::string redirectAuthority;
    std::vector<RecordedRequest> requests;
    // Threads of finished connections stay in this list too, until stop() joins them.
    std::vector<std::thread> connections;
    // Sockets that stop() has to shut down to wake their threads. serve() takes its own out before
    // closing it, so stop() cannot hit a descriptor number that has since been reused.
    std::vector<int> openFds;

    void acceptLoop();
    void serve(int fd);
    Response handle(const RecordedRequest& request);
    Response fileResponse(const RecordedRequest& request, const RepoSnapshot& repo, const std::string& path,
                          const RepoScript& script, bool allowRedirect);
    // Returns a copy, so one request sees the same script from start to end without holding the
    // lock, even if setScript() runs meanwhile. Counters that must outlast the request are
    // therefore changed in scripts, not in this copy.
    RepoScript scriptFor(const std::string& repoId) const
    {
        std::lock_guard lock(mutex);
        auto it = scripts.find(repoId);
        return it == scripts.end() ? RepoScript{} : it->second;
    }
};

FakeHub::FakeHub(fs::path root) : m_state(std::make_unique<State>(std::move(root))) {}

// The threads hold a raw pointer to State, so they have to end before it is destroyed. Destroying
// a std::thread that is still joinable would also terminate the process.
FakeHub::~FakeHub()
{
    stop();
}

void FakeHub::start()
{
    // A second call while running changes nothing. After stop() the server can be started again,
    // usually on another port.
    if (m_state->running)
        return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("fake hub: socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname() below reads back which one it
    // chose.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        // Taken before close(), which may overwrite errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("fake hub: cannot listen on loopback: " + reason);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // All of this is set before the thread exists: acceptLoop() uses listenFd at once and would
    // return immediately if running were still false.
    m_state->listenFd = fd;
    m_state->port = ntohs(address.sin_port);
    m_state->running = true;
    m_state->acceptThread = std::thread([state = m_state.get()] { state->acceptLoop(); });
}

void FakeHub::stop()
{
    // The exchange lets a single caller do the shutdown; calling stop() again, or before start(),
    // returns here.
    if (!m_state->running.exchange(false))
        return;
    ::shutdown(m_state->listenFd, SHUT_RDWR);
    // The shutdown above wakes the blocked accept. The listening socket is closed only after the
    // join, so the accept thread cannot use a descriptor number that has been given to something
    // else.
    m_state->acceptThread.join();
    ::close(m_state->listenFd);
    m_state->listenFd = -1;
    // The threads are moved out under the lock but joined after it is released: serve() needs the
    // same mutex to remove its descriptor, so joining while holding it would deadlock. The accept
    // thread has ended by now, so no new connection can be added.
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_state->mutex);
        for (int fd : m_state->openFds)
            ::shutdown(fd, SHUT_RDWR);
        connections.swap(m_state->connections);
    }
    for (auto& thread : connections)
        thread.join();
}

// 0 before the first start(); after stop() the last port is still reported.
uint16_t FakeHub::port() const
{
    return m_state->port;
}

std::string FakeHub::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_state->port);
}

const fs::path& FakeHub::root() const
{
    return m_state->root;
}

// Replaces the whole script for the id "owner/name", so the counters for limited faults start
// afresh as well.
void FakeHub::setScript(const std::string& repoId, RepoScript script)
{
    std::lock_guard lock(m_state->mutex);
    m_state->scripts[repoId] = std::move(script);
}

void FakeHub::clearScripts()
{
    std::lock_guard lock(m_state->mutex);
    m_state->scripts.clear();
}

void FakeHub::setLfsThreshold(int64_t bytes)
{
    m_state->store.setLfsThreshold(bytes);
}

void FakeHub::setRedirectLfs(bool on)
{
    std::lock_guard lock(m_state->mutex);
    m_state->redirectLfs = on;
}

void FakeHub::setRedirectAuthority(std::string authority)
{
    std::lock_guard lock(m_state->mutex);
    m_state->redirectAuthority = std::move(authority);
}

std::vector<RecordedRequest> FakeHub::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

void FakeHub::clearRequests()
{
    std::lock_guard lock(m_state->mutex);
    m_state->requests.clear();
}

std::string FakeHub::commitOf(const std::string& repoId) const
{
    // Splits at the first slash: "a/b" loads owner "a" and name "b". An id without a slash gives
    // "".
    const size_t slash = repoId.find('/');
    if (slash == std::string::npos)
        return {};
    auto repo = m_state->store.load(repoId.substr(0, slash), repoId.substr(slash + 1));
    return repo ? repo->commit : std::string();
}

void FakeHub::State::acceptLoop()
{
    while (running) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal, or a client that gave up before being accepted, must not end the server.
            // Any other error ends the thread, including the one caused by the shutdown in stop().
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // Head and body go out in separate writes: without this, Nagle's rule and the
        // client's delayed ACK stall every kept-alive response.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // One lock covers both lists, so a connection that ends at once has to wait until its
        // descriptor and thread are entered before it can remove the descriptor.
        std::lock_guard lock(mutex);
        // stop() may have begun while accept was returning; such a connection is closed without
        // starting a thread for it.
        if (!running) {
            ::close(fd);
            return;
        }
        openFds.push_back(fd);
        connections.emplace_back([this, fd] { serve(fd); });
    }
}

// Runs one connection until the client closes it, a response requires closing, or stop() shuts it
// down. Bytes received beyond the current request stay in pending, so pipelined requests are
// answered in order.
void FakeHub::State::serve(int fd)
{
    std::string pending;
    char buffer[16 * 1024];
    bool open = true;
    while (open && running) {
        size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            if (pending.size() > kMaxHeadBytes) {
                open = false;
                break;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                if (got < 0 && errno == EINTR)
                    continue;
                open = false;
                break;
            }
            pending.append(buffer, static_cast<size_t>(got));
        }
        if (!open)
            break;
        auto request = parseRequestHead(pending.substr(0, headEnd));
        // Drops the head and the four bytes of the blank line. What follows is this request's body
        // or the next request.
        pending.erase(0, headEnd + 4);
        if (!request) {
            const std::string reply =
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            sendAll(fd, reply.data(), reply.size());
            break;
        }
        // Requests of the Hub's clients carry no body; skip one if a caller sends it anyway.
        const std::string length = request->header("content-length");
        if (!length.empty()) {
            // A value that is not a number counts as 0, so nothing is skipped.
            size_t want = std::strtoull(length.c_str(), nullptr, 10);
            while (pending.size() < want) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                pending.append(buffer, static_cast<size_t>(got));
            }
            // Removes the body alone: with a length of 5 and 12 bytes pending, the 7 left begin
            // the next request. The min covers a client that hung up before sending the whole
            // body.
            pending.erase(0, std::min(want, pending.size()));
        }
        {
            // Recorded before the answer goes out, so a test that has received a response finds
            // its request in requests(). Heads that failed to parse are not recorded.
            std::lock_guard lock(mutex);
            requests.push_back(*request);
        }

        Response response = handle(*request);
        const bool head = request->method == "HEAD";
        // Without a Content-Length the client can tell the end of the body only by the close. A
        // cut body needs the close too, as the announced rest will not follow.
        bool closeAfter = response.omitContentLength || response.truncateAfter >= 0 ||
                          request->header("connection") == "close";
        std::ostringstream out;
        out << "HTTP/1.1 " << response.status << ' ' << reasonPhrase(response.status) << "\r\n";
        for (const auto& [name, value] : response.headers)
            out << name << ": " << value << "\r\n";
        if (!response.omitContentLength) {
            // The full body size is announced even if less is sent. With 1000 bytes and
            // truncateAfter 300, the header says 1000, 300 bytes follow and the connection closes.
            const int64_t announced = response.contentLength >= 0
                                          ? response.contentLength
                                          : static_cast<int64_t>(response.body.size());
            out << "Content-Length: " << announced << "\r\n";
        }
        if (closeAfter)
            out << "Connection: close\r\n";
        out << "\r\n";
        const std::string headText = out.str();
        if (!sendAll(fd, headText.data(), headText.size()))
            break;
        // A HEAD answer carries the headers, with the length of the body that is left out here.
        // Sending that body would be read by the client as the start of the next response.
        if (!head) {
            size_t toSend = response.body.size();
            if (response.truncateAfter >= 0)
                toSend = std::min<size_t>(toSend, response.truncateAfter);
            // Compared with the length after truncation, so the smaller limit decides:
            // truncateAfter 300 with stallAfter 500 cuts at 300, while stallAfter 100 sends 100
            // bytes and then waits.
            const bool stall = response.stallAfter >= 0 && static_cast<size_t>(response.stallAfter) < toSend;
            if (stall)
                toSend = static_cast<size_t>(response.stallAfter);
            size_t offset = 0;
            const size_t chunk = response.chunkBytes > 0 ? static_cast<size_t>(response.chunkBytes) : toSend;
            // Checking running before each piece lets stop() end a slow body after at most one
            // more pause.
            while (offset < toSend && running) {
                const size_t piece = std::min(chunk, toSend - offset);
                if (!sendAll(fd, response.body.data() + offset, piece)) {
                    closeAfter = true;
                    break;
                }
                offset += piece;
                // No pause follows the last piece, so 10 bytes in pieces of 4 (4, 4, 2) are
                // delayed twice.
                if (response.chunkDelayMs > 0 && offset < toSend) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(response.chunkDelayMs));
                }
            }
            if (stall) {
                // Returns when the client closes the connection or stop() shuts it down.
                while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
                closeAfter = true;
            }
        }
        if (closeAfter)
            break;
    }
    {
        // The descriptor leaves the list before it is closed; the other way round, stop() could
        // shut down an unrelated socket that was given the same number.
        std::lock_guard lock(mutex);
        std::erase(openFds, fd);
    }
    ::close(fd);
}

// Finds the repository from the path, then picks the endpoint. Scripted endpoint failures are
// tested before the repository's existence, so they can be forced for an id that has no folder.
Response FakeHub::State::handle(const RecordedRequest& request)
{
    if (request.method != "GET" && request.method != "HEAD")
        return Response::error(405, "Method not allowed");
    // Kept in its encoded form because the paging link below repeats it. Without a '?' the whole
    // target is taken.
    const std::string rawPath = request.target.substr(0, request.target.find('?'));
    const std::vector<std::string> segments = pathSegments(rawPath);
    // Joins the segments from an index on: for /api/models/o/n/tree/main/a/b, rest(6) is "a/b";
    // past the end it is "".
    const auto rest = [&](size_t from) {
        std::string joined;
        for (size_t i = from; i < segments.size(); ++i)
            joined += (joined.empty() ? "" : "/") + segments[i];
        return joined;
    };

    const bool api = segments.size() >= 4 && segments[0] == "api" && segments[1] == "models";
    const bool lfs = !api && segments.size() >= 5 && segments[0] == "_lfs";
    // Where the owner stands: /api/models/o/n has it at 2, /_lfs/o/n/... at 1 and /o/n/resolve/...
    // at 0. The name is the segment after it.
    const size_t ownerAt = api ? 2 : lfs ? 1 : 0;
    if (segments.size() < ownerAt + 2)
        return Response::error(404, "Not found");
    const std::string repoId = segments[ownerAt] + "/" + segments[ownerAt + 1];
    const RepoScript script = scriptFor(repoId);
    auto repo = store.load(segments[ownerAt], segments[ownerAt + 1]);

    const auto forced = [&](const std::string& endpoint) -> std::optional<Response> {
        auto it = script.endpointStatus.find(endpoint);
        if (it == script.endpointStatus.end())
            return std::nullopt;
        return Response::error(it->second, "Scripted failure of " + endpoint);
    };
    // Dereferences repo, so it may be called only after the test that the repository exists.
    const auto revisionKnown = [&](const std::string& revision) {
        return revision == "main" || revision == repo->commit;
    };

    if (api) {
        std::string endpoint = "info";
        std::string revision = "main";
        // Four segments mean the plain model info. Both longer forms need a revision at index 5;
        // other lengths and words get 404.
        if (segments.size() >= 6 && segments[4] == "revision") {
            endpoint = "revision";
            revision = segments[5];
        } else if (segments.size() >= 6 && segments[4] == "tree") {
            endpoint = "tree";
            revision = segments[5];
        } else if (segments.size() != 4) {
            return Response::error(404, "Not found");
        }
        if (auto failure = forced(endpoint))
            return *failure;
        if (!repo)
            return Response::error(404, "Repository not found");
        if (!revisionKnown(revision))
            return Response::error(404, "Invalid rev id: " + revision);
        // Status 200 with JSON that ends inside an array, so the client meets the fault in its
        // parser and not in its status check.
        if (script.badJson.count(endpoint)) {
            Response r;
            r.body = "{\"id\": \"" + repoId + "\", \"siblings\": [";
            r.headers.emplace_back("Content-Type", "application/json");
            return r;
        }
        if (endpoint == "tree") {
            const std::string folder = rest(6);
            const bool recursive = request.query.find("recursive=true") != std::string::npos ||
                                   request.query.find("recursive=1") != std::string::npos;
            // Adding the slash keeps folder "a" from matching "ab/x". For "a/b/c.txt" in folder
            // "a" the rest is "b/c.txt", which still has a slash and is listed only when
            // recursive.
            const auto inScope = [&](const std::string& path) {
                if (!folder.empty() && path.rfind(folder + "/", 0) != 0)
                    return false;
                const std::string below = folder.empty() ? path : path.substr(folder.size() + 1);
                return recursive || below.find('/') == std::string::npos;
            };
            json entries = json::array();
            for (const auto& dir : repo->directories) {
                if (inScope(dir))
                    entries.push_back(
                        {{"type", "directory"}, {"oid", std::string(40, '0')}, {"size", 0}, {"path", dir}});
            }
            for (const auto& file : repo->files) {
                if (!inScope(file.path))
                    continue;
                json entry = {
                    {"type", "file"}, {"oid", file.gitOid}, {"size", file.size}, {"path", file.path}};
                if (file.lfs)
                    entry["lfs"] = {{"oid", file.sha256}, {"size", file.size}, {"pointerSize", 134}};
                entries.push_back(std::move(entry));
            }
            // These entries skip inScope(), so they appear in the listing of every folder,
            // recursive or not.
            for (const auto& path : script.hostilePaths) {
                entries.push_back(
                    {{"type", "file"}, {"oid", std::string(40, 'b')}, {"size", 4}, {"path", path}});
            }
            // Parsing with exceptions off matters here: an exception leaving a connection thread
            // would end the process.
            for (const auto& text : script.extraEntries)
                entries.push_back(json::parse(text, nullptr, false));
            if (script.treePageSize <= 0)
                return Response::jsonBody(200, entries);
            size_t cursor = 0;
            std::string query;
            std::istringstream parts(request.query);
            // Takes the cursor out of the query and keeps the other items, so the next link
            // carries one cursor and still has, for example, "recursive=true".
            for (std::string item; std::getline(parts, item, '&');) {
                if (item.rfind("cursor=", 0) == 0) {
                    cursor = std::strtoull(item.c_str() + 7, nullptr, 10);
                } else if (!item.empty()) {
                    query += item + "&";
                }
            }
            const size_t pageSize = static_cast<size_t>(script.treePageSize);
            json page = json::array();
            // The cursor is an index into the complete listing. Five entries in pages of 2 start
            // at 0, 2 and 4; a cursor past the end gives an empty page.
            for (size_t i = cursor; i < entries.size() && i < cursor + pageSize; ++i)
                page.push_back(entries[i]);
            Response r = Response::jsonBody(200, page);
            // The last page has no Link header, which is how a client knows to stop: at cursor 4
            // of 5 entries, 4 + 2 is not below 5. The link uses the request's Host, so the client
            // returns to the address it used.
            if (cursor + pageSize < entries.size()) {
                r.headers.emplace_back("Link", "<http://" + request.header("host") + rawPath + "?" + query +
                                                   "cursor=" + std::to_string(cursor + pageSize) +
                                                   ">; rel=\"next\"");
            }
            return r;
        }
        json siblings = json::array();
        for (const auto& file : repo->files)
            siblings.push_back({{"rfilename", file.path}});
        return Response::jsonBody(200, json{{"_id", repo->commit.substr(0, 24)},
                                            {"id", repoId},
                                            {"modelId", repoId},
                                            {"sha", repo->commit},
                                            {"private", false},
                                            {"tags", script.tags},
                                            {"siblings", siblings}});
    }

    if (lfs) {
        if (!repo)
            return Response::error(404, "Repository not found");
        if (!revisionKnown(segments[3]))
            return Response::error(404, "Invalid rev id: " + segments[3]);
        // Redirecting is off here because this is already the redirect's target; otherwise an LFS
        // file would redirect to itself without end.
        return fileResponse(request, *repo, rest(4), script, false);
    }

    if (segments.size() < 5 || (segments[2] != "resolve" && segments[2] != "raw")) {
        return Response::error(404, "Not found");
    }
    const std::string endpoint = segments[2];
    if (auto failure = forced(endpoint))
        return *failure;
    if (!repo)
        return Response::error(404, "Repository not found");
    if (!revisionKnown(segments[3]))
        return Response::error(404, "Invalid rev id: " + segments[3]);
    // Comes before the file lookup, so paths that do not exist are redirected as well.
    if (endpoint == "resolve" && !script.redirectLocation.empty()) {
        Response r;
        r.status = 302;
        r.headers.emplace_back("Location", script.redirectLocation);
        return r;
    }
    // A raw request gets the file directly even when it is in LFS; resolve may redirect.
    return fileResponse(request, *repo, rest(4), script, endpoint == "resolve");
}

// Builds the answer for one file in a fixed order: scripted failures, lookup, LFS redirect, body
// changes, range, cut. Ranges thus refer to the changed body, and the cut to what the range left
// of it.
Response FakeHub::State::fileResponse(const RecordedRequest& request, const RepoSnapshot& repo,
                                      const std::string& path, const RepoScript& script, bool allowRedirect)
{
    if (auto it = script.fileStatus.find(path); it != script.fileStatus.end()) {
        std::lock_guard lock(mutex);
        // The count is kept in the shared script, because a decrement in the request's copy would
        // be lost. With fileStatusTimes 2, two requests fail and the third is served; -1 is not
        // counted down.
        RepoScript& live = scripts[repo.id];
        if (live.fileStatusTimes != 0) {
            if (live.fileStatusTimes > 0)
                --live.fileStatusTimes;
            return Response::error(it->second, "Scripted failure of " + path);
        }
    }
    // Lets HEAD succeed where the GET for the same path then fails. This fault has no counter.
    if (auto it = script.getFileStatus.find(path);
        it != script.getFileStatus.end() && request.method == "GET")
        return Response::error(it->second, "Scripted failure of " + path);
    const RepoFile* file = repo.find(path);
    if (!file) {
        Response r = Response::error(404, "Entry not found");
        r.headers.emplace_back("X-Error-Code", "EntryNotFound");
        return r;
    }
    // Taken from the stored file, so it stays the same when a script changes the body below. A
    // client that checks the hash can then notice the difference.
    const std::string etag = "\"" + (file->lfs ? file->sha256 : file->gitOid) + "\"";
    bool redirect;
    std::string authority;
    {
        std::lock_guard lock(mutex);
        redirect = allowRedirect && file->lfs && redirectLfs;
        authority = redirectAuthority;
    }
    if (redirect) {
        if (authority.empty())
            authority = request.header("host");
        Response r;
        r.status = 302;
        // Names the commit even if the request said "main", and encodes the path because it goes
        // into a URL.
        r.headers.emplace_back("Location", "http://" + authority + "/_lfs/" + repo.id + "/" + repo.commit +
                                               "/" + encodePath(path));
        r.headers.emplace_back("X-Repo-Commit", repo.commit);
        r.headers.emplace_back("X-Linked-Size", std::to_string(file->size));
        r.headers.emplace_back("X-Linked-Etag", etag);
        r.headers.emplace_back("ETag", etag);
        return r;
    }

    std::ifstream in(store.fileLocation(repo.id, path), std::ios::binary);
    std::string content(static_cast<size_t>(file->size), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // Shrinks the buffer to what was really read, so a file that became shorter or could not be
    // opened leaves no zero bytes behind.
    content.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    // XOR with a non-zero value is certain to change the byte. In a 10-byte body it is the one at
    // index 5.
    if (script.corruptBody && !content.empty())
        content[content.size() / 2] ^= 0x5a;
    // Limited to the body's size, so dropping more than there is leaves an empty body. Extra bytes
    // are added afterwards: 10 bytes, 3 missing and 5 extra give 12.
    if (script.missingBytes > 0)
        content.resize(content.size() - std::min<size_t>(content.size(), script.missingBytes));
    if (script.extraBytes > 0)
        content.append(static_cast<size_t>(script.extraBytes), 'x');

    Response r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.headers.emplace_back("ETag", etag);
    r.headers.emplace_back("X-Repo-Commit", repo.commit);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.omitContentLength =
        script.omitContentLength || (script.omitHeadContentLength && request.method == "HEAD");
    r.chunkBytes = script.slowChunkBytes;
    if (request.method == "GET")
        r.stallAfter = script.stallAfter;
    r.chunkDelayMs = script.slowChunkDelayMs;

    const std::string range = request.header("range");
    const int64_t size = static_cast<int64_t>(content.size());
    if (!range.empty() && !script.ignoreRange && range.rfind("bytes=", 0) == 0) {
        const std::string ranges = range.substr(6);
        const size_t dash = ranges.find('-');
        int64_t first = 0;
        int64_t last = size - 1;
        // A list of ranges, or one that does not parse, is ignored: the answer is then 200 with
        // the whole body.
        bool valid = dash != std::string::npos && ranges.find(',') == std::string::npos;
        try {
            // With size 1000, "-100" means the last 100 bytes, 900 to 999. "200-299" gives 100
            // bytes, "990-2000" is clipped to 990-999, and "200-" keeps last at 999.
            if (valid && dash == 0) {
                first = std::max<int64_t>(0, size - std::stoll(ranges.substr(1)));
            } else if (valid) {
                first = std::stoll(ranges.substr(0, dash));
                if (dash + 1 < ranges.size())
                    last = std::min<int64_t>(last, std::stoll(ranges.substr(dash + 1)));
            }
        } catch (const std::exception&) {
            valid = false;
        }
        if (valid) {
            if (first >= size || first > last) {
                Response unsatisfiable = Response::error(416, "Range not satisfiable");
                unsatisfiable.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                return unsatisfiable;
            }
            r.status = 206;
            r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(last) + "/" + std::to_string(size));
            // Both ends are inclusive, hence the + 1.
            content = content.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
        }
    }
    r.body = std::move(content);

    // Only a body longer than the cut is cut, and only a cut counts against truncateTimes.
    if (script.truncateAfter >= 0 && request.method == "GET" &&
        static_cast<int64_t>(r.body.size()) > script.truncateAfter) {
        std::lock_guard lock(mutex);
        RepoScript& live = scripts[repo.id];
        // With truncateAfter 300 and truncateTimes 1, the first GET of 1000 bytes stops at 300. A
        // resume with "bytes=300-" then finds the count at 0 and gets all 700 remaining bytes.
        if (live.truncateTimes != 0) {
            if (live.truncateTimes > 0)
                --live.truncateTimes;
            r.truncateAfter = script.truncateAfter;
        }
    }
    return r;
}

} // namespace fakehub
