#pragma once

#include "Core/Services/Clock.h"
#include "DeviceFacts.h"
#include "TelemetryError.h"
#include "TelemetryEvent.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class APIClient;
class QNetworkAccessManager;

// Records usage and error events from any thread and uploads them in batches.
// Unsent events live in memory, at most maxBufferSize of them (the oldest go
// first), and are mirrored under "quorlin_telemetry_buffer" in the per-user
// defaults. Writes of that copy are coalesced and done by a worker thread.
// Uploads and timers run on the main thread.
class TelemetryManager : public QObject {
    Q_OBJECT
public:
    static TelemetryManager& shared();
    // Writes the stored copy of the buffer (nullopt removes it). Runs on the
    // manager's writer thread, one call at a time.
    using BufferWriter = std::function<void(const std::optional<QByteArray>& data)>;

    // A manager over another client (tests); it loads the stored buffer.
    // `writer` replaces the per-user defaults as the home of the stored copy.
    explicit TelemetryManager(APIClient& client, QObject* parent = nullptr, BufferWriter writer = {});
    ~TelemetryManager() override;

    void trackAnalytics(const QString& event, const std::optional<QString>& modelId = std::nullopt,
                        std::optional<TelemetryModelType> modelType = std::nullopt,
                        std::optional<qint64> durationMs = std::nullopt,
                        std::optional<bool> success = std::nullopt, bool includeMemory = false,
                        bool immediate = false);

    void trackError(const QString& event, const QString& errorType, const QString& errorMessage,
                    const std::optional<QString>& stackTrace = std::nullopt,
                    const std::optional<QString>& modelId = std::nullopt,
                    std::optional<TelemetryModelType> modelType = std::nullopt, bool includeMemory = true,
                    bool immediate = true);

    // Starts an upload attempt on the main thread; returns at once.
    void flush();
    // The application resigns active or terminates: store the buffer, then upload.
    void applicationWillResignOrTerminate();

    // Blocks until every write of the stored copy asked for so far is done
    // (at quit, and in tests). Writes still waiting for their interval go now.
    void waitForStoredBuffer();

    QList<TelemetryEvent> bufferedEvents() const;
    // Events dropped in this run because the buffer was full.
    qint64 droppedEventCount() const;
    int retryCount() const;
    bool isSending() const;
    QString sessionId() const { return m_sessionId; }
    const DeviceFacts& deviceFacts() const { return m_facts; }

    // Removes user names from paths: "/Users/<name>/" and "/home/<name>/" keep
    // their shape with "***"; the home folder `home`, wherever it lies, becomes "~".
    static QString redact(const QString& text, const QString& home);
    // At most `limit` user-perceived characters, then "..." when cut.
    static QString cut(const QString& text, int limit);

    static inline constexpr int batchSize = 10;
    static inline constexpr int maxBufferSize = 100;
    // Most one write of the stored copy per this interval for changes between persist points.
    static inline constexpr std::chrono::milliseconds persistInterval{2000};
    static inline constexpr std::chrono::seconds flushInterval{30};
    static inline constexpr int maxRetries = 3;
    static inline constexpr double baseRetryDelay = 2.0;
    static inline const QString persistenceKey = QStringLiteral("quorlin_telemetry_buffer");

signals:
    // Emitted when an upload attempt ends, whatever the outcome; not for
    // attempts skipped because one is in flight or nothing waits.
    void attemptEnded();

private:
    using Outcome = std::variant<TelemetryBatchResponse, TelemetryError>;

    TelemetryEvent makeEvent(TelemetryCategory category, const QString& event, bool includeMemory) const;
    static bool isOffline();
    void addToBuffer(const TelemetryEvent& event);
    void addAndSendImmediately(const TelemetryEvent& event);
    void sendBatch();
    void finishAttempt(const QList<TelemetryEvent>& batch, const Outcome& outcome);
    void sendTelemetryBatch(const QList<TelemetryEvent>& events, std::function<void(Outcome)> done);
    void post(const QString& token, const QByteArray& body, bool renewOn401,
              std::function<void(Outcome)> done);
    // Posts with the token the client handed over, or reports why there is none.
    void postWithToken(const Result<QString>& token, const QByteArray& body, bool renewOn401,
                       std::function<void(Outcome)> done);
    // Appends under the lock, dropping the oldest events past maxBufferSize.
    void appendLocked(const TelemetryEvent& event);
    void capLocked();
    // A persist point: the stored copy is written by the writer thread, soon.
    void persistLocked();
    // A change that must reach the stored copy, written within persistInterval.
    void markDirtyLocked();
    // Hands the current buffer (or its removal) to the writer thread.
    void queueWriteLocked();
    void writeStoredBuffer();
    void loadPersistedEvents();
    void onFlushTimer();
    void onAuthCompleted();

    TelemetryManager(std::function<APIClient&()> client, QObject* parent, BufferWriter writer);
    APIClient& client() const { return m_client(); }

    std::function<APIClient&()> m_client;
    QNetworkAccessManager* m_network;
    QString m_sessionId;
    DeviceFacts m_facts;

    mutable QMutex m_mutex; // guards the buffer, the sending flag and the retry count
    QList<TelemetryEvent> m_eventBuffer;
    bool m_isSending = false;
    int m_retryCount = 0;
    qint64 m_droppedEvents = 0;
    qint64 m_droppedUnreported = 0;
    bool m_dropping = false;     // the buffer is full and drops its oldest events
    bool m_writeQueued = false;  // a write waits on the writer thread
    bool m_removeStored = false; // the next write removes the stored copy when the buffer is empty

    BufferWriter m_writer;
    QThreadPool m_writerThread; // one thread: writes happen in order
    std::unique_ptr<Clock::Timer> m_persistTimer;

    std::unique_ptr<Clock::Timer> m_flushTimer;
    std::unique_ptr<Clock::Timer> m_retryTimer;
};
