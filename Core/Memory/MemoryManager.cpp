/*
 * Stores and lists memories through a context supplied from outside. The operations look at the
 * context first and report notConfigured while there is none, then pass on the store's own error
 * text if the store fails. addMemory looks a content up by its hash before inserting, which keeps
 * repeats from becoming second records. The context is held by a guarded pointer, so one destroyed
 * elsewhere counts as none.
 */
#include "MemoryManager.h"

#include "Core/Data/FetchDescriptor.h"
#include "Core/Data/Graphemes.h"
#include "Core/Data/Memory.h"
#include "Core/Data/ModelContext.h"
#include "Core/Services/Console.h"

namespace {

// A null `failure` is allowed: the caller then learns only of the false or nullopt result.
void fail(MemoryFailure* failure, std::optional<MemoryError> error, const QString& description)
{
    if (failure)
        *failure = MemoryFailure{error, description};
}

void failNotConfigured(MemoryFailure* failure)
{
    fail(failure, MemoryError::notConfigured, errorDescription(MemoryError::notConfigured));
}

} // namespace

MemoryManager& MemoryManager::shared()
{
    static MemoryManager* instance = new MemoryManager; // lives for the whole process
    return *instance;
}

// The phrases are in lower case, so text has to be lowered before comparing. "i'm" stands ahead of
// "i'm working on": a scan that stops at its first hit never reaches the longer one.
const QStringList& MemoryManager::memoryTriggers()
{
    static const QStringList triggers = {
        QStringLiteral("my name is"),    QStringLiteral("i am"),         QStringLiteral("i'm"),
        QStringLiteral("i live in"),     QStringLiteral("i work"),       QStringLiteral("i like"),
        QStringLiteral("i love"),        QStringLiteral("i hate"),       QStringLiteral("i prefer"),
        QStringLiteral("my favorite"),   QStringLiteral("i always"),     QStringLiteral("i never"),
        QStringLiteral("remember that"), QStringLiteral("don't forget"), QStringLiteral("i'm working on"),
        QStringLiteral("my project"),    QStringLiteral("my goal"),
    };
    return triggers;
}

void MemoryManager::setModelContext(ModelContext* context)
{
    if (m_modelContext == context)
        return;
    m_modelContext = context;
    emit modelContextChanged();
}

bool MemoryManager::addMemory(const QString& content, MemoryCategory category, QUuid sourceConversationId,
                              bool isManual, MemoryFailure* failure)
{
    ModelContext* context = m_modelContext;
    if (!context) {
        failNotConfigured(failure);
        return false;
    }
    const QString hash = Memory::hash(content);
    QString error;
    const QList<Memory*> existing =
        context->fetchMemories(FetchDescriptor::where(QStringLiteral("contentHash"), hash), &error);
    // Tested before the list: an empty list after a failed lookup must not pass for a new content,
    // which could then be stored twice.
    if (!error.isEmpty()) {
        fail(failure, std::nullopt, error);
        return false;
    }
    if (!existing.isEmpty()) {
        // A repeat: counted, not stored again; it reaches disk with the next save.
        existing.first()->recordAccess();
        // The category, source and isManual passed with a repeat are not used.
        return true;
    }
    auto* memory = new Memory(QUuid::createUuid(), content, category, sourceConversationId, isManual);
    context->insert(memory);
    if (!context->save(&error)) {
        fail(failure, std::nullopt, error);
        return false;
    }
    Console::line(QStringLiteral("[MemoryManager] Added memory: ") + Graphemes::prefix(content, 50) +
                  QStringLiteral("..."));
    return true;
}

std::optional<QList<Memory*>> MemoryManager::fetchAllMemories(MemoryFailure* failure)
{
    ModelContext* context = m_modelContext;
    if (!context) {
        failNotConfigured(failure);
        return std::nullopt;
    }
    QString error;
    QList<Memory*> memories = context->fetchMemories(
        FetchDescriptor::sortedBy(QStringLiteral("updatedAt"), Qt::DescendingOrder), &error);
    // The error text alone tells a failure from an empty store: no memories give an empty list, a
    // failure gives nullopt.
    if (!error.isEmpty()) {
        fail(failure, std::nullopt, error);
        return std::nullopt;
    }
    return memories;
}
