#include "MemoryModelRunner.h"

#include <QPointer>

namespace {
QPointer<MemoryModelRunner> s_installed;
} // namespace

MemoryModelRunner& MemoryModelRunner::current()
{
    static UnloadedModelRunner* fallback = new UnloadedModelRunner; // lives for the whole process
    if (s_installed)
        return *s_installed;
    return *fallback;
}

void MemoryModelRunner::install(MemoryModelRunner* runner)
{
    // Both the runner left and the one taken report, so a job waiting on
    // either looks again.
    MemoryModelRunner& previous = current();
    s_installed = runner;
    emit previous.availabilityChanged();
    if (&current() != &previous)
        emit current().availabilityChanged();
}

void UnloadedModelRunner::generate(const std::vector<lm::ChatTurn>&, int, double, Completion completion)
{
    completion(RunnerResult::failure(QStringLiteral("modelNotLoaded"),
                                     QStringLiteral("No model is loaded. Please load a model first.")));
}
