/*
 * Records events from any thread into a capped in-memory buffer, mirrors that buffer to a stored
 * copy, and uploads it in batches. Recording appends under m_mutex and at most posts an upload
 * attempt to the manager's thread. There sendBatch takes a batch out, sendTelemetryBatch and post
 * carry it to the backend, and finishAttempt refreshes the stored copy or puts the batch back.
 * Writes are handed to one worker, which snapshots the buffer when it runs. Methods ending in
 * Locked expect the caller to hold m_mutex, which is not recursive.
 */
#include "TelemetryManager.h"

#include "APIClient.h"
#include "Core/Services/Console.h"
#include "Core/Services/NotificationCenter.h"
#include "Core/Services/UserDefaults.h"
#include "SystemInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QUrl>
#include <QUuid>

namespace {

const QString offlineKey = QStringLiteral("isOfflineMode");

} // namespace

// The static local is built once even when several threads make the first call. Nothing deletes
// the object, so its last write at quit comes from the aboutToQuit handler, not from the
// destructor.
TelemetryManager& TelemetryManager::shared()
{
    static TelemetryManager* manager = [] {
        // The client is reached on first use, after the manager listens for
        // `authCompleted`: a client that loads stored tokens then flushes the launch event.
        auto* m = new TelemetryManager([]() -> APIClient& { return APIClient::shared(); }, nullptr,
                                       {}); // lives for the process
        // The first caller may be a worker thread. Moving the manager also moves its child network
        // manager, so queued attempts run on the application's thread; moveToThread works here
        // because the object has no parent.
        if (QCoreApplication::instance() && m->thread() != QCoreApplication::instance()->thread())
            m->moveToThread(QCoreApplication::instance()->thread());
        return m;
    }();
    return *manager;
}

// Only a reference to `client` is captured, so the client must outlive the manager.
TelemetryManager::TelemetryManager(APIClient& client, QObject* parent, BufferWriter writer)
    : TelemetryManager([&client]() -> APIClient& { return client; }, parent, std::move(writer))
{
}

TelemetryManager::TelemetryManager(std::function<APIClient&()> client, QObject* parent, BufferWriter writer)
    : QObject(parent), m_client(std::move(client)), m_network(new QNetworkAccessManager(this)),
      m_sessionId(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
      m_facts(DeviceFacts::current()), m_writer(std::move(writer))
{
    // An empty writer selects the per-user defaults, where nullopt becomes removal of the key.
    if (!m_writer) {
        m_writer = [](const std::optional<QByteArray>& data) {
            if (data)
                UserDefaults::standard().setValue(persistenceKey, *data);
            else
                UserDefaults::standard().remove(persistenceKey);
        };
    }
    m_writerThread.setMaxThreadCount(1);

    // The access token must not follow a redirect to another server.
    m_network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    // Loading comes after m_writer is set, since trimming an oversized stored copy schedules a
    // write, and before the log line below, which reports the buffer's size.
    loadPersistedEvents();
    Console::line(QStringLiteral("[Telemetry] Initialized - session: ") + m_sessionId.left(8) +
                  QStringLiteral("..., device: ") + m_facts.deviceModel +
                  QStringLiteral(", platform: mac, RAM: ") + rawValue(m_facts.ramTier) +
                  QStringLiteral(", buffered: ") + QString::number(bufferedEvents().size()));

    // Timers belong to the main thread; a manager made elsewhere starts them there.
    QMetaObject::invokeMethod(
        this, [this] { m_flushTimer = Clock::current().repeat(flushInterval, [this] { onFlushTimer(); }); },
        QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::QueuedConnection);

    // The cast yields null without a GUI application, and then no state changes are watched.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // Every state but active counts, so going inactive, hidden or suspended each stores
            // the buffer and asks for an upload.
            if (state != Qt::ApplicationActive)
                applicationWillResignOrTerminate();
        });
    }
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            applicationWillResignOrTerminate();
            waitForStoredBuffer(); // nothing recorded is lost at a normal quit
        });

    connect(
        &NotificationCenter::shared(), &NotificationCenter::posted, this,
        [this](const QString& name, const QVariant&, const QVariantMap&) {
            if (name == Notifications::authCompleted)
                onAuthCompleted();
        },
        Qt::QueuedConnection); // delivered on the main loop, after the poster has finished
}

