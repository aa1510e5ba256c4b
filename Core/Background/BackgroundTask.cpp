/*
 * Converts the queue's jobs to and from their stored JSON. Two encodings are nested: the
 * constructor turns the payload into JSON bytes of its own, and toJson carries those bytes as
 * Base64 text in the job's object, so a job can be loaded and saved without its payload being
 * understood. Loading is strict, with one bad field failing its job and one bad job failing the
 * list, whereas payload() answers unreadable bytes with an EmptyPayload. That leaves a damaged
 * payload to surface when the job runs.
 */
#include "BackgroundTask.h"

#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Core/Services/Clock.h"
#include "Shared/JsonConventions.h"

#include <QJsonArray>
#include <QJsonDocument>

using JsonConventions::dateFromJson;
using JsonConventions::dateToJson;
using JsonConventions::uuidFromText;
using JsonConventions::uuidText;

// These texts are part of the stored format. Changing one makes a list stored earlier unreadable
// as a whole, since decodeList fails on an unknown type.
QString rawValue(BackgroundTaskType type)
{
    switch (type) {
    case BackgroundTaskType::memoryExtraction:
        return QStringLiteral("memoryExtraction");
    case BackgroundTaskType::memorySync:
        return QStringLiteral("memorySync");
    case BackgroundTaskType::memoryCompaction:
        return QStringLiteral("memoryCompaction");
    }
    return {};
}

// Searches through rawValue, so both directions share one set of texts. A new type must be added
// to this list too, or its stored jobs are refused. The match is exact, including case.
std::optional<BackgroundTaskType> backgroundTaskTypeFromRawValue(const QString& text)
{
    for (auto type : {BackgroundTaskType::memoryExtraction, BackgroundTaskType::memorySync,
                      BackgroundTaskType::memoryCompaction}) {
        if (rawValue(type) == text)
            return type;
    }
    return std::nullopt;
}

MessageSnapshot MessageSnapshot::from(const Message& message)
{
    return MessageSnapshot{message.role() == MessageRole::user ? QStringLiteral("user")
                                                               : QStringLiteral("assistant"),
                           message.content(), message.createdAt()};
}

QJsonObject MessageSnapshot::toJson() const
{
    return QJsonObject{{QStringLiteral("role"), role},
                       {QStringLiteral("content"), content},
                       {QStringLiteral("createdAt"), dateToJson(createdAt)}};
}

std::optional<MessageSnapshot> MessageSnapshot::fromJson(const QJsonValue& value)
{
    // toObject() of anything but an object is empty, so the reads below are harmless and the one
    // test after them decides.
    const QJsonObject object = value.toObject();
    const QJsonValue role = object.value(QStringLiteral("role"));
    const QJsonValue content = object.value(QStringLiteral("content"));
    const auto createdAt = dateFromJson(object.value(QStringLiteral("createdAt")));
    // The role need only be a string; its text is not compared with "user" or "assistant".
    if (!value.isObject() || !role.isString() || !content.isString() || !createdAt)
        return std::nullopt;
    return MessageSnapshot{role.toString(), content.toString(), *createdAt};
}

QByteArray MemoryExtractionPayload::encode() const
{
    QJsonArray list;
    for (const MessageSnapshot& message : messages)
        list.append(message.toJson());
    const QJsonObject object{{QStringLiteral("messages"), list},
                             {QStringLiteral("conversationId"), uuidText(conversationId)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// All or nothing: one malformed message refuses the payload, so extraction never works on a
// conversation with gaps. An empty "messages" array is accepted.
std::optional<MemoryExtractionPayload> MemoryExtractionPayload::decode(const QByteArray& json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue messages = object.value(QStringLiteral("messages"));
    const auto conversationId = uuidFromText(object.value(QStringLiteral("conversationId")).toString());
    if (!messages.isArray() || !conversationId)
        return std::nullopt;
    MemoryExtractionPayload payload;
    payload.conversationId = *conversationId;
    for (const QJsonValue& item : messages.toArray()) {
        auto snapshot = MessageSnapshot::fromJson(item);
        if (!snapshot)
            return std::nullopt;
        payload.messages.append(*snapshot);
    }
    return payload;
}

BackgroundTask::BackgroundTask(BackgroundTaskType type, const TaskPayload& payload)
    : id(QUuid::createUuid()), type(type), createdAt(Clock::current().now())
{
    // The payload's kind is not compared with the type. An extraction job built with an
    // EmptyPayload stores "{}", and the mismatch shows only when payload() tries to decode it.
    payloadData = std::visit([](const auto& p) { return p.encode(); }, payload);
}

TaskPayload BackgroundTask::payload() const
{
    if (type == BackgroundTaskType::memoryExtraction) {
        // "{}" has no "messages" array, so it decodes to nothing and falls through to the
        // EmptyPayload, which the queue's executeTask reports as invalidPayload.
        if (auto decoded = MemoryExtractionPayload::decode(payloadData))
            return *decoded;
    }
    return EmptyPayload{};
}

QJsonObject BackgroundTask::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), uuidText(id)},
                       {QStringLiteral("type"), rawValue(type)},
                       {QStringLiteral("createdAt"), dateToJson(createdAt)},
                       {QStringLiteral("retryCount"), retryCount},
                       {QStringLiteral("payloadData"), QString::fromLatin1(payloadData.toBase64())}};
    // Left out when unset rather than written as null, because fromJson refuses a "lastError" that
    // is present but not text.
    if (lastError)
        object.insert(QStringLiteral("lastError"), *lastError);
    return object;
}

