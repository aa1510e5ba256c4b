/*
 * Holds the values a settings view shows and turns its actions into signals. Setters store a value
 * and announce it only when it differs, while the choose and toggle methods leave the stored value
 * alone and just emit, so a choice shows once it comes back through a setter. Model counts are
 * read from three shared managers on every call. Deletion takes two steps: a request raises the
 * confirmation flag, then deleteAllData lowers it and ends in an error text or in dataDeleted.
 */
#include "SettingsModel.h"

#include "DataWipe.h"

#include "Core/AI/CustomModelManager.h"
#include "Core/AI/ModelManager.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Memory/MemoryManager.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QVariantMap>

#ifndef QUORLIN_SITE_URL
// A build that defines its own address must leave off the final slash, since privacyAddress
// appends a path that starts with one.
#define QUORLIN_SITE_URL "https://quorlin.app"
#endif

namespace {
// In the menu's order.
constexpr int kIdleTimeouts[] = {120, 600, 3600, 0};
} // namespace

SettingsModel::SettingsModel(QObject* parent) : QObject(parent)
{
    // The counts are not cached, so these three connections are what makes a bound view read them
    // again.
    connect(&ModelManager::shared(), &ModelManager::downloadedModelsChanged, this,
            &SettingsModel::modelsChanged);
    connect(&ImageGenerationManager::shared(), &ImageGenerationManager::downloadedModelsChanged, this,
            &SettingsModel::modelsChanged);
    connect(&CustomModelManager::shared(), &CustomModelManager::customModelsChanged, this,
            &SettingsModel::modelsChanged);
}

int SettingsModel::countDownloadedModels()
{
    return int(ModelManager::shared().downloadedModels().size() +
               ImageGenerationManager::shared().downloadedModels().size() +
               CustomModelManager::shared().customModels().size());
}

QString SettingsModel::modelsValue() const
{
    return QString::number(totalDownloadedModels()) + QStringLiteral(" downloaded");
}

void SettingsModel::setIdleTimeoutSeconds(int seconds)
{
    if (seconds == m_idleTimeoutSeconds)
        return;
    // The label and the menu's checked entry derive from this value, so its one signal refreshes
    // them too.
    m_idleTimeoutSeconds = seconds;
    emit idleTimeoutSecondsChanged();
}

QString SettingsModel::idleTimeoutLabel(int seconds)
{
    switch (seconds) {
    case 120:
        return QStringLiteral("2 minutes");
    case 600:
        return QStringLiteral("10 minutes");
    case 3600:
        return QStringLiteral("1 hour");
    case 0:
        return QStringLiteral("Never");
    // A value outside the menu, such as 300, gets an empty label, and idleTimeoutOptions then
    // checks no entry.
    default:
        return QString();
    }
}

QVariantList SettingsModel::idleTimeoutOptions() const
{
    QVariantList options;
    // Each entry of kIdleTimeouts needs a case in idleTimeoutLabel, or its row has no text. With
    // 600 stored, only the second row is checked.
    for (int seconds : kIdleTimeouts)
        options.append(QVariantMap{{QStringLiteral("seconds"), seconds},
                                   {QStringLiteral("label"), idleTimeoutLabel(seconds)},
                                   {QStringLiteral("checked"), seconds == m_idleTimeoutSeconds}});
    return options;
}

void SettingsModel::setOfflineMode(bool offline)
{
    if (offline == m_isOfflineMode)
        return;
    m_isOfflineMode = offline;
    emit isOfflineModeChanged();
}

QString SettingsModel::networkSymbol() const
{
    return m_isOfflineMode ? QStringLiteral("wifi.slash") : QStringLiteral("wifi");
}

QString SettingsModel::versionText()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
}

QString SettingsModel::privacyAddress()
{
    return QStringLiteral(QUORLIN_SITE_URL) + QStringLiteral("/privacy.html");
}

void SettingsModel::setShowDeleteConfirmation(bool shown)
{
    if (shown == m_showDeleteConfirmation)
        return;
    m_showDeleteConfirmation = shown;
    emit showDeleteConfirmationChanged();
}

void SettingsModel::goBack()
{
    emit chatRequested();
}

void SettingsModel::manageModels()
{
    emit modelHubRequested();
}

void SettingsModel::openMemories()
{
    emit memoryRequested();
}

void SettingsModel::openApiKeys()
{
    emit apiKeysRequested();
}

void SettingsModel::chooseIdleTimeout(int seconds)
{
    // The same case again is assigned again: the app state stores and announces it.
    emit idleTimeoutChosen(seconds);
}

void SettingsModel::toggleOfflineMode(bool offline)
{
    emit offlineModeChosen(offline);
}

void SettingsModel::openPrivacyPolicy()
{
    const QUrl url(privacyAddress(), QUrl::StrictMode);
    // The address can come from the build, so a malformed one or another scheme, such as file,
    // opens nothing.
    if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")))
        QDesktopServices::openUrl(url);
}

void SettingsModel::requestDeleteAllData()
{
    setShowDeleteConfirmation(true);
}

void SettingsModel::deleteAllData()
{
    // Lowered before the wipe runs, so the confirmation is closed on failure as well as on
    // success.
    setShowDeleteConfirmation(false);
    if (const auto error = DataWipe::run(MemoryManager::shared().modelContext())) {
        m_deleteError = *error;
        emit deleteErrorChanged();
        return;
    }
    emit dataDeleted();
}

void SettingsModel::dismissDeleteError()
{
    if (m_deleteError.isEmpty())
        return;
    m_deleteError.clear();
    emit deleteErrorChanged();
}
