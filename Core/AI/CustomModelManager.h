#pragma once

#include "Core/AI/CustomModel.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

// The registry of imported models, kept in the per-user defaults under
// "custom_models_v1". One process-wide instance; changes on the main thread.
class CustomModelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(int customModelCount READ customModelCount NOTIFY customModelsChanged)

public:
    static inline const QString storageKey = QStringLiteral("custom_models_v1");

    static CustomModelManager& shared();

    // applicationSupport()/CustomModels, created (with its parents) on every access.
    static QString customModelsDirectory();

    const QList<CustomModel>& customModels() const { return m_customModels; }
    int customModelCount() const { return int(m_customModels.size()); }
    // The first registry entry with this id.
    std::optional<CustomModel> model(const QUuid& id) const;

    // Records the outcome of a load attempt and stores the registry.
    void updateLoadStatus(const QUuid& id, CustomModel::LoadStatus status,
                          const std::optional<QString>& error);
    void saveToDisk();

    // Re-reads the stored registry (the import adds to it; tests write it directly).
    void loadFromDisk();

signals:
    void customModelsChanged();

private:
    CustomModelManager();

    QList<CustomModel> m_customModels;
};