std::optional<BackgroundTask> BackgroundTask::fromJson(const QJsonValue& value, QString* error)
{
    // Fields are checked one after the other, so the text names the first bad one. `error` may be
    // null when the caller does not want it.
    auto fail = [error](const QString& why) -> std::optional<BackgroundTask> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (!value.isObject())
        return fail(QStringLiteral("a job is not a JSON object"));
    const QJsonObject object = value.toObject();
    BackgroundTask task;
    const auto id = uuidFromText(object.value(QStringLiteral("id")).toString());
    if (!id)
        return fail(QStringLiteral("a job has no valid \"id\""));
    task.id = *id;
    const auto type = backgroundTaskTypeFromRawValue(object.value(QStringLiteral("type")).toString());
    if (!type)
        return fail(QStringLiteral("a job has an unknown \"type\""));
    task.type = *type;
    const auto createdAt = dateFromJson(object.value(QStringLiteral("createdAt")));
    if (!createdAt)
        return fail(QStringLiteral("a job has no valid \"createdAt\""));
    task.createdAt = *createdAt;
    const QJsonValue retryCount = object.value(QStringLiteral("retryCount"));
    const double count = retryCount.toDouble(-1);
    // The order matters: the range is tested before the cast, since converting a double outside
    // qint64's range is undefined. The last test refuses fractions, as 2.5 becomes 2 and no longer
    // compares equal, and the limit of 1e6 also keeps the int below in range.
    if (!retryCount.isDouble() || count < 0 || count > 1e6 || count != double(qint64(count)))
        return fail(QStringLiteral("a job has no valid \"retryCount\""));
    task.retryCount = int(count);
    if (object.contains(QStringLiteral("lastError"))) {
        const QJsonValue lastError = object.value(QStringLiteral("lastError"));
        if (!lastError.isString())
            return fail(QStringLiteral("a job's \"lastError\" is not text"));
        task.lastError = lastError.toString();
    }
    const QJsonValue payloadData = object.value(QStringLiteral("payloadData"));
    if (!payloadData.isString())
        return fail(QStringLiteral("a job has no \"payloadData\""));
    // Without the abort option the decoder skips invalid characters and would return a changed
    // payload as if it were sound. Empty text is valid and gives empty bytes.
    const auto decoded = QByteArray::fromBase64Encoding(payloadData.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fail(QStringLiteral("a job's \"payloadData\" is not Base64"));
    task.payloadData = *decoded;
    return task;
}

// The array keeps the queue's order, and decodeList restores it, so the job at the head is still
// first after a restart.
QByteArray BackgroundTask::encodeList(const QList<BackgroundTask>& tasks)
{
    QJsonArray list;
    for (const BackgroundTask& task : tasks)
        list.append(task.toJson());
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

std::optional<QList<BackgroundTask>> BackgroundTask::decodeList(const QByteArray& data, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // Empty data is a parse error, not an empty list; an empty queue is stored as "[]".
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return std::nullopt;
    }
    if (!document.isArray()) {
        if (error)
            *error = QStringLiteral("the stored jobs are not a JSON array");
        return std::nullopt;
    }
    QList<BackgroundTask> tasks;
    for (const QJsonValue& item : document.array()) {
        auto task = fromJson(item, error);
        if (!task)
            return std::nullopt;
        tasks.append(*task);
    }
    return tasks;
}

QString errorDescription(TaskError error)
{
    switch (error) {
    case TaskError::invalidPayload:
        return QStringLiteral("Invalid task payload");
    }
    return {};
}