TelemetryManager::~TelemetryManager()
{
    // The timer callbacks hold a bare `this`, so the timers go before anything else is torn down.
    m_flushTimer.reset();
    m_retryTimer.reset();
    {
        QMutexLocker lock(&m_mutex);
        persistLocked();
    }
    // The worker's task uses the mutex, the buffer and m_writer, so it has to finish before the
    // members are destroyed. The lock above is released first because this call takes it again.
    waitForStoredBuffer();
}

void TelemetryManager::waitForStoredBuffer()
{
    {
        QMutexLocker lock(&m_mutex);
        // A change still waiting for its interval becomes a write now; otherwise waitForDone would
        // find no task for it and return too early.
        if (m_persistTimer && m_persistTimer->isActive()) {
            m_persistTimer->cancel();
            queueWriteLocked();
        }
    }
    // Must run without m_mutex: writeStoredBuffer locks it for its snapshot, and waiting with it
    // held would deadlock.
    m_writerThread.waitForDone();
}

// Returns a copy taken under the lock. A batch being uploaded is not in it; it reappears only if
// the attempt fails.
QList<TelemetryEvent> TelemetryManager::bufferedEvents() const
{
    QMutexLocker lock(&m_mutex);
    return m_eventBuffer;
}

// Counts over the whole run, including events trimmed while loading the stored copy. Unlike
// m_droppedUnreported, it is not reset when a write logs the drops.
qint64 TelemetryManager::droppedEventCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_droppedEvents;
}

// Failed attempts in the current series, from 0 to maxRetries. A success or giving up sets it to
// 0; a missing sign-in leaves it as it is.
int TelemetryManager::retryCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_retryCount;
}

bool TelemetryManager::isSending() const
{
    QMutexLocker lock(&m_mutex);
    return m_isSending;
}

bool TelemetryManager::isOffline()
{
    // Read from the defaults at every decision: the launch records its event
    // before the app state decides offline mode for this run.
    return UserDefaults::standard().boolValue(offlineKey);
}

QString TelemetryManager::redact(const QString& text, const QString& home)
{
    static const QRegularExpression macHome(QStringLiteral("/Users/[^/]+/"));
    static const QRegularExpression linuxHome(QStringLiteral("/home/[^/]+/"));
    static const QRegularExpression usualHome(QStringLiteral("^/(home|Users)/[^/]+$"));
    QString folder = home;
    // "/home/ann/" becomes "/home/ann", so the lookahead below can match the slash that follows in
    // the text. A lone "/" is kept.
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    // An empty home or "/" is skipped, because as a pattern it would match at separators
    // throughout the text. Escaping keeps characters such as "." in a folder name literal.
    auto replaceHome = [&folder](QString& out) {
        if (folder.size() <= 1)
            return;
        // The home folder as a whole path component only ("/srv/bob" is not in "/srv/bobby").
        const QRegularExpression homeFolder(QRegularExpression::escape(folder) +
                                            QStringLiteral("(?=/|$|[\\s\"'`:;,)\\]])"));
        out.replace(homeFolder, QStringLiteral("~"));
    };
    // A home folder elsewhere may itself hold "/home/" (e.g. "/tmp/x/home"): replace it first.
    const bool usual = usualHome.match(folder).hasMatch();
    QString out = text;
    if (!usual)
        replaceHome(out);
    out.replace(macHome, QStringLiteral("/Users/***/"));
    out.replace(linuxHome, QStringLiteral("/home/***/"));
    if (usual)
        replaceHome(out); // the bare folder, with no slash after it
    return out;
}

