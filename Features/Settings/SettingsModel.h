#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// The rules of the settings screen: the downloaded-model count, the auto-unload
// menu, the offline switch's icon, the version and privacy page, and delete all
// data behind its confirmation. The app state's values come in bound by the view;
// what the application must do leaves as a request.
class SettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int totalDownloadedModels READ totalDownloadedModels NOTIFY modelsChanged)
    Q_PROPERTY(QString modelsValue READ modelsValue NOTIFY modelsChanged)
    Q_PROPERTY(int idleTimeoutSeconds READ idleTimeoutSeconds WRITE setIdleTimeoutSeconds NOTIFY
                   idleTimeoutSecondsChanged)
    Q_PROPERTY(QString idleTimeoutLabel READ idleTimeoutLabel NOTIFY idleTimeoutSecondsChanged)
    // Each entry: seconds, label, checked.
    Q_PROPERTY(QVariantList idleTimeoutOptions READ idleTimeoutOptions NOTIFY idleTimeoutSecondsChanged)
    Q_PROPERTY(bool isOfflineMode READ isOfflineMode WRITE setOfflineMode NOTIFY isOfflineModeChanged)
    Q_PROPERTY(QString networkSymbol READ networkSymbol NOTIFY isOfflineModeChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(bool showDeleteConfirmation READ showDeleteConfirmation WRITE setShowDeleteConfirmation NOTIFY
                   showDeleteConfirmationChanged)
    Q_PROPERTY(QString deleteError READ deleteError NOTIFY deleteErrorChanged)

public:
    explicit SettingsModel(QObject* parent = nullptr);

    // Catalog language models + image models + imported models, duplicates not removed.
    static int countDownloadedModels();
    int totalDownloadedModels() const { return countDownloadedModels(); }
    QString modelsValue() const;

    int idleTimeoutSeconds() const { return m_idleTimeoutSeconds; }
    void setIdleTimeoutSeconds(int seconds);
    static QString idleTimeoutLabel(int seconds);
    QString idleTimeoutLabel() const { return idleTimeoutLabel(m_idleTimeoutSeconds); }
    QVariantList idleTimeoutOptions() const;

    bool isOfflineMode() const { return m_isOfflineMode; }
    void setOfflineMode(bool offline);
    QString networkSymbol() const;

    // The application's version, "1.0.0" when it has none.
    static QString versionText();
    // The makers' privacy page: the build's site address and "/privacy.html".
    static QString privacyAddress();

    bool showDeleteConfirmation() const { return m_showDeleteConfirmation; }
    void setShowDeleteConfirmation(bool shown);
    QString deleteError() const { return m_deleteError; }

    Q_INVOKABLE void goBack();
    Q_INVOKABLE void manageModels();
    Q_INVOKABLE void openMemories();
    Q_INVOKABLE void openApiKeys();
    Q_INVOKABLE void chooseIdleTimeout(int seconds);
    Q_INVOKABLE void toggleOfflineMode(bool offline);
    Q_INVOKABLE void openPrivacyPolicy();
    Q_INVOKABLE void requestDeleteAllData();
    // "Delete Everything": the confirmation's destructive button.
    Q_INVOKABLE void deleteAllData();
    Q_INVOKABLE void dismissDeleteError();

signals:
    void modelsChanged();
    void idleTimeoutSecondsChanged();
    void isOfflineModeChanged();
    void showDeleteConfirmationChanged();
    void deleteErrorChanged();

    // Requests to the application.
    void chatRequested();
    void modelHubRequested();
    void memoryRequested();
    void apiKeysRequested();
    void idleTimeoutChosen(int seconds);
    void offlineModeChosen(bool offline);
    // Everything is gone: no loaded model, no selection, onboarding again.
    void dataDeleted();

private:
    int m_idleTimeoutSeconds = 120;
    bool m_isOfflineMode = false;
    bool m_showDeleteConfirmation = false;
    QString m_deleteError;
};
