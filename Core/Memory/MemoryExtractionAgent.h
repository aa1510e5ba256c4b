#pragma once

#include "Core/Background/BackgroundTask.h"
#include "Core/Background/TaskOutcome.h"

#include <QList>
#include <QObject>
#include <QUuid>

#include <optional>

class Message;

// Turns what the user writes into long-term memories. It collects the user's
// messages of one conversation and hands every third (or what it holds when
// the user leaves the conversation) to the job queue; the queue's jobs then
// ask the model for memorable facts and store them, and merge the memories of
// crowded categories (compaction). Buffering runs on the main thread; the
// jobs report back there through their completion.
class MemoryExtractionAgent : public QObject {
    Q_OBJECT
public:
    static constexpr int minMessageLength = 10; // user-perceived characters
    static constexpr int extractionBatchSize = 3;
    static constexpr int maxTokens = 500;
    static constexpr double temperature = 0.3;
    static constexpr int compactionTriggerCount = 50; // more stored memories queue a compaction
    static constexpr int compactionMinimumCount = 30; // compaction works above this many
    static constexpr int minCategorySizeForCompaction = 6;

    static MemoryExtractionAgent& shared();
    // Makes the shared agent the job queue's handler of its model jobs, waiting
    // on the installed model runner; once, at start-up.
    static void registerWithQueue();
    explicit MemoryExtractionAgent(QObject* parent = nullptr);

    // A message the user sent in `conversationId`.
    void bufferMessage(const Message& message, QUuid conversationId);
    // The user selected another conversation: hand over what was collected.
    void flushBuffer();
    // Forgets the collected messages without extracting anything from them.
    void clearBuffer();

    // One extraction job: asks the model and stores what it found.
    void extractMemories(const QList<MessageSnapshot>& messages, QUuid conversationId, TaskCompletion done);
    // One compaction job: merges the memories of crowded categories.
    void compactMemories(TaskCompletion done);

    QList<MessageSnapshot> bufferedMessages() const { return m_messageBuffer; }
    std::optional<QUuid> currentConversationId() const { return m_currentConversationId; }

private:
    void triggerExtraction();
    void finishExtraction(const QString& reply, QUuid conversationId, const TaskCompletion& done);

    QList<MessageSnapshot> m_messageBuffer;
    std::optional<QUuid> m_currentConversationId;
};
