/*
 * Runs background text requests on an engine that the user's own chats also use, and gives way to
 * them. Engine signals are passed on as availabilityChanged, which tells listeners to ask
 * isModelLoaded and isBusy again. A request that meets a busy engine ends at once as a preemption.
 * Otherwise its fragments are collected, and the completion gets a reply, a preemption or a
 * failure.
 */
#include "EngineModelRunner.h"

#include "Core/AI/LLMEngine.h"

#include <QPointer>

#include <memory>

namespace {

// An interrupted run has the same kind as a real failure, so the text decides. The expected text
// is built through errorDescription() too, so both sides are worded alike; it must match what the
// engine sends, or interruptions would count as failures.
bool isPreemption(const LLMError& error)
{
    static const QString interrupted =
        LLMError::generationFailed(QStringLiteral("Interrupted by the user's request.")).errorDescription();
    return error.kind() == LLMError::Kind::generationFailed && error.errorDescription() == interrupted;
}

// The switch has no default, so a compiler can warn when a kind is added; a value outside the list
// gives an empty name.
QString kindName(LLMError::Kind kind)
{
    switch (kind) {
    case LLMError::Kind::generationFailed:
        return QStringLiteral("generationFailed");
    case LLMError::Kind::modelNotLoaded:
        return QStringLiteral("modelNotLoaded");
    case LLMError::Kind::alreadyLoading:
        return QStringLiteral("alreadyLoading");
    case LLMError::Kind::alreadyGenerating:
        return QStringLiteral("alreadyGenerating");
    case LLMError::Kind::vlmNotSupported:
        return QStringLiteral("vlmNotSupported");
    case LLMError::Kind::runtime:
        return QStringLiteral("runtime");
    case LLMError::Kind::cancelled:
        return QStringLiteral("cancelled");
    }
    return {};
}

} // namespace

EngineModelRunner::EngineModelRunner(LLMEngine& engine, QObject* parent)
    : MemoryModelRunner(parent), m_engine(engine)
{
    connect(&engine, &LLMEngine::isLoadingChanged, this, &MemoryModelRunner::availabilityChanged);
    connect(&engine, &LLMEngine::isGeneratingChanged, this, &MemoryModelRunner::availabilityChanged);
    connect(&engine, &LLMEngine::modelChanged, this, &MemoryModelRunner::availabilityChanged);
    connect(&engine, &LLMEngine::unfinishedRunsChanged, this, &MemoryModelRunner::availabilityChanged);
}

bool EngineModelRunner::isModelLoaded() const
{
    return m_engine.isModelLoaded();
}

// The runner's own run does not make it busy, but a load does, even during that run.
bool EngineModelRunner::isBusy() const
{
    // A stopped run that still winds down keeps the engine from taking background work:
    // waiting for it is not an attempt.
    return m_engine.isLoading() || (!m_running && (m_engine.isGenerating() || m_engine.hasUnfinishedRuns()));
}

void EngineModelRunner::generate(const std::vector<lm::ChatTurn>& messages, int maxTokens, double temperature,
                                 Completion completion)
{
    // Only the user generates while a load runs or a reply streams: the
    // request waits for its turn instead of failing.
    if (isBusy()) {
        // Here the completion runs before generate returns.
        completion(RunnerResult::preemption());
        return;
    }

    // Shared by both callbacks, which outlive this function.
    auto text = std::make_shared<QString>();
    QPointer<EngineModelRunner> self(this);
    m_running = true;
    m_engine.generate(
        messages, std::nullopt, std::nullopt, maxTokens, float(temperature), false,
        [text](const QString& fragment) { text->append(fragment); }, [](bool) {},
        [self, text, completion](std::optional<LLMError> error) {
            // The runner may be gone when the engine finishes; the completion is called either
            // way.
            if (self)
                self->m_running = false;
            if (!error) {
                completion(RunnerResult::reply(*text));
            } else if (isPreemption(*error)) {
                completion(RunnerResult::preemption());
            } else {
                completion(RunnerResult::failure(kindName(error->kind()), error->errorDescription()));
            }
        },
        LLMEngine::Priority::background);
}