// Counts grapheme clusters, so a combined emoji or an accented letter is not split. The dots come
// on top of `limit`, which must be positive: with 0 the comparison never holds and the text comes
// back whole.
QString TelemetryManager::cut(const QString& text, int limit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) {
        // With limit 3, "abcd" stops at position 3 with text left and gives "abc...", while "abc"
        // stops at its end and is returned unchanged. Shorter or empty text leaves the loop
        // without reaching the limit.
        if (++count == limit) {
            const qsizetype end = finder.position();
            if (end < text.size())
                return text.left(end) + QStringLiteral("...");
            return text;
        }
    }
    return text;
}

// Fills what both categories share and runs on the recording thread without the lock. That works
// for m_sessionId and m_facts because they are not changed after construction.
TelemetryEvent TelemetryManager::makeEvent(TelemetryCategory category, const QString& event,
                                           bool includeMemory) const
{
    TelemetryEvent e;
    e.sessionId = m_sessionId;
    // The user is read when the event is recorded, so an event made before sign-in keeps no userId
    // even if it is uploaded afterwards.
    if (const auto user = client().currentUser())
        e.userId = user->id;
    // Converted to UTC before formatting, since the quoted Z is literal text and would otherwise
    // label local time. Fractions of a second are left out.
    e.timestamp = Clock::current().now().toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    e.platform = TelemetryPlatform::mac;
    e.deviceModel = m_facts.deviceModel;
    e.appVersion = m_facts.appVersion;
    e.osVersion = m_facts.osVersion;
    e.ramTier = m_facts.ramTier;
    e.category = category;
    e.event = event;
    if (includeMemory) {
        // Shifting by 20 divides by 1,048,576 and rounds down: 1,610,612,736 bytes give 1536.
        e.memoryUsedMB = static_cast<qint64>(SystemInfo::residentMemoryBytes() >> 20);
        e.memoryAvailableMB = static_cast<qint64>(SystemInfo::physicalMemoryBytes() >> 20);
    }
    return e;
}

// The strings are stored as passed; redact and cut are applied only by trackError, to its message
// and stack trace.
void TelemetryManager::trackAnalytics(const QString& event, const std::optional<QString>& modelId,
                                      std::optional<TelemetryModelType> modelType,
                                      std::optional<qint64> durationMs, std::optional<bool> success,
                                      bool includeMemory, bool immediate)
{
    TelemetryEvent e = makeEvent(TelemetryCategory::analytics, event, includeMemory);
    e.modelId = modelId;
    e.modelType = modelType;
    e.durationMs = durationMs;
    e.success = success;
    immediate ? addAndSendImmediately(e) : addToBuffer(e);
}

void TelemetryManager::trackError(const QString& event, const QString& errorType, const QString& errorMessage,
                                  const std::optional<QString>& stackTrace,
                                  const std::optional<QString>& modelId,
                                  std::optional<TelemetryModelType> modelType, bool includeMemory,
                                  bool immediate)
{
    const QString home = QDir::homePath();
    TelemetryEvent e = makeEvent(TelemetryCategory::error, event, includeMemory);
    e.errorType = errorType;
    // Redaction comes before cutting. A cut inside "/Users/ann/" would remove the closing slash
    // that the pattern needs and leave part of the name in the text.
    e.errorMessage = cut(redact(errorMessage, home), 500);
    if (stackTrace)
        e.stackTrace = cut(redact(*stackTrace, home), 2000);
    e.modelId = modelId;
    e.modelType = modelType;
    immediate ? addAndSendImmediately(e) : addToBuffer(e);
}

// Asks for no write of its own: the event reaches the stored copy at the next persist point, such
// as the flush timer. In offline mode the event is discarded, whereas addAndSendImmediately keeps
// it.
void TelemetryManager::addToBuffer(const TelemetryEvent& event)
{
    if (isOffline()) {
        Console::line(QStringLiteral("[Telemetry] Offline mode - event dropped: ") + event.event);
        return;
    }
    bool full = false;
    {
        QMutexLocker lock(&m_mutex);
        appendLocked(event);
        Console::line(QStringLiteral("[Telemetry] Buffered: %1 (%2/%3)")
                          .arg(event.event)
                          .arg(m_eventBuffer.size())
                          .arg(batchSize));
        // Stays true for each event while ten or more wait, so later events ask again; sendBatch
        // ignores the extra requests while an upload is in flight.
        full = m_eventBuffer.size() >= batchSize;
    }
    if (full)
        flush();
}

