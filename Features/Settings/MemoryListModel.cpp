/*
 * Presents a given list of memories as rows of ready-made display text. The owner replaces the
 * whole list through setMemories; rows hold guarded pointers, so a memory destroyed in between
 * leaves an empty row rather than a dangling pointer.
 */
#include "MemoryListModel.h"

#include "Core/Data/Memory.h"
#include "Core/Memory/MemoryCategoryPresentation.h"
#include "Core/Services/Clock.h"
#include "Shared/RelativeTimeText.h"
#include "Shared/SymbolIcons.h"

void MemoryListModel::setMemories(const QList<Memory*>& memories)
{
    const int before = int(m_memories.size());
    beginResetModel();
    m_memories.clear();
    for (Memory* memory : memories)
        m_memories << memory;
    endResetModel();
    // Compared after the reset has ended, so listeners read the new count; replacing three rows by
    // three others sends no countChanged.
    if (before != m_memories.size())
        emit countChanged();
}

Memory* MemoryListModel::memoryAt(int row) const
{
    // Gives null both for a row out of range and for a memory that has since been destroyed.
    return row >= 0 && row < m_memories.size() ? m_memories.at(row).data() : nullptr;
}

int MemoryListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_memories.size());
}

QVariant MemoryListModel::data(const QModelIndex& index, int role) const
{
    const Memory* memory = memoryAt(index.row());
    if (!memory || !index.isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case ContentRole:
        return memory->content();
    case CategoryNameRole:
        return displayName(memory->category());
    case IconRole:
        return SymbolIcons::glyph(symbolName(memory->category()));
    case UseCountRole:
        // A count of 3 gives "Used 3x", and 0 gives an empty text.
        return memory->accessCount() >= 1 ? QStringLiteral("Used %1x").arg(memory->accessCount()) : QString();
    case UpdatedRole:
        return relativeTimeText(memory->updatedAt(), Clock::current().now());
    }
    return {};
}

QHash<int, QByteArray> MemoryListModel::roleNames() const
{
    return {{ContentRole, "content"},
            {CategoryNameRole, "categoryName"},
            {IconRole, "icon"},
            {UseCountRole, "useCount"},
            {UpdatedRole, "updated"}};
}
