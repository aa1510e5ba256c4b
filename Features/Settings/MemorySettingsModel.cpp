/*
 * Keeps the memory screen in step with the store and carries out its adds and deletes. Store
 * signals and the screen's own edits lead to refresh, which reads the memories into m_all;
 * applyFilter then passes the chosen category's share to the list model and announces the change.
 * Chips count over m_all, so they do not depend on the filter. Adding and deleting go through the
 * memory service or its context, and both end in another refresh.
 */
#include "MemorySettingsModel.h"

#include "Core/Data/Memory.h"
#include "Core/Data/ModelContext.h"
#include "Core/Memory/MemoryCategoryPresentation.h"
#include "Core/Memory/MemoryManager.h"
#include "Core/Services/Console.h"
#include "Shared/SymbolIcons.h"

namespace {

// Spaces and tabs only: a text of line breaks may be saved (and then does nothing).
QString trimSpacesAndTabs(const QString& text)
{
    // For "  a" followed by a tab, start stops at 2 and end at 3, leaving "a". In a text of blanks
    // alone start meets end, and the result is empty.
    qsizetype start = 0, end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

QVariantMap presentation(MemoryCategory category)
{
    return {{QStringLiteral("category"), int(category)},
            {QStringLiteral("title"), displayName(category)},
            {QStringLiteral("icon"), SymbolIcons::glyph(symbolName(category))}};
}

} // namespace

MemorySettingsModel::MemorySettingsModel(QObject* parent) : QObject(parent)
{
    // The screen works on whatever context the memory store service uses.
    connect(&MemoryManager::shared(), &MemoryManager::modelContextChanged, this, [this] {
        // The new context is watched before it is read, so the list and its signals belong to the
        // same store.
        watchContext();
        refresh();
    });
    watchContext();
    refresh();
}

void MemorySettingsModel::watchContext()
{
    // Drops the connections to the previous context first; otherwise its changes would go on
    // triggering refreshes here.
    for (const auto& connection : std::as_const(m_contextConnections))
        disconnect(connection);
    m_contextConnections.clear();
    m_watched = MemoryManager::shared().modelContext();
    // Without a context there is nothing to watch; modelContextChanged brings the next chance.
    if (!m_watched)
        return;
    // Insertions and removals of conversations or messages are ignored, while a save refreshes
    // whatever it contained.
    auto changed = [this](PersistentRecord* record) {
        if (record && record->recordKind() == RecordKind::memory)
            refresh();
    };
    m_contextConnections << connect(m_watched, &ModelContext::recordInserted, this, changed)
                         << connect(m_watched, &ModelContext::recordRemoved, this, changed)
                         << connect(m_watched, &ModelContext::saved, this, &MemorySettingsModel::refresh);
}

void MemorySettingsModel::refresh()
{
    if (m_refreshing)
        return; // a fetch writes pending changes, which reports a save
    m_refreshing = true;
    // Cleared before the fetch, so a fetch that yields nothing leaves an empty list instead of old
    // rows.
    m_all.clear();
    if (const auto memories = MemoryManager::shared().fetchAllMemories()) {
        for (Memory* memory : *memories)
            m_all << memory;
    }
    m_refreshing = false;
    applyFilter();
}

void MemorySettingsModel::applyFilter()
{
    QList<Memory*> shown;
    for (const QPointer<Memory>& memory : std::as_const(m_all)) {
        // Memories destroyed since the last read are skipped. The filter compares the enum's value
        // with a position in allMemoryCategories(), so the two must keep the same numbering from
        // 0.
        if (memory && (m_selectedCategory < 0 || int(memory->category()) == m_selectedCategory))
            shown << memory.data();
    }
    m_list.setMemories(shown);
    // Sent on every pass, since the chips' counts and selection can change while the visible rows
    // stay the same.
    emit contentsChanged();
}

QVariantList MemorySettingsModel::filterChips() const
{
    QVariantList chips;
    chips << QVariantMap{{QStringLiteral("category"), -1},
                         {QStringLiteral("title"), QStringLiteral("All")},
                         {QStringLiteral("icon"), QString()},
                         {QStringLiteral("count"), int(m_all.size())},
                         {QStringLiteral("isSelected"), m_selectedCategory < 0}};
    for (MemoryCategory category : allMemoryCategories()) {
        int count = 0;
        for (const QPointer<Memory>& memory : m_all)
            count += memory && memory->category() == category ? 1 : 0;
        // Categories without memories get no chip, while "All" is present even at 0.
        if (count == 0)
            continue;
        QVariantMap chip = presentation(category);
        chip.insert(QStringLiteral("count"), count);
        chip.insert(QStringLiteral("isSelected"), m_selectedCategory == int(category));
        chips << chip;
    }
    return chips;
}

QVariantList MemorySettingsModel::categoryPills() const
{
    QVariantList pills;
    for (MemoryCategory category : allMemoryCategories()) {
        QVariantMap pill = presentation(category);
        pill.insert(QStringLiteral("isSelected"), category == m_newMemoryCategory);
        pills << pill;
    }
    return pills;
}

void MemorySettingsModel::selectCategory(int category)
{
    // An index outside the category list falls back to -1, which shows everything.
    m_selectedCategory = category >= 0 && category < allMemoryCategories().size() ? category : -1;
    applyFilter();
}

void MemorySettingsModel::setNewMemoryContent(const QString& text)
{
    // Stops a two-way binding from echoing the same text back and forth.
    if (m_newMemoryContent == text)
        return;
    m_newMemoryContent = text;
    emit addSheetChanged();
}

void MemorySettingsModel::setNewMemoryCategory(int category)
{
    // Unlike the filter, a new memory needs a real category, so a bad index leaves the choice as
    // it was.
    if (category < 0 || category >= allMemoryCategories().size())
        return;
    m_newMemoryCategory = allMemoryCategories().at(category);
    emit addSheetChanged();
}

bool MemorySettingsModel::canSave() const
{
    return !trimSpacesAndTabs(m_newMemoryContent).isEmpty();
}

void MemorySettingsModel::setShowDeleteConfirmation(bool shown)
{
    if (m_showDeleteConfirmation == shown)
        return;
    m_showDeleteConfirmation = shown;
    emit deleteConfirmationChanged();
}

QString MemorySettingsModel::iconFont() const
{
    return SymbolIcons::fontFamily();
}

QString MemorySettingsModel::icon(const QString& symbolName) const
{
    return SymbolIcons::glyph(symbolName);
}

void MemorySettingsModel::openAddSheet()
{
    m_isAddingMemory = true;
    emit addSheetChanged();
}

void MemorySettingsModel::cancelAdd()
{
    // Closes the sheet and drops the text, but keeps the chosen category for the next opening.
    m_isAddingMemory = false;
    m_newMemoryContent.clear();
    emit addSheetChanged();
}

void MemorySettingsModel::saveNewMemory()
{
    // Trims line breaks too, unlike canSave: a text of one line break enables saving, then ends
    // here with the sheet still open.
    const QString content = m_newMemoryContent.trimmed();
    if (content.isEmpty())
        return;
    MemoryFailure failure;
    // On failure the sheet stays open with its text, so the user can try again.
    if (!MemoryManager::shared().addMemory(content, m_newMemoryCategory, QUuid(), true, &failure)) {
        Console::line(QStringLiteral("[MemorySettings] Failed to save: ") + failure.description);
        return;
    }
    m_newMemoryContent.clear();
    m_newMemoryCategory = MemoryCategory::fact;
    m_isAddingMemory = false;
    emit addSheetChanged();
    refresh(); // a repeat only counts a use, which the store does not announce
}

void MemorySettingsModel::requestDelete(int row)
{
    Memory* memory = m_list.memoryAt(row);
    if (!memory)
        return;
    // Remembers the memory itself rather than its row, because a refresh while the confirmation is
    // open may move rows.
    m_memoryToDelete = memory;
    setShowDeleteConfirmation(true);
}

void MemorySettingsModel::confirmDelete()
{
    setShowDeleteConfirmation(false);
    // The guarded pointer is null if the memory was destroyed while the question was open, and a
    // memory already marked deleted needs no second removal.
    Memory* memory = m_memoryToDelete;
    if (!memory || memory->isDeleted())
        return;
    ModelContext* context = MemoryManager::shared().modelContext();
    if (!context) {
        Console::line(QStringLiteral("[MemorySettings] Failed to delete: ") +
                      errorDescription(MemoryError::notConfigured));
        return;
    }
    // Removal alone is a pending change; the save makes it lasting.
    context->remove(memory);
    QString error;
    if (!context->save(&error))
        Console::line(QStringLiteral("[MemorySettings] Failed to delete: ") + error);
    // Runs after a failed save as well, so the list shows what the store returns rather than an
    // assumed result.
    refresh();
}

void MemorySettingsModel::goBack()
{
    emit backRequested();
}
