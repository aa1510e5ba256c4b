#pragma once

#include "Core/AI/CustomModel.h"
#include "Core/AI/CustomModelImportState.h"
#include "Core/AI/CustomModelInfo.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

// The registry of imported models, kept in the per-user defaults under
// "custom_models_v1", and the import: validation of a Hub repository, the
// download of its files into a folder of its own and its registration. One
// process-wide instance; its observable state changes on the main thread only,
// the network and disk work runs on workers.
class CustomModelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(int customModelCount READ customModelCount NOTIFY customModelsChanged)
    Q_PROPERTY(bool isImporting READ isImporting NOTIFY importRunningChanged)

public:
    static inline const QString storageKey = QStringLiteral("custom_models_v1");

    static CustomModelManager& shared();

    // applicationSupport()/CustomModels, created (with its parents) on every access.
    static QString customModelsDirectory();
    // The folder of one imported model.
    static QString folderOf(const QUuid& id);

    const QList<CustomModel>& customModels() const { return m_customModels; }
    int customModelCount() const { return int(m_customModels.size()); }
    // The first registry entry with this id.
    std::optional<CustomModel> model(const QUuid& id) const;

    // Records the outcome of a load attempt and stores the registry.
    void updateLoadStatus(const QUuid& id, CustomModel::LoadStatus status,
                          const std::optional<QString>& error);
    // False (and a log line) when the store could not be written.
    bool saveToDisk();
    // Removes the model's folder and its record. The caller unloads it first.
    void deleteModel(const CustomModel& model);

    // Re-reads the stored registry (the import adds to it; tests write it directly).
    void loadFromDisk();

    // Free bytes on the volume that holds the imported models; none when the query fails.
    // Safe from any thread.
    std::optional<qint64> freeStorageBytes() const;
    // The same, with a failed query read as 0.
    qint64 availableStorageBytes() const { return freeStorageBytes().value_or(0); }
    // Test seams: where free space and memory figures come from (nullptr: the real ones),
    // and which imported models are in use (never evicted; default: the engine's model).
    void setFreeSpaceProvider(std::function<std::optional<qint64>()> provider);
    void setInUseProvider(std::function<bool(const CustomModel&)> provider);

    // The imported models that an import of `requiredBytes` would delete to make room,
    // least recently used first, never one in use; empty when there is room already, or
    // when deleting every candidate would still not make enough.
    QList<CustomModel> modelsToEvict(qint64 requiredBytes) const;
    static QList<CustomModel> evictionPlan(QList<CustomModel> candidates, std::optional<qint64> freeBytes,
                                           qint64 requiredBytes);

    // Validation and import; the outcome arrives in importState().
    const CustomModelImportState& importState() const { return m_importState; }
    void validateModel(const QString& text);
    // False, changing nothing, while another import runs.
    bool importModel(const CustomModelInfo& info);
    void cancelImport();
    // The download panel's retry of a failed import: validates the repository again and, when
    // it passes, imports it at once.
    void retryImport(const QString& repositoryId);
    // The sheet's way back to the start (retry, cancel, closing); stops nothing.
    void resetImportState();
    bool isImporting() const { return m_importTask != nullptr; }
    const std::optional<QString>& currentDownloadId() const { return m_currentDownloadId; }
    const std::optional<QString>& currentDownloadDestination() const { return m_currentDownloadDestination; }

    // Pauses of the verifying and installing phases, in milliseconds (tests shorten them).
    void setPhasePauses(int verifyMs, int installMs);
    // Waits until no validation or import worker runs any more (tests, quitting).
    bool waitForWorkers(int msecs);

signals:
    void customModelsChanged();
    void importStateChanged();
    void importRunningChanged();

private:
    struct ImportTask;

    CustomModelManager();
    void cleanupOrphanedModels();
    void keepUnreadableDocument(const QByteArray& data);
    void setImportState(const CustomModelImportState& state);
    void performImport(const std::shared_ptr<ImportTask>& task);
    bool makeSpaceIfNeeded(const std::shared_ptr<ImportTask>& task);
    // Runs `step` on the main thread unless the import was cancelled or superseded by then.
    void publish(const std::shared_ptr<ImportTask>& task, std::function<void()> step);
    void finishImport(const std::shared_ptr<ImportTask>& task);
    static void removeFolder(const QString& folder);
    static std::optional<qint64> realFreeBytes();

    QList<CustomModel> m_customModels;
    CustomModelImportState m_importState;
    std::optional<QString> m_currentDownloadId;
    std::shared_ptr<ImportTask> m_importTask;
    std::optional<QString> m_currentDownloadDestination;
    quint64 m_validationNumber = 0;
    quint64 m_autoImportValidation = 0; // the validation whose success starts an import

    std::function<std::optional<qint64>()> m_freeSpace;
    std::function<bool(const CustomModel&)> m_inUse;
    int m_verifyPauseMs = 300;
    int m_installPauseMs = 500;
    QThreadPool m_workers;
};
