#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>

class Memory;

// The rows of the memory screen's list: one memory each, in the order given.
class MemoryListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role {
        ContentRole = Qt::UserRole + 1, // the memory's text
        CategoryNameRole,               // its category's display name
        IconRole,                       // its category's glyph
        UseCountRole,                   // "Used 3x", or empty when never offered again
        UpdatedRole,                    // when it last changed, relative to now
    };

    using QAbstractListModel::QAbstractListModel;

    void setMemories(const QList<Memory*>& memories);
    Memory* memoryAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    QList<QPointer<Memory>> m_memories;
};
