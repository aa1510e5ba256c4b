#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>
#include <variant>

class Message;

enum class BackgroundTaskType { memoryExtraction, memorySync, memoryCompaction };

QString rawValue(BackgroundTaskType type);
std::optional<BackgroundTaskType> backgroundTaskTypeFromRawValue(const QString& text);

// A copy of one chat message, kept in a job so the job outlives the message.
struct MessageSnapshot {
    QString role; // "user" or "assistant"
    QString content;
    QDateTime createdAt;

    // Any role other than user (system included) is copied as "assistant".
    static MessageSnapshot from(const Message& message);

    QJsonObject toJson() const;
    static std::optional<MessageSnapshot> fromJson(const QJsonValue& value);

    bool operator==(const MessageSnapshot&) const = default;
};

struct MemoryExtractionPayload {
    QList<MessageSnapshot> messages;
    QUuid conversationId;

    QByteArray encode() const;
    static std::optional<MemoryExtractionPayload> decode(const QByteArray& json);
};

// The payload of sync and compaction jobs: an empty JSON object.
struct EmptyPayload {
    QByteArray encode() const { return QByteArrayLiteral("{}"); }
};

using TaskPayload = std::variant<EmptyPayload, MemoryExtractionPayload>;

// One job of the queue, as it is stored.
struct BackgroundTask {
    QUuid id;
    BackgroundTaskType type = BackgroundTaskType::memorySync;
    QDateTime createdAt;
    int retryCount = 0;               // attempts started and not given back
    std::optional<QString> lastError; // user-facing text of the last failure
    QByteArray payloadData;           // the payload's own JSON

    // A new job: random id, created now (on the current clock), no attempts.
    BackgroundTask(BackgroundTaskType type, const TaskPayload& payload);

    // Extraction jobs decode their payload; anything unreadable, and every
    // other type, gives an EmptyPayload.
    TaskPayload payload() const;

    QJsonObject toJson() const;
    static std::optional<BackgroundTask> fromJson(const QJsonValue& value, QString* error);

    // The stored list: a JSON array of jobs. Decoding fails as a whole when
    // any job is malformed.
    static QByteArray encodeList(const QList<BackgroundTask>& tasks);
    static std::optional<QList<BackgroundTask>> decodeList(const QByteArray& data, QString* error);

private:
    BackgroundTask() = default;
};

// Errors the queue raises itself.
enum class TaskError { invalidPayload };
QString errorDescription(TaskError error);
