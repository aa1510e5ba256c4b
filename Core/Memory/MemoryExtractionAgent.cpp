/*
 * Collects the longer user messages of one conversation into batches, queues each batch as a job,
 * and runs the jobs against the model in use. registerWithQueue connects the queue to the shared
 * agent. A batch travels from bufferMessage through triggerExtraction to the queue and comes back
 * in extractMemories; the model's reply ends in finishExtraction, which stores it and may queue a
 * compaction. The buffer and the conversation id belong together, while the job methods use
 * neither and take their data as arguments.
 */
#include "MemoryExtractionAgent.h"

#include "MemoryExtractionError.h"
#include "MemoryManager.h"
#include "MemoryModelRunner.h"
#include "MemoryPrompts.h"
#include "MemoryReplyParser.h"

#include "Core/Background/BackgroundTaskQueue.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Core/Privacy/PrivacyManager.h"
#include "Core/Services/Console.h"
#include "Shared/Graphemes.h"

namespace {

void log(const QString& text)
{
    Console::line(QStringLiteral("[MemoryExtractionAgent] ") + text);
}

// Meant for results other than completed; a completed one would come out as a failure. Pre-emption
// becomes a deferral, so yielding to the user is not reported as an error.
TaskOutcome outcomeOf(const RunnerResult& result)
{
    if (result.status == RunnerResult::Status::preempted)
        return TaskOutcome::deferral();
    return TaskOutcome::failure(result.errorName, result.errorDescription);
}

} // namespace

MemoryExtractionAgent& MemoryExtractionAgent::shared()
{
    static MemoryExtractionAgent* instance = new MemoryExtractionAgent; // lives for the whole process
    return *instance;
}

MemoryExtractionAgent::MemoryExtractionAgent(QObject* parent) : QObject(parent) {}

void MemoryExtractionAgent::registerWithQueue()
{
    BackgroundTaskQueue::registerMemoryJobs(
        {[](const QList<MessageSnapshot>& messages, QUuid conversationId, TaskCompletion done) {
             shared().extractMemories(messages, conversationId, std::move(done));
         },
         [](TaskCompletion done) { shared().compactMemories(std::move(done)); }},
        // The runner in use at each look: tests and the application install their own.
        {[] { return MemoryModelRunner::current().isBusy(); },
         [](QObject* context, std::function<void()> changed) {
             // The connection belongs to the runner current at this moment. A later install()
             // emits on that runner too, so the waiter learns of the exchange and can look at the
             // new one.
             return QObject::connect(&MemoryModelRunner::current(), &MemoryModelRunner::availabilityChanged,
                                     context, std::move(changed));
         }});
}

void MemoryExtractionAgent::bufferMessage(const Message& message, QUuid conversationId)
{
    if (message.role() != MessageRole::user)
        return;
    // Tested before the conversation check, so a short message in another conversation leaves the
    // buffer as it is. Nine characters are ignored, ten are kept.
    if (Graphemes::count(message.content()) < minMessageLength)
        return;
    // Messages still held for another conversation are discarded here, not queued; to keep them,
    // flushBuffer has to run before the first message of the new conversation is buffered.
    if (m_currentConversationId != conversationId) {
        m_messageBuffer.clear();
        m_currentConversationId = conversationId;
    }
    m_messageBuffer.append(MessageSnapshot::from(message));
    log(QStringLiteral("Buffered message (total: %1/%2)")
            .arg(m_messageBuffer.size())
            .arg(extractionBatchSize));
    if (m_messageBuffer.size() >= extractionBatchSize)
        triggerExtraction();
}

void MemoryExtractionAgent::clearBuffer()
{
    m_messageBuffer.clear();
    m_currentConversationId.reset();
}

void MemoryExtractionAgent::flushBuffer()
{
    if (m_messageBuffer.isEmpty() || !m_currentConversationId)
        return;
    log(QStringLiteral("Flushing buffer with %1 messages").arg(m_messageBuffer.size()));
    triggerExtraction();
}

void MemoryExtractionAgent::triggerExtraction()
{
    if (!m_currentConversationId)
        return;
    // The messages are copied into the payload before the buffer is cleared. The conversation id
    // stays, so the next message of the same conversation starts a new batch.
    MemoryExtractionPayload payload{m_messageBuffer, *m_currentConversationId};
    m_messageBuffer.clear();
    BackgroundTaskQueue::shared().enqueue(BackgroundTask(BackgroundTaskType::memoryExtraction, payload));
}

void MemoryExtractionAgent::extractMemories(const QList<MessageSnapshot>& messages, QUuid conversationId,
                                            TaskCompletion done)
{
    if (messages.isEmpty()) {
        done(TaskOutcome::success());
        return;
    }
    log(QStringLiteral("Extracting memories from %1 messages").arg(messages.size()));
    const QString prompt = MemoryPrompts::extractionUserPrompt(messages);
    MemoryModelRunner& runner = MemoryModelRunner::current();
    if (!runner.isModelLoaded()) {
        done(TaskOutcome::failure(errorName(MemoryExtractionError::modelNotLoaded),
                                  errorDescription(MemoryExtractionError::modelNotLoaded)));
        return;
    }
    const std::vector<lm::ChatTurn> request = {
        {lm::ChatRole::system, MemoryPrompts::extractionSystemPrompt().toStdString()},
        {lm::ChatRole::user, prompt.toStdString()},
    };
    // `this` is captured unguarded, so the agent must outlive the request; the shared one does.
    runner.generate(request, maxTokens, temperature, [this, conversationId, done](RunnerResult result) {
        if (result.status != RunnerResult::Status::completed) {
            done(outcomeOf(result));
            return;
        }
        finishExtraction(result.text, conversationId, done);
    });
}

void MemoryExtractionAgent::finishExtraction(const QString& reply, QUuid conversationId,
                                             const TaskCompletion& done)
{
    const QList<ParsedMemory> memories = MemoryReplyParser::parse(reply);
    // An unreadable reply also gives an empty list, so it ends as a success and not as a failed
    // job.
    if (memories.isEmpty()) {
        log(QStringLiteral("No memories extracted"));
        done(TaskOutcome::success());
        return;
    }
    log(QStringLiteral("Extracted %1 memories").arg(memories.size()));
    MemoryManager& manager = MemoryManager::shared();
    for (const ParsedMemory& memory : memories) {
        MemoryFailure failure;
        // A memory that cannot be stored is logged and the loop goes on with the next. A content
        // already stored returns true.
        if (!manager.addMemory(memory.content, memory.category, conversationId, false, &failure))
            log(QStringLiteral("Failed to save memory: ") + failure.description);
    }
    // Counted after storing: 50 memories queue nothing, 51 queue a compaction. A failed fetch
    // skips this check without changing the job's outcome.
    if (const auto all = manager.fetchAllMemories(); all && all->size() > compactionTriggerCount) {
        log(QStringLiteral("Memory limit exceeded (%1/%2), triggering compaction")
                .arg(all->size())
                .arg(compactionTriggerCount));
        BackgroundTaskQueue::shared().enqueueMemoryCompaction();
    }
    if (!PrivacyManager::shared().isPrivateMode())
        BackgroundTaskQueue::shared().enqueueMemorySync();
    done(TaskOutcome::success());
}