void TelemetryManager::addAndSendImmediately(const TelemetryEvent& event)
{
    QMutexLocker lock(&m_mutex);
    if (isOffline()) {
        Console::line(QStringLiteral("[Telemetry] Offline mode - event persisted: ") + event.event);
        appendLocked(event);
        // Uses the interval rather than a persist point, so a burst of offline events shares one
        // write.
        markDirtyLocked();
        return;
    }
    appendLocked(event);
    Console::line(QStringLiteral("[Telemetry] 🚀 Immediate send: ") + event.event);
    lock.unlock();
    flush();
}

// Queued even when called on the manager's own thread, so sendBatch never runs inside the caller.
// It locks m_mutex itself and may end in attemptEnded, neither of which a recording call should
// meet halfway.
void TelemetryManager::flush()
{
    // Context `this`: the attempt is dropped if the manager is gone.
    QMetaObject::invokeMethod(
        this, [this] { sendBatch(); }, Qt::QueuedConnection);
}

void TelemetryManager::applicationWillResignOrTerminate()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_eventBuffer.isEmpty())
            return;
        // The write is requested before the upload, because the posted attempt may not get to run
        // if the process is ending.
        persistLocked();
    }
    flush();
}

// Runs every flushInterval. This is what sends a buffer that stays below batchSize, and what
// starts a new attempt after the retries are used up.
void TelemetryManager::onFlushTimer()
{
    applicationWillResignOrTerminate();
}

void TelemetryManager::onAuthCompleted()
{
    Console::line(QStringLiteral("[Telemetry] 🔑 Auth completed - ready to send"));
    qsizetype count = 0;
    {
        QMutexLocker lock(&m_mutex);
        count = m_eventBuffer.size();
    }
    if (count == 0)
        return;
    Console::line(QStringLiteral("[Telemetry] Flushing %1 queued events").arg(count));
    flush();
}

void TelemetryManager::sendBatch()
{
    QList<TelemetryEvent> batch;
    {
        QMutexLocker lock(&m_mutex);
        // One upload in flight, or nothing to send: that upload or a later trigger takes the events.
        if (m_isSending || m_eventBuffer.isEmpty())
            return;
        bool go = false;
        if (isOffline()) {
            Console::line(QStringLiteral("[Telemetry] Offline mode - batch persisted for later"));
            // Offline events stay in the buffer and are stored; no retry is scheduled, so a later
            // trigger has to pick them up.
            persistLocked();
        } else if (!client().isAuthenticated()) {
            // A missing sign-in is not a failure: the retry count stays untouched and
            // onAuthCompleted starts the next attempt.
            Console::line(QStringLiteral("[Telemetry] ⏳ Waiting for auth - %1 events queued")
                              .arg(m_eventBuffer.size()));
        } else {
            go = true;
        }
        if (!go) {
            // Unlocked before the signal, since a directly connected slot may call accessors such
            // as bufferedEvents that take the same mutex.
            lock.unlock();
            emit attemptEnded();
            return;
        }
        // Set in the same locked section that tested it, so no second trigger can take a batch
        // before this one ends.
        m_isSending = true;
        // With 25 events waiting, 10 leave and 15 stay. A success does not start another batch;
        // the rest goes with the next trigger.
        const qsizetype n = std::min<qsizetype>(m_eventBuffer.size(), batchSize);
        batch = m_eventBuffer.mid(0, n);
        m_eventBuffer.remove(0, n);
        Console::line(QStringLiteral("[Telemetry] Sending batch of %1 events...").arg(n));
    }
    QPointer<TelemetryManager> self(this);
    // The callback can run before this call returns, for instance on an invalid URL. It then locks
    // m_mutex in finishAttempt, which is why the locked block above has already closed.
    sendTelemetryBatch(batch, [self, batch](Outcome outcome) {
        if (self)
            self->finishAttempt(batch, outcome);
    });
}

