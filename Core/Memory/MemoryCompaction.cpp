// Compaction: the memory agent's merging of crowded categories.

#include "MemoryExtractionAgent.h"

#include "MemoryManager.h"
#include "MemoryModelRunner.h"
#include "MemoryPrompts.h"
#include "MemoryReplyParser.h"

#include "Core/Background/BackgroundTaskQueue.h"
#include "Core/Data/Memory.h"
#include "Core/Privacy/PrivacyManager.h"
#include "Core/Services/Console.h"

#include <QPointer>

#include <memory>
#include <optional>

namespace {

void log(const QString& text)
{
    Console::line(QStringLiteral("[MemoryExtractionAgent] ") + text);
}

// One compaction in flight: the categories still to visit and what came back.
struct CompactionRun {
    // `memories` and `contents` run in parallel: the same index is the same memory. The pointers
    // are guarded because the model answers later and a memory may be deleted in the meantime.
    struct Group {
        MemoryCategory category;
        QList<QPointer<Memory>> memories; // in the order read, newest first
        QStringList contents;
        std::optional<QList<ParsedMemory>> merged; // none: the category stays as it is
    };
    QList<Group> groups;
    qsizetype next = 0;
    qsizetype readCount = 0;
    TaskCompletion done;
};

void visitNextCategory(const std::shared_ptr<CompactionRun>& run);

// The one step of a compaction that writes to the store, reached after the last group has been
// visited. Until then the answers sit in the run, so a pre-empted or failed run leaves the stored
// memories alone. The merged groups go into a single replaceMemories call.
void applyCompaction(const std::shared_ptr<CompactionRun>& run)
{
    QList<Memory*> replaced;
    QList<MemoryManager::NewMemory> contents;
    // With 40 memories read, a category of 20 merged into 8 and the other 20 kept, the log says 40
    // → 28.
    qsizetype resultCount = 0;
    for (const CompactionRun::Group& group : run->groups) {
        if (!group.merged) {
            // Kept as it is, record and all: ids, dates, counts, sources, flags.
            resultCount += group.contents.size();
            continue;
        }
        resultCount += group.merged->size();
        // A memory deleted while the model worked has a null pointer here and is passed over.
        for (const QPointer<Memory>& memory : group.memories) {
            if (memory)
                replaced << memory.data();
        }
        // The category is the one the reply gave, which may differ from the group's.
        for (const ParsedMemory& memory : *group.merged)
            contents << MemoryManager::NewMemory{memory.content, memory.category};
    }
    MemoryFailure failure;
    if (!MemoryManager::shared().replaceMemories(replaced, contents, &failure))
        log(QStringLiteral("Failed to store compacted memories: ") + failure.description);
    log(QStringLiteral("Compaction complete: %1 → %2 memories").arg(run->readCount).arg(resultCount));
    if (!PrivacyManager::shared().isPrivateMode())
        BackgroundTaskQueue::shared().enqueueMemorySync();
    run->done(TaskOutcome::success());
}

// Handles the group at `next` and goes on to the following one, either directly or from the
// model's completion, so one request runs at a time. The end of the list leads to applyCompaction.
// Direct recursion goes no deeper than the number of groups.
void visitNextCategory(const std::shared_ptr<CompactionRun>& run)
{
    if (run->next >= run->groups.size()) {
        applyCompaction(run);
        return;
    }
    CompactionRun::Group& group = run->groups[run->next];
    // Asked for again at each group, so a runner installed between two requests is picked up.
    MemoryModelRunner& runner = MemoryModelRunner::current();
    // Five memories are passed over, six are sent. A passed-over group has no `merged` and is
    // therefore kept; a missing model does the same instead of failing the job.
    if (group.contents.size() < MemoryExtractionAgent::minCategorySizeForCompaction ||
        !runner.isModelLoaded()) {
        ++run->next;
        visitNextCategory(run);
        return;
    }
    const std::vector<lm::ChatTurn> request = {
        {lm::ChatRole::system, MemoryPrompts::consolidationSystemPrompt().toStdString()},
        {lm::ChatRole::user,
         MemoryPrompts::consolidationPrompt(group.category, group.contents).toStdString()},
    };
    // The completion holds the run by shared pointer, which keeps it alive once compactMemories
    // has returned.
    runner.generate(request, MemoryExtractionAgent::maxTokens, MemoryExtractionAgent::temperature,
                    [run](RunnerResult result) {
                        switch (result.status) {
                        case RunnerResult::Status::preempted:
                            // Answers gathered for earlier categories are given up with the run;
                            // compactMemories starts by reading the store anew.
                            run->done(TaskOutcome::deferral());
                            return;
                        case RunnerResult::Status::failed:
                            // Nothing in the store has changed yet.
                            run->done(TaskOutcome::failure(result.errorName, result.errorDescription));
                            return;
                        case RunnerResult::Status::completed:
                            break;
                        }
                        int dropped = 0;
                        // An empty list with `dropped` at 0 covers both an unreadable reply and a
                        // plain []. The category is then kept, as replacing it by nothing would
                        // erase it. Twelve memories answered by six elements, one of unknown
                        // category, give `dropped` 1, and all twelve stay.
                        const QList<ParsedMemory> merged = MemoryReplyParser::parse(result.text, &dropped);
                        // `next` still points at the group that was asked about, since it moves on
                        // only below.
                        CompactionRun::Group& answered = run->groups[run->next];
                        // What an element left out held would be lost with the memories it replaces.
                        if (dropped > 0)
                            log(QStringLiteral("Kept %1 memories as they are: %2 merged ones were unusable")
                                    .arg(answered.contents.size())
                                    .arg(dropped));
                        else if (!merged.isEmpty())
                            answered.merged = merged;
                        ++run->next;
                        visitNextCategory(run);
                    });
}

} // namespace

void MemoryExtractionAgent::compactMemories(TaskCompletion done)
{
    log(QStringLiteral("Starting memory compaction"));
    MemoryFailure failure;
    const std::optional<QList<Memory*>> fetched = MemoryManager::shared().fetchAllMemories(&failure);
    if (!fetched) {
        done(TaskOutcome::failure(QStringLiteral("fetchFailed"), failure.description));
        return;
    }
    const QList<Memory*>& memories = *fetched;
    // Thirty memories or fewer end here as a success; 31 go on.
    if (memories.size() <= compactionMinimumCount) {
        log(QStringLiteral("No compaction needed (%1 memories)").arg(memories.size()));
        done(TaskOutcome::success());
        return;
    }
    auto run = std::make_shared<CompactionRun>();
    run->readCount = memories.size();
    run->done = std::move(done);
    for (MemoryCategory category : allMemoryCategories()) {
        CompactionRun::Group group{category, {}, {}, std::nullopt};
        for (Memory* memory : memories) {
            if (memory->category() == category) {
                group.memories << memory;
                group.contents << memory->content();
            }
        }
        if (!group.memories.isEmpty())
            run->groups << group;
    }
    visitNextCategory(run);
}
