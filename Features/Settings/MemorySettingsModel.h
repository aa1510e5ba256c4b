#pragma once

#include "MemoryListModel.h"

#include "Core/Data/MemoryCategory.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class Memory;
class ModelContext;

// The rules of the memory screen: the list (newest first) and its category
// filter, the add sheet and the delete confirmation. Works on the memory
// store's context; the view only draws what this says.
class MemorySettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(MemoryListModel* memories READ memories CONSTANT)
    Q_PROPERTY(bool hasMemories READ hasMemories NOTIFY contentsChanged)
    Q_PROPERTY(QVariantList filterChips READ filterChips NOTIFY contentsChanged)
    // A category's index in category order, or -1 for all.
    Q_PROPERTY(int selectedCategory READ selectedCategory NOTIFY contentsChanged)
    Q_PROPERTY(QVariantList categoryPills READ categoryPills NOTIFY addSheetChanged)
    Q_PROPERTY(bool isAddingMemory READ isAddingMemory NOTIFY addSheetChanged)
    Q_PROPERTY(
        QString newMemoryContent READ newMemoryContent WRITE setNewMemoryContent NOTIFY addSheetChanged)
    Q_PROPERTY(int newMemoryCategory READ newMemoryCategory WRITE setNewMemoryCategory NOTIFY addSheetChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY addSheetChanged)
    Q_PROPERTY(bool showDeleteConfirmation READ showDeleteConfirmation WRITE setShowDeleteConfirmation NOTIFY
                   deleteConfirmationChanged)
    Q_PROPERTY(QString iconFont READ iconFont CONSTANT)

public:
    explicit MemorySettingsModel(QObject* parent = nullptr);

    MemoryListModel* memories() { return &m_list; }
    bool hasMemories() const { return !m_all.isEmpty(); }
    QVariantList filterChips() const;
    int selectedCategory() const { return m_selectedCategory; }
    QVariantList categoryPills() const;
    bool isAddingMemory() const { return m_isAddingMemory; }
    QString newMemoryContent() const { return m_newMemoryContent; }
    void setNewMemoryContent(const QString& text);
    int newMemoryCategory() const { return int(m_newMemoryCategory); }
    void setNewMemoryCategory(int category);
    bool canSave() const;
    bool showDeleteConfirmation() const { return m_showDeleteConfirmation; }
    void setShowDeleteConfirmation(bool shown);
    QString iconFont() const;

    // A glyph of the icon font for a symbol name.
    Q_INVOKABLE QString icon(const QString& symbolName) const;
    // -1 shows every category.
    Q_INVOKABLE void selectCategory(int category);
    Q_INVOKABLE void openAddSheet();
    Q_INVOKABLE void cancelAdd();
    Q_INVOKABLE void saveNewMemory();
    Q_INVOKABLE void requestDelete(int row);
    Q_INVOKABLE void confirmDelete();
    // Asks the application to leave the screen (backRequested): it shows settings.
    Q_INVOKABLE void goBack();
    // Reads the store again (the list also follows the store's own signals).
    Q_INVOKABLE void refresh();

signals:
    // The user leaves the screen; the application decides where to.
    void backRequested();
    void contentsChanged();
    void addSheetChanged();
    void deleteConfirmationChanged();

private:
    void watchContext();
    void applyFilter();

    MemoryListModel m_list;
    QList<QPointer<Memory>> m_all; // newest updatedAt first
    int m_selectedCategory = -1;
    bool m_isAddingMemory = false;
    QString m_newMemoryContent;
    MemoryCategory m_newMemoryCategory = MemoryCategory::fact;
    QPointer<Memory> m_memoryToDelete;
    bool m_showDeleteConfirmation = false;
    QPointer<ModelContext> m_watched;
    QList<QMetaObject::Connection> m_contextConnections;
    bool m_refreshing = false;
};