// Closes the attempt opened by sendBatch. Each branch clears m_isSending under the lock; a path
// that left it set would block all later uploads.
void TelemetryManager::finishAttempt(const QList<TelemetryEvent>& batch, const Outcome& outcome)
{
    {
        QMutexLocker lock(&m_mutex);
        if (const auto* response = std::get_if<TelemetryBatchResponse>(&outcome)) {
            Console::line(QStringLiteral("[Telemetry] ✅ Sent %1/%2 events")
                              .arg(response->processed)
                              .arg(response->received));
            m_retryCount = 0;
            // The stored copy goes; events recorded meanwhile are stored again
            // by the same write, so they survive a restart too.
            m_removeStored = true;
            // Calls the queue directly rather than persistLocked, which returns early on an empty
            // buffer and would leave the events just sent in the stored copy, to be uploaded again
            // after a restart.
            queueWriteLocked();
            if (m_eventBuffer.size() < maxBufferSize)
                m_dropping = false;
            m_isSending = false;
        } else {
            const TelemetryError& error = std::get<TelemetryError>(outcome);
            // The batch goes back in front to keep the buffer oldest first. If 95 events arrived
            // meanwhile, the 105 are cut to 100 and the five dropped come from this batch.
            m_eventBuffer = batch + m_eventBuffer;
            capLocked(); // events recorded meanwhile may have filled the buffer
            if (error.kind == TelemetryError::Kind::notAuthenticated) {
                Console::line(
                    QStringLiteral("[Telemetry] ⏳ Not authenticated - events queued, waiting for auth"));
                m_isSending = false;
            } else {
                Console::line(QStringLiteral("[Telemetry] ❌ Send failed: ") + error.description());
                ++m_retryCount;
                if (m_retryCount <= maxRetries) {
                    // Doubles with each failure: 2, 4 and 8 seconds for retries 1 to 3. The count
                    // was raised just above, so the shift is never negative.
                    const double delay = baseRetryDelay * double(1 << (m_retryCount - 1));
                    Console::line(QStringLiteral("[Telemetry] Scheduling retry %1/%2 in %3s")
                                      .arg(m_retryCount)
                                      .arg(maxRetries)
                                      .arg(delay, 0, 'f', 1));
                    m_isSending = false;
                    // Assigning destroys an earlier timer, so one retry at most is pending.
                    // m_isSending is already false, so another trigger may send before the timer
                    // fires.
                    m_retryTimer = Clock::current().schedule(
                        std::chrono::milliseconds(qRound64(delay * 1000)), [this] { sendBatch(); });
                } else {
                    Console::line(QStringLiteral("[Telemetry] Max retries reached - persisting for later"));
                    // The fourth failure in a row stores the events and schedules nothing.
                    // Resetting the count gives the next trigger a full series of retries.
                    persistLocked();
                    m_retryCount = 0;
                    m_isSending = false;
                }
            }
        }
    }
    emit attemptEnded();
}

void TelemetryManager::sendTelemetryBatch(const QList<TelemetryEvent>& events,
                                          std::function<void(Outcome)> done)
{
    const QString base = client().baseURL();
    const QUrl url(base + QStringLiteral("/telemetry/batch"), QUrl::StrictMode);
    // An empty or relative base would still form a valid URL, such as "/telemetry/batch" alone, so
    // the host is checked as well.
    if (base.isEmpty() || !url.isValid() || url.host().isEmpty())
        return done(TelemetryError{TelemetryError::Kind::invalidURL});
    if (!client().accessToken())
        return done(TelemetryError{TelemetryError::Kind::notAuthenticated});
    // Encoded once and passed along, so a resend after a 401 carries the same events.
    const QByteArray body = encodeBatchRequest(events);
    // An expired token is renewed first, so uploads keep working past the
    // token's lifetime.
    QPointer<TelemetryManager> self(this);
    client().validAccessToken(false, [self, body, done = std::move(done)](Result<QString> token) {
        if (self)
            self->postWithToken(token, body, true, done);
    });
}

