#include "CustomModelManager.h"

#include "Core/Services/AppPaths.h"
#include "Core/Services/Clock.h"
#include "Core/Services/Console.h"
#include "Core/Services/UserDefaults.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

CustomModelManager& CustomModelManager::shared()
{
    static CustomModelManager* manager = new CustomModelManager; // lives for the process
    return *manager;
}

CustomModelManager::CustomModelManager()
{
    loadFromDisk();
}

QString CustomModelManager::customModelsDirectory()
{
    const QString folder = AppPaths::customModels();
    QDir().mkpath(folder); // a failure shows later, when the folder is used
    return folder;
}

std::optional<CustomModel> CustomModelManager::model(const QUuid& id) const
{
    for (const CustomModel& m : m_customModels) {
        if (m.id == id)
            return m;
    }
    return std::nullopt;
}

void CustomModelManager::loadFromDisk()
{
    const QVariant stored = UserDefaults::standard().value(storageKey);
    if (!stored.isValid())
        return;
    QByteArray data = UserDefaults::standard().dataValue(storageKey);
    if (data.isEmpty() && stored.typeId() == QMetaType::QString)
        data = stored.toString().toUtf8();

    QList<CustomModel> models;
    QString error;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (!doc.isArray()) {
        error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                             : QStringLiteral("not a JSON array");
    } else {
        for (const QJsonValue& item : doc.array()) {
            const auto m = item.isObject() ? CustomModel::fromJson(item.toObject(), &error) : std::nullopt;
            if (!m) {
                if (error.isEmpty())
                    error = QStringLiteral("an entry is not an object");
                break;
            }
            models.append(*m);
        }
    }
    if (!error.isEmpty()) {
        // The stored value is left alone; the next save replaces it.
        Console::line(QStringLiteral("[CustomModelManager] Failed to load: ") + error);
        m_customModels.clear();
    } else {
        m_customModels = models;
        Console::line(QStringLiteral("[CustomModelManager] Loaded ") + QString::number(models.size()) +
                      QStringLiteral(" custom models"));
    }
    emit customModelsChanged();
}

void CustomModelManager::saveToDisk()
{
    QJsonArray array;
    for (const CustomModel& m : m_customModels)
        array.append(m.toJson());
    UserDefaults::standard().setValue(storageKey, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

void CustomModelManager::updateLoadStatus(const QUuid& id, CustomModel::LoadStatus status,
                                          const std::optional<QString>& error)
{
    for (CustomModel& m : m_customModels) {
        if (m.id != id)
            continue;
        m.loadStatus = status;
        m.errorMessage = error;
        if (status == CustomModel::LoadStatus::working)
            m.lastUsedAt = Clock::current().now();
        saveToDisk();
        emit customModelsChanged();
        return;
    }
}