// Keeps the two kinds of token failure apart: notAuthenticated leaves the events waiting for
// sign-in, while any other error counts as a failed attempt and is retried.
void TelemetryManager::postWithToken(const Result<QString>& token, const QByteArray& body, bool renewOn401,
                                     std::function<void(Outcome)> done)
{
    if (!token.ok()) {
        if (token.error().is(APIError::Kind::notAuthenticated))
            return done(TelemetryError{TelemetryError::Kind::notAuthenticated});
        return done(TelemetryError{TelemetryError::Kind::other, 0, token.error().description()});
    }
    post(token.value(), body, renewOn401, std::move(done));
}

void TelemetryManager::post(const QString& token, const QByteArray& body, bool renewOn401,
                            std::function<void(Outcome)> done)
{
    QNetworkRequest request(QUrl(client().baseURL() + QStringLiteral("/telemetry/batch")));
    request.setTransferTimeout(static_cast<int>(client().transferTimeout().count()));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = m_network->post(request, body);
    // The answer is a few numbers: one that grows past the decoders' limit is
    // dropped as it arrives instead of being held in memory whole.
    const std::shared_ptr<bool> tooLarge = abortPastDocumentLimit(reply);
    // Both guards abort the reply and leave their reason in a shared flag, which the finished
    // handler reads.
    const std::shared_ptr<bool> stalled = abortBelowLowSpeed(reply, client().lowSpeedLimit());
    QPointer<TelemetryManager> self(this);
    connect(
        reply, &QNetworkReply::finished, this,
        [self, reply, tooLarge, stalled, body, renewOn401, done = std::move(done)] {
            // Deferred, because the reply is still emitting its signal here and must not be
            // deleted inside its own handler.
            reply->deleteLater();
            // The flags are tested before the status: an aborted reply may already have delivered
            // a 200 header, and its partial body would otherwise go to the decoder.
            if (*tooLarge)
                return done(
                    TelemetryError{TelemetryError::Kind::other, 0, oversizedDocument().description()});
            if (*stalled)
                return done(TelemetryError{TelemetryError::Kind::other, 0,
                                           APIError{APIError::Kind::stalled}.errorDescription()});
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // Without a status no usable HTTP answer arrived. A protocol error is reported as
            // invalidResponse, anything else with the network's own error text.
            if (!status.isValid()) {
                const bool malformed = reply->error() == QNetworkReply::ProtocolFailure ||
                                       reply->error() == QNetworkReply::ProtocolUnknownError;
                if (malformed)
                    return done(TelemetryError{TelemetryError::Kind::invalidResponse});
                return done(TelemetryError{TelemetryError::Kind::other, 0, reply->errorString()});
            }
            const int code = status.toInt();
            // The resend passes false for renewOn401, so a second 401 ends as httpError instead of
            // looping through renewals.
            if (code == 401 && renewOn401 && self) {
                // The backend no longer takes the token: renew it and send once more.
                self->client().validAccessToken(true, [self, body, done](Result<QString> token) {
                    if (self)
                        self->postWithToken(token, body, false, done);
                });
                return;
            }
            if (code != 200)
                return done(TelemetryError{TelemetryError::Kind::httpError, code});
            // Reads one byte past the limit, so a body that is too long differs from one that fits
            // exactly.
            const Result<TelemetryBatchResponse> response =
                TelemetryBatchResponse::decode(reply->read(maxDocumentBytes + 1));
            if (!response.ok())
                return done(TelemetryError{TelemetryError::Kind::other, 0, response.error().description()});
            done(response.value());
        });
}

void TelemetryManager::appendLocked(const TelemetryEvent& event)
{
    m_eventBuffer.append(event);
    capLocked();
}

void TelemetryManager::capLocked()
{
    // With 105 events the excess is 5, taken from the front where the oldest are.
    const qsizetype excess = m_eventBuffer.size() - maxBufferSize;
    if (excess <= 0)
        return;
    m_eventBuffer.remove(0, excess);
    m_droppedEvents += excess;
    m_droppedUnreported += excess;
    // Warns once per full spell rather than for each dropped event; finishAttempt rearms it when a
    // successful upload leaves room in the buffer.
    if (!m_dropping) {
        m_dropping = true;
        Console::line(
            QStringLiteral("[Telemetry] ⚠️ Buffer full (%1 events) - dropping the oldest events")
                .arg(maxBufferSize));
    }
}

void TelemetryManager::persistLocked()
{
    if (m_eventBuffer.isEmpty())
        return;
    queueWriteLocked();
}

// The first change starts the interval and later ones do not extend it, so a steady stream of
// events cannot postpone the write indefinitely.
void TelemetryManager::markDirtyLocked()
{
    if (m_writeQueued || (m_persistTimer && m_persistTimer->isActive()))
        return; // the write already waiting takes this change too
    m_persistTimer = Clock::current().schedule(persistInterval, [this] {
        QMutexLocker lock(&m_mutex);
        queueWriteLocked();
    });
}

void TelemetryManager::queueWriteLocked()
{
    // This write covers the pending change too, so its timer is no longer needed.
    if (m_persistTimer)
        m_persistTimer->cancel();
    // At most one write waits behind a running one. The waiting one reads the buffer when it
    // starts, so further requests would add nothing.
    if (m_writeQueued)
        return;
    m_writeQueued = true;
    m_writerThread.start([this] { writeStoredBuffer(); });
}

void TelemetryManager::writeStoredBuffer()
{
    // Takes the buffer as it is now: changes made while this write waited are in it.
    QList<TelemetryEvent> snapshot;
    bool remove = false;
    qint64 dropped = 0;
    {
        QMutexLocker lock(&m_mutex);
        // Cleared in the same locked section as the snapshot: a change made after it finds the
        // flag down and queues another write. Encoding and writing then happen without the lock
        // and do not hold up recording threads.
        m_writeQueued = false;
        snapshot = m_eventBuffer;
        remove = snapshot.isEmpty() && m_removeStored;
        // Cleared even when events remain, because writing the snapshot replaces the old copy
        // anyway.
        m_removeStored = false;
        dropped = m_droppedUnreported;
        m_droppedUnreported = 0;
    }
    // Logged outside the lock, since droppedEventCount takes it again.
    if (dropped > 0)
        Console::line(
            QStringLiteral("[Telemetry] Dropped %1 oldest events while the buffer was full (%2 in this run)")
                .arg(dropped)
                .arg(droppedEventCount()));
    if (remove) {
        m_writer(std::nullopt);
        return;
    }
    if (snapshot.isEmpty())
        return; // an empty buffer leaves whatever is stored untouched
    m_writer(encodeEvents(snapshot));
    Console::line(QStringLiteral("[Telemetry] Persisted %1 events to disk").arg(snapshot.size()));
}

void TelemetryManager::loadPersistedEvents()
{
    UserDefaults& defaults = UserDefaults::standard();
    if (!defaults.contains(persistenceKey))
        return;
    const Result<QList<TelemetryEvent>> events = decodeEvents(defaults.dataValue(persistenceKey));
    if (!events.ok()) {
        Console::line(QStringLiteral("[Telemetry] Failed to load persisted events: ") +
                      events.error().description());
        // Decoding fails as a whole on one bad event, so the unreadable copy is removed; otherwise
        // each launch would fail on it again.
        defaults.remove(persistenceKey);
        return;
    }
    QMutexLocker lock(&m_mutex);
    // Replaces the buffer instead of appending, which fits only because the constructor calls this
    // before any event is recorded.
    m_eventBuffer = events.value();
    Console::line(
        QStringLiteral("[Telemetry] Loaded %1 persisted events from disk").arg(m_eventBuffer.size()));
    // A copy stored before the buffer had one cap for every event may be far larger.
    capLocked();
    // The counter starts at 0, so a positive value here means the loaded copy was trimmed and the
    // stored one must be rewritten at its new size.
    if (m_droppedEvents > 0)
        markDirtyLocked();
}
